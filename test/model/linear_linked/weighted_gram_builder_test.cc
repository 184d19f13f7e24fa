/*
 * Tests weighted_gram_builder, which writes the lower triangle of beta C + Xᵀ diag(d) X into a
 * column-major p x p buffer. Each parameterized case checks it against two references: a gemmt
 * product on an explicitly scaled transpose, and a long double sum that also gives the sum of
 * absolute terms as the error scale. Further tests check that NaN and infinite weights spread as
 * they do in the product, that a reused builder matches a fresh one bit for bit, that lower_each
 * over weight columns matches separate lower calls, and that the thread count leaves results
 * unchanged. Strict upper triangles hold a sentinel that must come back untouched.
 */
#include "model/linear_linked/detail/weighted_gram_builder.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/blas.h"
#include "common/blas_thread_count.h"
#include "model/linear_linked/dense_test_matrix.h"

namespace norla::model::linear_linked_detail {
namespace {

using dense_testing::dense_matrix;
using dense_testing::random_matrix;

// Written into every strict upper entry of the start matrix; EXPECT_EQ against it catches any
// write above the diagonal.
constexpr double sentinel = -12345.0;

// The general product the rank-k updates replace: Z = (diag(d) X)^T, then
// the lower triangle of beta C + X^T Z^T.
void product_path(const dense_matrix& x, const std::vector<double>& d, double beta,
                  dense_matrix& out) {
  const index_t n = x.rows, p = x.cols;
  // With no columns the output is empty, so nothing is computed.
  if (p == 0) return;
  // Holds Z as p x n with entry (k, i) = d_i x(i, k), so gemmt can take Zᵀ = diag(d) X as its
  // right factor through a transpose flag.
  dense_matrix scaled_transpose(p, n);
  for (index_t i = 0; i < n; ++i)
    for (index_t k = 0; k < p; ++k)
      scaled_transpose(k, i) = d[static_cast<std::size_t>(i)] * x(i, k);
  // Transposing X (n x p, leading dimension n) and Z (p x n, leading dimension p) gives a p x p
  // product of which only the lower triangle of out is updated, so the sentinel above stays.
  blas::gemmt(blas::lower, blas::transpose, blas::transpose, p, n, 1.0, x.values.data(), n,
              scaled_transpose.values.data(), p, beta, out.values.data(), p);
}

// beta C + X^T diag(d) X summed in long double, and the sum of the absolute
// terms, the scale of the rounding error of any summation order.
void long_double_reference(const dense_matrix& x, const std::vector<double>& d, double beta,
                           const dense_matrix& start, dense_matrix& value, dense_matrix& scale) {
  const index_t p = x.cols;
  for (index_t c = 0; c < p; ++c) {
    for (index_t r = c; r < p; ++r) {
      // At beta = 0 the start is never read, so the NaNs the test places there cannot reach the
      // reference.
      const long double initial = beta == 0.0 ? 0.0L : static_cast<long double>(beta) * start(r, c);
      long double sum = initial;
      long double magnitude = std::fabs(initial);
      for (index_t i = 0; i < x.rows; ++i) {
        // Casting d_i first makes both multiplications run in long double, so the reference rounds
        // less than either double path.
        const long double term =
            static_cast<long double>(d[static_cast<std::size_t>(i)]) * x(i, r) * x(i, c);
        sum += term;
        magnitude += std::fabs(term);
      }
      // Only entries with r >= c are written; the tests compare nothing above the diagonal against
      // these matrices.
      value(r, c) = static_cast<double>(sum);
      scale(r, c) = static_cast<double>(magnitude);
    }
  }
}

enum class weight_pattern { positive, some_zero, mixed, negative, zero, zero_head };

// Each row draws w before the switch, so every pattern uses the same number of draws per row
// except mixed.
std::vector<double> make_weights(weight_pattern pattern, index_t n, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(0.01, 0.25);  // logistic curvature range
  std::vector<double> d(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < d.size(); ++i) {
    const double w = uniform(engine);
    switch (pattern) {
      case weight_pattern::positive: d[i] = w; break;
      case weight_pattern::some_zero: d[i] = i % 3 == 1 ? 0.0 : w; break;
      // The extra engine() call decides the sign and moves the stream, so mixed weights differ
      // from positive ones under the same seed; a draw of 0.1 gives either 0.1 or -0.3.
      case weight_pattern::mixed: d[i] = (engine() & 1u) ? w : -3.0 * w; break;
      case weight_pattern::negative: d[i] = -w; break;
      // Alternates +0.0 and -0.0, so every term is a signed zero and each entry is just beta times
      // the start.
      case weight_pattern::zero: d[i] = i % 2 == 0 ? 0.0 : -0.0; break;
      // With n = 3000, rows 0 to 1499 weigh zero and rows 1500 to 2999 get a positive weight.
      case weight_pattern::zero_head: d[i] = i < 1500 ? 0.0 : w; break;
    }
  }
  return d;
}

// The name becomes the test suffix through the instantiation's lambda, so it must be unique and a
// valid identifier.
struct gram_case {
  const char* name;
  index_t n;
  index_t p;
  weight_pattern weights;
  double beta;
};

class WeightedGramBuilder : public ::testing::TestWithParam<gram_case> {};

TEST_P(WeightedGramBuilder, MatchesTheGeneralProductToRounding) {
  const gram_case& c = GetParam();
  const dense_matrix x = random_matrix(c.n, c.p, 101, 1.5);
  const std::vector<double> d = make_weights(c.weights, c.n, 102);
  // A full start matrix: its strict upper triangle must survive.
  dense_matrix start = random_matrix(c.p, c.p, 103);
  for (index_t col = 0; col < c.p; ++col)
    for (index_t r = 0; r < col; ++r) start(r, col) = sentinel;
  if (c.beta == 0.0)  // not read at beta = 0
    for (index_t col = 0; col < c.p; ++col)
      for (index_t r = col; r < c.p; ++r) start(r, col) = std::numeric_limits<double>::quiet_NaN();

  // Both paths start from the same copy of start, so their lower triangles and sentinels begin
  // equal.
  dense_matrix ours = start;
  weighted_gram_builder builder;
  builder.lower(x.view(), {d.data(), c.n}, c.beta, ours.values.data());
  dense_matrix general = start;
  product_path(x, d, c.beta, general);
  dense_matrix exact(c.p, c.p), scale(c.p, c.p);
  long_double_reference(x, d, c.beta, start, exact, scale);

  for (index_t col = 0; col < c.p; ++col) {
    for (index_t r = col; r < c.p; ++r) {
      // Any summation order is within about n eps of the sum of |terms|.
      const double bound = 1e-12 * scale(r, col) + 1e-300;
      EXPECT_NEAR(ours(r, col), exact(r, col), bound) << "entry " << r << ", " << col;
      // The same bound against the BLAS path checks that the builder agrees with the product it
      // replaces, not only with the long double sum.
      EXPECT_NEAR(ours(r, col), general(r, col), bound) << "entry " << r << ", " << col;
    }
    for (index_t r = 0; r < col; ++r) EXPECT_EQ(ours(r, col), sentinel) << r << ", " << col;
  }
}

// The cases vary row count, column count, sign of the weights and beta; n = 0 cases leave beta C
// alone in the lower triangle, 0 at beta = 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightedGramBuilder,
    ::testing::Values(
        gram_case{"LogisticCurvature", 300, 70, weight_pattern::positive, 0.0},
        gram_case{"SeveralRowBlocks", 1500, 12, weight_pattern::positive, 0.0},
        gram_case{"SomeZeroWeights", 200, 9, weight_pattern::some_zero, 0.0},
        gram_case{"MixedSigns", 257, 65, weight_pattern::mixed, 0.0},
        gram_case{"MixedSignsOverSeveralBlocks", 1100, 7, weight_pattern::mixed, 1.0},
        gram_case{"AllNegative", 50, 5, weight_pattern::negative, 0.0},
        gram_case{"AllNegativeAccumulated", 40, 6, weight_pattern::negative, 1.0},
        gram_case{"OnlyZeroWeightsScaleTheStart", 30, 4, weight_pattern::zero, 0.5},
        gram_case{"OnlyZeroWeightsOverwrite", 30, 4, weight_pattern::zero, 0.0},
        gram_case{"NoRows", 0, 4, weight_pattern::positive, 0.0},
        gram_case{"NoRowsScaleTheStart", 0, 3, weight_pattern::positive, 2.0},
        gram_case{"OneByOne", 1, 1, weight_pattern::positive, 0.0},
        // Rows split over tasks: the first task's share only scales the start.
        gram_case{"ManyTasks", 9000, 6, weight_pattern::mixed, 0.0},
        gram_case{"ZeroFirstTaskScaleTheStart", 3000, 6, weight_pattern::zero_head, 0.5},
        gram_case{"ZeroFirstTaskOverwrite", 3000, 6, weight_pattern::zero_head, 0.0},
        // Wider than a row split takes: one task over every block of rows.
        gram_case{"WideOverSeveralBlocks", 1100, 300, weight_pattern::mixed, 1.0}),
    [](const ::testing::TestParamInfo<gram_case>& info) { return std::string(info.param.name); });

// A NaN or infinite weight reaches the entries the product reaches.
TEST(WeightedGramBuilderNonFinite, NonFiniteWeightsReachTheEntriesTheProductReaches) {
  const index_t n = 20, p = 4;
  dense_matrix x = random_matrix(n, p, 111);
  x(3, 2) = 0.0;  // 0 * inf is NaN in both paths
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    std::vector<double> d = make_weights(weight_pattern::mixed, n, 112);
    // Row 3 carries the bad weight; since it multiplies x(3, r) x(3, c) for every pair, every
    // lower entry sees it.
    d[3] = bad;
    // Zero-filled outputs with beta = 0, so only the weighted sum reaches each entry.
    dense_matrix ours(p, p, 0.0), general(p, p, 0.0);
    weighted_gram_builder builder;
    builder.lower(x.view(), {d.data(), n}, 0.0, ours.values.data());
    product_path(x, d, 0.0, general);
    for (index_t c = 0; c < p; ++c) {
      for (index_t r = c; r < p; ++r) {
        // NaN and finiteness are checked apart so an infinity on one path and NaN on the other
        // fails; for an infinite weight, entries in row or column 2 meet 0 * inf and become NaN,
        // the rest become infinite.
        EXPECT_EQ(std::isnan(ours(r, c)), std::isnan(general(r, c))) << bad << " " << r << c;
        EXPECT_EQ(std::isfinite(ours(r, c)), std::isfinite(general(r, c))) << bad << " " << r << c;
        EXPECT_FALSE(std::isfinite(ours(r, c)));  // row 3 touches every entry
      }
    }
  }
}

