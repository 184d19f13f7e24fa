#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/blas.h"
#include "common/dense.h"
#include "common/lapack.h"
#include "common/scoped_allocator.h"

namespace norla {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct potrf_case {
  const char* name;
  std::vector<double> lower;  // 3 x 3, column-major, lower triangle meaningful
  int info;
};

class PotrfTest : public ::testing::TestWithParam<potrf_case> {};

TEST_P(PotrfTest, ReportsTheFirstFailingColumn) {
  auto a = GetParam().lower;
  EXPECT_EQ(lapack::potrf(blas::lower, 3, a.data(), 3), GetParam().info);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PotrfTest,
    ::testing::Values(
        potrf_case{"positive_definite", {4, 2, 0, 0, 5, 1, 0, 0, 3}, 0},
        potrf_case{"second_minor_indefinite", {1, 2, 0, 0, 1, 0, 0, 0, 1}, 2},
        potrf_case{"nan_on_diagonal", {4, 0, 0, 0, nan, 0, 0, 0, 1}, 2},
        potrf_case{"nan_below_diagonal", {4, 0, nan, 0, 4, 0, 0, 0, 4}, 3},
        potrf_case{"infinite_first_pivot", {INFINITY, 0, 0, 0, 1, 0, 0, 0, 1}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lapack, CholeskyFactorReproducesTheMatrix) {
  std::vector<double> a = {4, 2, -1, 0, 5, 1, 0, 0, 3};
  const std::vector<double> original = a;
  ASSERT_EQ(lapack::potrf(blas::lower, 3, a.data(), 3), 0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int k = 0; k <= j; ++k) sum += a[i + 3 * k] * a[j + 3 * k];
      EXPECT_NEAR(sum, original[i + 3 * j], 1e-14);
    }
  }
}

TEST(Lapack, ApplyQThenItsTransposeGivesBackTheInput) {
  const int m = 7, n = 3;
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  std::vector<double> a(m * n), tau(n), v(m);
  for (double& x : a) x = normal(rng);
  for (double& x : v) x = normal(rng);
  ASSERT_EQ(lapack::geqrf(m, n, a.data(), m, tau.data()), 0);

  scoped_allocator scratch;
  householder_q_view q{0, 0, a.data(), m, n, 1, m, {tau.data(), n}};
  const auto qv = apply_q(scratch, q, {v.data(), m});
  ASSERT_TRUE(qv.has_value());
  q.trans = 1;
  const auto back = apply_q(scratch, q, *qv);
  ASSERT_TRUE(back.has_value());
  double moved = 0.0;
  for (int i = 0; i < m; ++i) {
    EXPECT_NEAR((*back)[i], v[i], 1e-13);
    moved += std::abs((*qv)[i] - v[i]);
  }
  EXPECT_GT(moved, 1e-3);  // Q is not the identity
}

TEST(Lapack, ApplyQOnAnEmptyVectorIsEmpty) {
  scoped_allocator scratch;
  double tau = 0.0;
  const householder_q_view q{0, 0, nullptr, 0, 0, 1, 0, {&tau, 0}};
  const auto result = apply_q(scratch, q, {nullptr, 0});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->size(), 0);
}

TEST(Lapack, FailuresOfTheKitAreReported) {
  // k > m is an illegal argument: reported, never taken as success.
  std::vector<double> a(4, 1.0), tau(2, 0.0), c(2, 1.0);
  EXPECT_NE(lapack::ormqr(blas::left, blas::no_transpose, 2, 1, 3, a.data(), 2, tau.data(),
                          c.data(), 2),
            0);
  scoped_allocator scratch;
  const householder_q_view q{0, 0, a.data(), 2, 3, 1, 2, {tau.data(), 3}};
  EXPECT_FALSE(apply_q(scratch, q, {c.data(), 2}).has_value());
}

TEST(Lapack, SingularValuesOfADiagonalMatrix) {
  std::vector<double> a = {3, 0, 0, -4}, s(2), u(4), vt(4);
  ASSERT_EQ(lapack::gesdd(0, 2, 2, a.data(), 2, s.data(), u.data(), 2, vt.data(), 2), 0);
  EXPECT_DOUBLE_EQ(s[0], 4.0);
  EXPECT_DOUBLE_EQ(s[1], 3.0);
}

TEST(DenseHelpers, MaxAbsSkipsNaN) {
  const double values[] = {3.0, nan, -5.0};
  EXPECT_EQ(max_abs(3, values, 1), 5.0);
  EXPECT_EQ(max_abs(0, values, 1), std::numeric_limits<double>::lowest());
  // A strided walk along a 2 x 2 diagonal.
  const double matrix[] = {1.0, 100.0, 100.0, -2.0};
  EXPECT_EQ(max_abs(2, matrix, 3), 2.0);
}

TEST(DenseHelpers, SquaredNorm) {
  double values[] = {3.0, 4.0};
  EXPECT_EQ(squared_norm({values, 2}), 25.0);
  EXPECT_EQ(squared_norm({values, 0}), 0.0);
}

}  // namespace
}  // namespace norla
