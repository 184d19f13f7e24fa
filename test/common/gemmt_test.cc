/*
 * Compares the gemmt wrapper with gemm over every combination of triangle, transposes, sizes and
 * beta, and expects the same values only on the chosen triangle. The other triangle and the
 * padding rows start as a sentinel that must survive the call. With beta 0, gemmt starts from NaN,
 * so reading C shows up as a NaN. Further tests check that empty operands leave standard output
 * silent and only scale y, and that kit_int rejects values that need more than 32 bits.
 */
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/blas.h"

namespace norla {
namespace {

// This value cannot come out of the products of draws in [-1, 1], so finding it afterwards means
// the entry was not written.
constexpr double sentinel = -12345.0;

struct gemmt_case {
  int uplo;
  int trans_a;
  int trans_b;
  int n;
  int k;
  double beta;
};

class GemmtTest : public ::testing::TestWithParam<gemmt_case> {};

std::vector<double> random_matrix(std::size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> m(count);
  for (double& x : m) x = u(rng);
  return m;
}

// gemmt must match gemm on its triangle, keep the other triangle untouched and,
// with beta 0, ignore whatever C held (NaN included).
TEST_P(GemmtTest, MatchesGemmOnItsTriangleOnly) {
  const auto c = GetParam();
  // The seed depends on n and k, so cases with different sizes draw different matrices, while each
  // case stays reproducible.
  std::mt19937 rng(1234 + c.n * 7 + c.k);
  // op(A) is n x k, op(B) is k x n; stored with a leading dimension larger
  // than needed to catch stride mistakes.
  const int lda = (c.trans_a == blas::no_transpose ? c.n : c.k) + 3;
  const int ldb = (c.trans_b == blas::no_transpose ? c.k : c.n) + 2;
  // ldc = n + 1 adds one padding row per column; that row lies outside every triangle, so it must
  // still hold the sentinel.
  const int ldc = c.n + 1;
  const int a_cols = c.trans_a == blas::no_transpose ? c.k : c.n;
  const int b_cols = c.trans_b == blas::no_transpose ? c.n : c.k;
  const auto a = random_matrix(static_cast<std::size_t>(lda) * a_cols, rng);
  const auto b = random_matrix(static_cast<std::size_t>(ldb) * b_cols, rng);
  const auto c0 = random_matrix(static_cast<std::size_t>(ldc) * c.n, rng);

  std::vector<double> expected = c0;
  // gemm computes the full reference C = 0.75 op(A) op(B) + beta C0, and only its triangle is
  // compared below.
  blas::gemm(c.trans_a, c.trans_b, c.n, c.n, c.k, 0.75, a.data(), lda, b.data(), ldb, c.beta,
             expected.data(), ldc);

  std::vector<double> actual(c0.size());
  const bool lower = c.uplo == blas::lower;
  for (int j = 0; j < c.n; ++j) {
    // The loop runs to ldc, not n, so the padding row is filled and checked as well.
    for (int i = 0; i < ldc; ++i) {
      const bool in_triangle = i < c.n && (lower ? i >= j : i <= j);
      // With beta 0, NaN stands in for C, and 0 times NaN would leak into the result if gemmt read
      // it.
      const double start = c.beta == 0.0 ? std::numeric_limits<double>::quiet_NaN() : c0[i + j * ldc];
      actual[i + j * ldc] = in_triangle ? start : sentinel;
    }
  }
  blas::gemmt(c.uplo, c.trans_a, c.trans_b, c.n, c.k, 0.75, a.data(), lda, b.data(), ldb, c.beta,
              actual.data(), ldc);

  for (int j = 0; j < c.n; ++j) {
    for (int i = 0; i < ldc; ++i) {
      const bool in_triangle = i < c.n && (lower ? i >= j : i <= j);
      if (in_triangle) {
        EXPECT_NEAR(actual[i + j * ldc], expected[i + j * ldc], 1e-12)
            << "(" << i << ", " << j << ")";
      } else {
        EXPECT_EQ(actual[i + j * ldc], sentinel) << "(" << i << ", " << j << ") was written";
      }
    }
  }
}

std::vector<gemmt_case> all_cases() {
  std::vector<gemmt_case> cases;
  // These are 2 x 2 x 2 x 6 x 3 = 144 cases; k = 0 makes the product empty, so the triangle should
  // be just beta times C0.
  for (int uplo : {blas::upper, blas::lower})
    for (int ta : {blas::no_transpose, blas::transpose})
      for (int tb : {blas::no_transpose, blas::transpose})
        for (auto [n, k] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{70, 4}, std::pair{130, 9},
                            std::pair{128, 2}, std::pair{4, 0}})
          for (double beta : {0.0, 1.0, -0.5}) cases.push_back({uplo, ta, tb, n, k, beta});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, GemmtTest, ::testing::ValuesIn(all_cases()));

TEST(Blas, EmptyOperandsAreQuiet) {
  // A zero-row matrix has leading dimension 0; the kit must neither complain
  // on standard output nor touch y beyond scaling it.
  double y[2] = {1.0, 2.0};
  testing::internal::CaptureStdout();
  // Transposed with m = 0, y has n = 2 entries and becomes 0.5 y, that is 0.5 and 1.0, with no
  // product added.
  blas::gemv(blas::transpose, 0, 2, 1.0, nullptr, 0, nullptr, 1, 0.5, y, 1);
  blas::gemm(blas::no_transpose, blas::no_transpose, 0, 0, 0, 1.0, nullptr, 0, nullptr, 0, 0.0,
             nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(y[0], 0.5);
  EXPECT_EQ(y[1], 1.0);
}

TEST(KitInt, RefusesValuesBeyondThirtyTwoBits) {
  EXPECT_EQ(kit_int(std::int64_t{2147483647}).value(), 2147483647);
  // 2^31 is one past the largest 32-bit value, which is accepted just above, and -2^40 is far
  // below the range; both throw std::length_error.
  EXPECT_THROW(kit_int(std::int64_t{1} << 31), std::length_error);
  EXPECT_THROW(kit_int(std::int64_t{-1} << 40), std::length_error);
}

}  // namespace
}  // namespace norla
