// The row-parallel QR against what a Householder QR must be: A = QR to
// backward-stable accuracy column by column, Q orthogonal, both read through
// lapack::ormqr and lapack::orgqr; R as LAPACK's to within the perturbation
// the condition number allows. Bit for bit the same factor at every thread
// count and while the pool is busy; below the threshold, lapack::geqrf's
// bits.
#include "common/parallel_qr.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>
#include <gtest/gtest.h>

#include "common/blas.h"
#include "common/blas_thread_count.h"
#include "common/lapack.h"
#include "common/parallel_for.h"

namespace norla {
namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// A column-major m x n matrix with a leading dimension larger than m; the
// padding rows must come through a factorization untouched.
struct matrix {
  std::int64_t rows, cols, ld;
  std::vector<double> data;
  matrix(std::int64_t r, std::int64_t c, double fill = 0.0)
      : rows(r), cols(c), ld(r + 3), data(static_cast<std::size_t>(ld * c), fill) {}
  double& operator()(std::int64_t i, std::int64_t j) {
    return data[static_cast<std::size_t>(i + j * ld)];
  }
  double operator()(std::int64_t i, std::int64_t j) const {
    return data[static_cast<std::size_t>(i + j * ld)];
  }
  bool same_bits(const matrix& other) const {
    return data.size() == other.data.size() &&
           std::memcmp(data.data(), other.data.data(), data.size() * sizeof(double)) == 0;
  }
};

enum class structure {
  random,          // Gaussian entries
  graded,          // Gaussian columns scaled from 1e-6 to 1e6
  rank_deficient,  // a zero column and columns that are sums of earlier ones
};

struct qr_case {
  const char* name;
  std::int64_t m, n;
  structure kind;
  double scale;  // all entries times this
};

void PrintTo(const qr_case& c, std::ostream* os) { *os << c.name << " (" << c.m << " x " << c.n << ")"; }

matrix make_matrix(const qr_case& c, std::uint32_t seed = 11) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  matrix a(c.m, c.n, std::numeric_limits<double>::quiet_NaN());  // padding rows stay NaN
  for (std::int64_t j = 0; j < c.n; ++j)
    for (std::int64_t i = 0; i < c.m; ++i) a(i, j) = normal(engine);
  if (c.kind == structure::graded) {
    for (std::int64_t j = 0; j < c.n; ++j) {
      const double s = std::pow(10.0, -6.0 + 12.0 * static_cast<double>(j) /
                                                 static_cast<double>(c.n - 1));
      for (std::int64_t i = 0; i < c.m; ++i) a(i, j) *= s;
    }
  } else if (c.kind == structure::rank_deficient) {
    for (std::int64_t i = 0; i < c.m; ++i) {
      a(i, 5) = 0.0;
      for (std::int64_t j = 20; j < c.n; j += 9) a(i, j) = a(i, j - 20) + a(i, j - 3);
    }
  }
  for (std::int64_t j = 0; j < c.n; ++j)
    for (std::int64_t i = 0; i < c.m; ++i) a(i, j) *= c.scale;
  return a;
}

struct factored {
  matrix a;
  std::vector<double> tau;
};

factored parallel_factor(const matrix& a) {
  factored f{a, std::vector<double>(static_cast<std::size_t>(a.cols))};
  EXPECT_EQ(parallel_geqrf(a.rows, a.cols, f.a.data.data(), f.a.ld, f.tau.data()), 0);
  return f;
}

factored lapack_factor(const matrix& a) {
  factored f{a, std::vector<double>(static_cast<std::size_t>(a.cols))};
  EXPECT_EQ(lapack::geqrf(a.rows, a.cols, f.a.data.data(), f.a.ld, f.tau.data()), 0);
  return f;
}

bool same_bits(const factored& x, const factored& y) {
  return x.a.same_bits(y.a) &&
         std::memcmp(x.tau.data(), y.tau.data(), x.tau.size() * sizeof(double)) == 0;
}

double column_norm(const matrix& a, std::int64_t j) {
  return blas::nrm2(a.rows, &a.data[static_cast<std::size_t>(j * a.ld)], 1);
}