// One builder serves matrices of changing shapes: its kept arrays give the
// same numbers as a fresh builder's, bit for bit.
TEST(WeightedGramBuilderReuse, KeptArraysGiveTheSameNumbersAsFreshOnes) {
  struct shape {
    index_t n, p;
    weight_pattern weights;
  };
  // The shapes grow, shrink and grow again, ending wider than tall (7 x 30), so the kept builder
  // reuses arrays sized for earlier shapes.
  const shape shapes[] = {{100, 5, weight_pattern::positive},
                          {1100, 12, weight_pattern::mixed},
                          {100, 5, weight_pattern::some_zero},
                          {1100, 12, weight_pattern::positive},
                          {7, 30, weight_pattern::mixed}};
  weighted_gram_builder kept;
  std::uint32_t seed = 121;
  for (const shape& s : shapes) {
    const dense_matrix x = random_matrix(s.n, s.p, seed++);
    const std::vector<double> d = make_weights(s.weights, s.n, seed++);
    dense_matrix reused(s.p, s.p, 0.0), fresh(s.p, s.p, 0.0);
    kept.lower(x.view(), {d.data(), s.n}, 0.0, reused.values.data());
    // A temporary builder with no earlier calls is the reference.
    weighted_gram_builder().lower(x.view(), {d.data(), s.n}, 0.0, fresh.values.data());
    EXPECT_EQ(reused.values, fresh.values) << s.n << " x " << s.p;
  }
}

