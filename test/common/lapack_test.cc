/*
 * Tests the LAPACK wrapper layer and two dense helpers. The potrf cases check which 1-based column
 * is reported when a pivot is NaN, infinite or negative. Other tests check Cholesky and inverse
 * reconstruction, apply_q round trips on a householder_q_view built from geqrf output, and where
 * apply_q's result memory comes from and when it is freed. The rest cover reported failures with
 * no printing, gesdd jobs, and the process-wide NaN-check switch. Each test builds column-major
 * data, calls the wrapper, then rebuilds the expected product with hand loops.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory_resource>
#include <new>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <lapacke.h>

#include <gtest/gtest.h>

#include "common/blas.h"
#include "common/dense.h"
#include "common/lapack.h"
#include "common/scoped_allocator.h"

namespace norla {
namespace {

// Quiet NaN used to poison matrix entries and released memory blocks.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct potrf_case {
  const char* name;
  // Entry (i, j) sits at i + 3 * j, so {4, 2, 0, ...} puts (4, 2, 0) in column 0; the strict upper
  // part is never read by a lower-triangle factorization.
  std::vector<double> lower;  // 3 x 3, column-major, lower triangle meaningful
  // 0 for success, otherwise the 1-based column whose pivot fails; for second_minor_indefinite the
  // second pivot is 1 - 2 * 2 = -3, hence 2.
  int info;
};

class PotrfTest : public ::testing::TestWithParam<potrf_case> {};

TEST_P(PotrfTest, ReportsTheFirstFailingColumn) {
  // Taken by value because potrf overwrites the matrix with its factor.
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
        potrf_case{"infinite_first_pivot", {INFINITY, 0, 0, 0, 1, 0, 0, 0, 1}, 1},
        // The kit stops only at the negative third pivot; the infinite first
        // one is the earlier failure.
        potrf_case{"infinite_pivot_before_indefinite", {INFINITY, 0, 0, 0, 1, 0, 0, 0, -1}, 1},
        potrf_case{"nan_pivot_before_indefinite", {1, 0, 0, 0, nan, 0, 0, 0, -1}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lapack, CholeskyFactorReproducesTheMatrix) {
  std::vector<double> a = {4, 2, -1, 0, 5, 1, 0, 0, 3};
  const std::vector<double> original = a;
  ASSERT_EQ(lapack::potrf(blas::lower, 3, a.data(), 3), 0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j <= i; ++j) {
      double sum = 0.0;
      // The lower triangle of L Lᵀ, where (i, j) is the sum over k of L(i, k) L(j, k); k stops at
      // j because L(j, k) is zero for k > j.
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
  const std::vector<double> factor = a;

  scoped_allocator scratch;
  householder_q_view q{0, 0, a.data(), m, n, 1, m, {tau.data(), n}};
  const auto qv = apply_q(scratch, q, {v.data(), m});
  ASSERT_TRUE(qv.has_value());
  // Q is orthogonal, so applying Qᵀ to Qv must return v up to rounding.
  q.trans = 1;
  const auto back = apply_q(scratch, q, *qv);
  ASSERT_TRUE(back.has_value());
  double moved = 0.0;
  for (int i = 0; i < m; ++i) {
    EXPECT_NEAR((*back)[i], v[i], 1e-13);
    // Total movement of Qv from v, so the round trip cannot pass merely because Q acted as the
    // identity.
    moved += std::abs((*qv)[i] - v[i]);
  }
  EXPECT_GT(moved, 1e-3);  // Q is not the identity
  // The kit writes the factor's diagonal during the call; it must be restored.
  for (int i = 0; i < m * n; ++i) EXPECT_EQ(a[i], factor[i]) << i;
}

// Hands out heap blocks and, when one is given back, fills it with NaN but
// keeps it until the resource itself goes: a reader of a released block sees
// NaN instead of the values it expects.
class poisoning_resource final : public std::pmr::memory_resource {
 public:
  ~poisoning_resource() override {
    // Every block ever handed out is freed only here, with the same byte count it was allocated
    // with.
    for (const auto& [block, bytes] : blocks_) ::operator delete(block, bytes);
  }
  int live() const { return live_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t) override {
    void* block = ::operator new(bytes);
    blocks_.emplace_back(block, bytes);
    ++live_;
    return block;
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t) override {
    // The block stays in blocks_, so a later read of it sees NaN; trailing bytes past the last
    // whole double are left as they were.
    std::fill_n(static_cast<double*>(block), bytes / sizeof(double), nan);
    --live_;
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    // Only this very object can free its blocks.
    return this == &other;
  }
  std::vector<std::pair<void*, std::size_t>> blocks_;
  int live_ = 0;
};

TEST(Lapack, ApplyQResultOwnsItsMemoryUntilTheCallerDropsIt) {
  // Q of [1; 1] reflects e1 onto -(1, 1) / sqrt 2; the reflection is its own
  // transpose and sends (1, 1) onto (-sqrt 2, 0).
  std::vector<double> a = {1.0, 1.0}, tau(1);
  ASSERT_EQ(lapack::geqrf(2, 1, a.data(), 2, tau.data()), 0);
  const householder_q_view q{0, 1, a.data(), 2, 1, 1, 2, {tau.data(), 1}};
  const std::vector<double> v = {1.0, 1.0};
  poisoning_resource resource;
  {
    // The result is scoped so that its release can be observed after the block closes.
    const auto result = apply_q(resource, q, {v.data(), 2});
    ASSERT_TRUE(result.has_value());
    // One live block shows the result holds exactly one allocation from this resource.
    EXPECT_EQ(resource.live(), 1);
    EXPECT_EQ(result->resource(), &resource);
    EXPECT_NEAR((*result)[0], -std::sqrt(2.0), 1e-15);
    EXPECT_NEAR((*result)[1], 0.0, 1e-15);
  }
  // Leaving the scope returned the block, bringing the count back to zero.
  EXPECT_EQ(resource.live(), 0);
}

TEST(Lapack, ApplyQOnAnEmptyVectorIsEmpty) {
  scoped_allocator scratch;
  double tau = 0.0;
  const householder_q_view q{0, 0, nullptr, 0, 0, 1, 0, {&tau, 0}};
  // Zero length with null data must succeed and give an empty result, not a failure.
  const auto result = apply_q(scratch, q, {nullptr, 0});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->size(), 0);
}

TEST(Lapack, FailuresOfTheKitAreReported) {
  // k > m is an illegal argument: reported, never taken as success, and
  // nothing is printed.
  std::vector<double> a(4, 1.0), tau(2, 0.0), c(2, 1.0);
  testing::internal::CaptureStdout();
  // m = 2 with k = 3 reflectors; the nonzero return shows the error is passed back.
  EXPECT_NE(lapack::ormqr(blas::left, blas::no_transpose, 2, 1, 3, a.data(), 2, tau.data(),
                          c.data(), 2),
            0);
  scoped_allocator scratch;
  const householder_q_view q{0, 0, a.data(), 2, 3, 1, 2, {tau.data(), 3}};
  // The same illegal reflector count through apply_q yields an empty optional.
  EXPECT_FALSE(apply_q(scratch, q, {c.data(), 2}).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LapackDeathTest, AnUnsupportedQFlagEndsTheProcess) {
  scoped_allocator scratch;
  double a = 1.0, tau = 0.0, v = 1.0;
  const householder_q_view q{1, 0, &a, 1, 1, 1, 1, {&tau, 1}};
  // The first view field set to 1 makes apply_q end the process with a message containing this
  // text; EXPECT_DEATH runs the call in a child.
  EXPECT_DEATH((void)apply_q(scratch, q, {&v, 1}), "not supported yet");
}

TEST(Lapack, SingularValuesOfADiagonalMatrix) {
  std::vector<double> a = {3, 0, 0, -4}, s(2), u(4), vt(4);
  // Job 0 on diag(3, -4): singular values are absolute values in descending order, 4 then 3.
  ASSERT_EQ(lapack::gesdd(0, 2, 2, a.data(), 2, s.data(), u.data(), 2, vt.data(), 2), 0);
  EXPECT_DOUBLE_EQ(s[0], 4.0);
  EXPECT_DOUBLE_EQ(s[1], 3.0);
}

TEST(Lapack, NanCheckingIsSwitchedOffOnceFromAnyThread) {
  std::vector<std::thread> threads;
  // Four threads call the switch at once; afterwards checking must be off.
  for (int t = 0; t < 4; ++t) threads.emplace_back([] { lapack::disable_nan_check(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(LAPACKE_get_nancheck(), 0);
  // Switched on behind the layer's back, it stays on: the switch is made once
  // per process, not on every call.
  LAPACKE_set_nancheck(1);
  std::vector<double> a = {4.0};
  EXPECT_EQ(lapack::potrf(blas::lower, 1, a.data(), 1), 0);
  EXPECT_EQ(LAPACKE_get_nancheck(), 1);
  // Restores the off state so later tests see what disable_nan_check left.
  LAPACKE_set_nancheck(0);
}

TEST(Lapack, PotriInvertsFromTheCholeskyFactor) {
  const std::vector<double> original = {4, 2, -1, 0, 5, 1, 0, 0, 3};
  std::vector<double> a = original;
  ASSERT_EQ(lapack::potrf(blas::lower, 3, a.data(), 3), 0);
  ASSERT_EQ(lapack::potri(blas::lower, 3, a.data(), 3), 0);
  // Reads only the lower triangle, mirroring it for i < j, since the factor and inverse are held
  // only in the lower triangle.
  const auto sym = [](const std::vector<double>& m, int i, int j) {
    return i >= j ? m[i + 3 * j] : m[j + 3 * i];
  };
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += sym(original, i, k) * sym(a, k, j);
      EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-14);
    }
}

TEST(Lapack, SingularValueDecompositionReproducesTheMatrix) {
  const int m = 4, n = 3;
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  std::vector<double> a(m * n);
  for (double& x : a) x = normal(rng);
  const std::vector<double> original = a;
  std::vector<double> s(n), u(m * m), vt(n * n);
  ASSERT_EQ(lapack::gesdd(0, m, n, a.data(), m, s.data(), u.data(), m, vt.data(), n), 0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      // Only the first n columns of the m x m U meet the n singular values, so the thin product U
      // Σ Vᵀ is enough.
      for (int k = 0; k < n; ++k) sum += u[i + m * k] * s[k] * vt[k + n * j];
      EXPECT_NEAR(sum, original[i + m * j], 1e-13);
    }
  // Job 3 ('N'): the same singular values, no vectors.
  std::vector<double> s_only(n);
  a = original;
  // No vectors are referenced for this job, so null pointers with leading dimension 1 are passed.
  ASSERT_EQ(lapack::gesdd(3, m, n, a.data(), m, s_only.data(), nullptr, 1, nullptr, 1), 0);
  for (int k = 0; k < n; ++k) EXPECT_NEAR(s_only[k], s[k], 1e-13);
}

TEST(Lapack, AnUnknownSingularVectorJobIsAnIllegalArgument) {
  std::vector<double> a = {1.0}, s(1), u(1), vt(1);
  // Jobs 4 and -1 fall outside the accepted codes and must give a negative info.
  EXPECT_LT(lapack::gesdd(4, 1, 1, a.data(), 1, s.data(), u.data(), 1, vt.data(), 1), 0);
  EXPECT_LT(lapack::gesdd(-1, 1, 1, a.data(), 1, s.data(), u.data(), 1, vt.data(), 1), 0);
}

TEST(DenseHelpers, MaxAbsSkipsNaN) {
  const double values[] = {3.0, nan, -5.0};
  EXPECT_EQ(max_abs(3, values, 1), 5.0);
  // Zero length gives lowest(), so any real magnitude compares larger.
  EXPECT_EQ(max_abs(0, values, 1), std::numeric_limits<double>::lowest());
  // A strided walk along a 2 x 2 diagonal.
  const double matrix[] = {1.0, 100.0, 100.0, -2.0};
  // Stride 3 walks indices 0 and 3, the diagonal 1 and -2, giving 2 and skipping the 100s.
  EXPECT_EQ(max_abs(2, matrix, 3), 2.0);
}

TEST(DenseHelpers, SquaredNorm) {
  double values[] = {3.0, 4.0};
  EXPECT_EQ(squared_norm({values, 2}), 25.0);
  // A zero-length span sums to 0.
  EXPECT_EQ(squared_norm({values, 0}), 0.0);
}

}  // namespace
}  // namespace norla