// R of a factor, zero below the diagonal, in an m x n matrix: Q applied to it
// is A.
matrix r_of(const factored& f) {
  matrix r(f.a.rows, f.a.cols);
  for (std::int64_t j = 0; j < f.a.cols; ++j)
    for (std::int64_t i = 0; i <= j; ++i) r(i, j) = f.a(i, j);
  return r;
}

// κ₂ of A with its columns scaled to unit norm, from LAPACK's R: what
// bounds R's change under a columnwise backward error.
double balanced_condition(const factored& reference, const matrix& a) {
  const std::int64_t n = a.cols;
  std::vector<double> b(static_cast<std::size_t>(n * n), 0.0), s(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = 0; i <= j; ++i)
      b[static_cast<std::size_t>(i + j * n)] = reference.a(i, j) / column_norm(a, j);
  EXPECT_EQ(lapack::gesdd(3, n, n, b.data(), n, s.data(), nullptr, 1, nullptr, 1), 0);
  return s.front() / s.back();
}

class ParallelQr : public ::testing::TestWithParam<qr_case> {};

TEST_P(ParallelQr, IsABackwardStableHouseholderFactorization) {
  const qr_case& c = GetParam();
  const matrix a = make_matrix(c);
  const factored f = parallel_factor(a);
  const double tolerance = 2.0 * eps * static_cast<double>(c.m);

  // Q R through ormqr, column by column against A.
  matrix qr = r_of(f);
  ASSERT_EQ(lapack::ormqr(blas::left, blas::no_transpose, c.m, c.n, c.n, f.a.data.data(), f.a.ld,
                          f.tau.data(), qr.data.data(), qr.ld),
            0);
  for (std::int64_t j = 0; j < c.n; ++j) {
    double error = 0.0;
    for (std::int64_t i = 0; i < c.m; ++i) error = std::hypot(error, qr(i, j) - a(i, j));
    const double norm = column_norm(a, j);
    if (norm == 0.0)
      EXPECT_EQ(error, 0.0) << "column " << j;
    else
      EXPECT_LE(error / norm, tolerance) << "column " << j;
  }

  // QᵀQ = I through orgqr.
  matrix q = f.a;
  ASSERT_EQ(lapack::orgqr(c.m, c.n, c.n, q.data.data(), q.ld, f.tau.data()), 0);
  std::vector<double> gram(static_cast<std::size_t>(c.n * c.n));
  blas::gemm(blas::transpose, blas::no_transpose, c.n, c.n, c.m, 1.0, q.data.data(), q.ld,
             q.data.data(), q.ld, 0.0, gram.data(), c.n);
  double departure = 0.0;
  for (std::int64_t j = 0; j < c.n; ++j)
    for (std::int64_t i = 0; i < c.n; ++i)
      departure = std::max(departure,
                           std::abs(gram[static_cast<std::size_t>(i + j * c.n)] - (i == j)));
  EXPECT_LE(departure, tolerance);

  for (std::int64_t j = 0; j < c.n; ++j)
    for (std::int64_t i = c.m; i < a.ld; ++i)
      ASSERT_TRUE(std::isnan(f.a(i, j))) << "padding row " << i << " of column " << j;
}

TEST_P(ParallelQr, RIsLapacksUpToRowSignsWithinTheConditionNumber) {
  const qr_case& c = GetParam();
  if (c.kind == structure::rank_deficient) GTEST_SKIP() << "R is not determined by A";
  const matrix a = make_matrix(c);
  const factored f = parallel_factor(a);
  const factored reference = lapack_factor(a);
  const double kappa = balanced_condition(reference, a);
  ASSERT_LT(kappa, 1e3);  // the cases are well conditioned once balanced
  for (std::int64_t j = 0; j < c.n; ++j) {
    const double tolerance = 4.0 * eps * static_cast<double>(c.m) * kappa * column_norm(a, j);
    for (std::int64_t i = 0; i <= j; ++i) {
      const double sign = std::signbit(f.a(i, i)) == std::signbit(reference.a(i, i)) ? 1.0 : -1.0;
      EXPECT_NEAR(f.a(i, j), sign * reference.a(i, j), tolerance) << i << ", " << j;
    }
  }
}