// Several matrices from one pass over X: each bit for bit what lower() gives
// for its weights alone, through every sign pattern and row blocking, with the
// strict upper triangles untouched.
TEST(WeightedGramBuilderEach, EveryMatrixIsTheOneLowerGives) {
  struct shape {
    index_t n, p;
    double beta;
  };
  const weight_pattern patterns[] = {weight_pattern::mixed, weight_pattern::positive,
                                     weight_pattern::zero, weight_pattern::negative,
                                     weight_pattern::some_zero};
  // One output per entry of patterns, so r must match its five entries.
  const index_t r = 5;
  for (const shape s : {shape{1100, 12, 0.0}, shape{300, 70, 1.0}, shape{9, 4, 0.5},
                        shape{0, 3, 2.0}}) {
    SCOPED_TRACE(std::to_string(s.n) + " x " + std::to_string(s.p));
    const dense_matrix x = random_matrix(s.n, s.p, 131, 1.5);
    // Column c of this column-major n x r matrix holds the weights for output c, starting at
    // offset c * n.
    dense_matrix weights(s.n, r);
    for (index_t c = 0; c < r; ++c) {
      const std::vector<double> d =
          make_weights(patterns[c], s.n, 132 + static_cast<std::uint32_t>(c));
      for (index_t i = 0; i < s.n; ++i) weights(i, c) = d[static_cast<std::size_t>(i)];
    }
    const dense_matrix start = random_matrix(s.p, s.p, 133);
    // Every output begins as a full copy of start, so the exact comparison below also covers the
    // strict upper triangle.
    std::vector<dense_matrix> together(static_cast<std::size_t>(r), start);
    std::vector<double*> outs;
    for (dense_matrix& m : together) outs.push_back(m.values.data());
    weighted_gram_builder builder;
    builder.lower_each(x.view(), weights.view(), s.beta, outs);
    for (index_t c = 0; c < r; ++c) {
      dense_matrix alone = start;
      // The pointer weights.values.data() + c * s.n picks column c, relying on the column-major
      // layout with leading dimension n.
      weighted_gram_builder().lower(x.view(), {weights.values.data() + c * s.n, s.n}, s.beta,
                                    alone.values.data());
      EXPECT_EQ(together[static_cast<std::size_t>(c)].values, alone.values) << "matrix " << c;
    }
  }
}

// The rows go to threads in shares fixed by the shape: every thread count
// gives the same matrices, bit for bit.
TEST(WeightedGramBuilderThreads, TheThreadCountDoesNotChangeTheNumbers) {
  const index_t n = 9000, p = 11, r = 3;
  const dense_matrix x = random_matrix(n, p, 141, 1.5);
  dense_matrix weights(n, r);
  for (index_t c = 0; c < r; ++c) {
    const std::vector<double> d =
        make_weights(c == 1 ? weight_pattern::some_zero : weight_pattern::mixed, n,
                     142 + static_cast<std::uint32_t>(c));
    for (index_t i = 0; i < n; ++i) weights(i, c) = d[static_cast<std::size_t>(i)];
  }
  std::vector<std::vector<dense_matrix>> by_threads;
  for (const int threads : {1, 2, 5, 8}) {
    // The guard lives for one loop iteration, so each lower_each call runs under one of the listed
    // counts.
    const blas_testing::scoped_thread_count set(threads);
    // Every count starts from the same seeded matrices and uses beta = 1, so the start is added in
    // and results are comparable.
    std::vector<dense_matrix> outs(static_cast<std::size_t>(r), random_matrix(p, p, 143));
    std::vector<double*> pointers;
    for (dense_matrix& m : outs) pointers.push_back(m.values.data());
    weighted_gram_builder().lower_each(x.view(), weights.view(), 1.0, pointers);
    by_threads.push_back(outs);
  }
  // Each count's matrices are compared exactly with those from a single thread.
  for (std::size_t t = 1; t < by_threads.size(); ++t)
    for (std::size_t c = 0; c < by_threads[t].size(); ++c)
      EXPECT_EQ(by_threads[t][c].values, by_threads[0][c].values) << "threads " << t << " matrix " << c;
}

}  // namespace
}  // namespace norla::model::linear_linked_detail