TEST_P(ParallelQr, SameBitsAtEveryThreadCount) {
  const qr_case& c = GetParam();
  const matrix a = make_matrix(c);
  const int found = openblas_get_num_threads();
  std::vector<factored> results;
  for (const int threads : {1, 2, 4, 8}) {
    const blas_testing::scoped_thread_count set(threads);
    results.push_back(parallel_factor(a));
    EXPECT_EQ(openblas_get_num_threads(), threads) << "the count was not given back";
  }
  EXPECT_EQ(openblas_get_num_threads(), found);
  for (std::size_t k = 1; k < results.size(); ++k)
    EXPECT_TRUE(same_bits(results[k], results[0])) << "thread count index " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelQr,
    ::testing::Values(
        qr_case{"Tall", 20000, 40, structure::random, 1.0},
        // 288-row blocks with a last one of 72 rows; a last panel of 2 columns
        qr_case{"UnevenBlocksAndPanels", 9000, 130, structure::random, 1.0},
        qr_case{"Square", 320, 320, structure::random, 1.0},
        qr_case{"GradedColumns", 8000, 60, structure::graded, 1.0},
        qr_case{"RankDeficient", 6000, 70, structure::rank_deficient, 1.0},
        // Tail norms below the safe minimum: each column is scaled up before
        // its reflector is formed, as dlarfg does.
        qr_case{"NearUnderflow", 6000, 70, structure::random, 0x1p-1000}),
    [](const ::testing::TestParamInfo<qr_case>& info) { return std::string(info.param.name); });

// With the pool taken by another loop, or by another factorization on
// another thread, the passes run on the calling thread alone: the same
// partition, so the same numbers.
TEST(ParallelQrThreads, SameBitsWhileThePoolIsBusy) {
  const blas_testing::scoped_thread_count set(4);
  const matrix a = make_matrix({"", 9000, 130, structure::random, 1.0});
  const factored alone = parallel_factor(a);

  std::vector<factored> nested(2, factored{a, {}});
  parallel_for(2, 2, [&](std::int64_t task, std::int64_t) {
    nested[static_cast<std::size_t>(task)] = parallel_factor(a);
  });
  for (const factored& f : nested) EXPECT_TRUE(same_bits(f, alone));

  std::vector<factored> side_by_side(3, factored{a, {}});
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < side_by_side.size(); ++t)
    threads.emplace_back([&, t] { side_by_side[t] = parallel_factor(a); });
  for (std::thread& thread : threads) thread.join();
  for (const factored& f : side_by_side) EXPECT_TRUE(same_bits(f, alone));
}

// Small problems, and wide ones, are lapack::geqrf's own.
TEST(ParallelQrSmall, BelowTheThresholdGivesLapacksBits) {
  for (const qr_case& c : {qr_case{"", 2000, 90, structure::random, 1.0},
                           qr_case{"", 200, 200, structure::random, 1.0},
                           qr_case{"", 40, 1500, structure::random, 1.0}}) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n);
    const matrix a = make_matrix(c);
    EXPECT_TRUE(same_bits(parallel_factor(a), lapack_factor(a)));
  }
}

TEST(ParallelQrArguments, IllegalOnesAreReportedAndEmptyOnesDoNothing) {
  std::vector<double> a{1.0, 2.0}, tau{7.0};
  EXPECT_EQ(parallel_geqrf(-1, 1, a.data(), 1, tau.data()), -2);
  EXPECT_EQ(parallel_geqrf(2, -1, a.data(), 2, tau.data()), -3);
  EXPECT_EQ(parallel_geqrf(2, 1, a.data(), 1, tau.data()), -5);
  EXPECT_EQ(parallel_geqrf(0, 1, a.data(), 1, tau.data()), 0);
  EXPECT_EQ(parallel_geqrf(2, 0, a.data(), 2, tau.data()), 0);
  EXPECT_EQ(a, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(tau, (std::vector<double>{7.0}));
}

}  // namespace
}  // namespace norla
