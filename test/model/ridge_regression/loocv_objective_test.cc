/*
 * Tests loocv_objective, the leave-one-out cross-validation criterion of a ridge fit whose k
 * hyperparameters penalize the first k columns. The value is checked against brute-force refits
 * that drop each sample in turn, the derivatives against finite differences, and the weights
 * against a direct penalized least-squares fit. Shapes range from tiny to designs large enough
 * that sums are split into pieces. Further cases fix the failure contract: invalid
 * hyperparameters, non-finite targets, overflow and singular systems make operations return false,
 * a failed factorization leaves outputs untouched, and the constructor rejects wide or mismatched
 * inputs with set messages.
 */
#include "model/ridge_regression/loocv_objective.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ridge_objective_checks.h"
#include "ridge_test_support.h"

namespace norla::model::ridge_regression_detail {
namespace {

using testing::make_hyperparameters;
using testing::make_problem;
using testing::view_of;

// n rows and p columns, with k hyperparameters penalizing the first k columns.
struct shape {
  index_t n;
  index_t p;
  index_t k;
  bool intercept;  // last column constant, unpenalized when k < p
};

// Lets gtest print a shape as, for example, n15_p4_k3_intercept in failure messages.
void PrintTo(const shape& s, std::ostream* os) {
  *os << "n" << s.n << "_p" << s.p << "_k" << s.k << (s.intercept ? "_intercept" : "");
}

class loocv_shapes : public ::testing::TestWithParam<shape> {};

// The criterion against n independent refits without the held-out sample.
TEST_P(loocv_shapes, value_equals_brute_force_refits) {
  const shape s = GetParam();
  auto data = make_problem(s.n, s.p, s.intercept, 11 + s.n);
  // Copies kept before the design and target are moved into the objective, since the brute-force
  // refits need them.
  const n_array<double, 2> x = data.design;
  const n_array<double, 1> y = data.target;
  loocv_objective objective(std::move(data.design), std::move(data.target));
  for (unsigned seed : {1u, 2u}) {
    const std::vector<double> lambda = make_hyperparameters(s.k, seed);
    double expected = 0.0;
    // For each held-out row i, fit on all other rows and add i's squared prediction error; the
    // criterion is compared with this sum, not a mean.
    for (index_t i = 0; i < s.n; ++i) {
      std::vector<index_t> rows;
      for (index_t r = 0; r < s.n; ++r)
        if (r != i) rows.push_back(r);
      const std::vector<double> w = testing::ridge_fit(x, y, lambda, rows);
      double prediction = 0.0;
      for (index_t j = 0; j < s.p; ++j) prediction += x(i, j) * w[j];
      expected += (y[i] - prediction) * (y[i] - prediction);
    }
    // Starting at -1 means an output the call never wrote fails the comparison.
    double value = -1.0;
    ASSERT_TRUE(objective.compute_value(view_of(lambda), value));
    EXPECT_NEAR(value, expected, 1e-9 * expected);
  }
}

TEST_P(loocv_shapes, derivatives_match_finite_differences) {
  const shape s = GetParam();
  // The shape {7, 3, 0} has no hyperparameters, so there is nothing to differentiate.
  if (s.k == 0) GTEST_SKIP() << "no hyperparameters";
  auto data = make_problem(s.n, s.p, s.intercept, 23 + s.p);
  loocv_objective objective(std::move(data.design), std::move(data.target));
  testing::expect_derivatives_match_differences(objective, make_hyperparameters(s.k, 5));
}

TEST_P(loocv_shapes, weights_equal_penalized_least_squares) {
  const shape s = GetParam();
  auto data = make_problem(s.n, s.p, s.intercept, 3);
  const std::vector<double> expected = testing::ridge_fit(
      data.design, data.target, make_hyperparameters(s.k, 9), testing::all_rows(s.n));
  loocv_objective objective(std::move(data.design), std::move(data.target));
  std::vector<double> w(s.p);
  ASSERT_TRUE(objective.compute_weights(view_of(make_hyperparameters(s.k, 9)),
                                        {w.data(), s.p}));
  for (index_t j = 0; j < s.p; ++j) EXPECT_NEAR(w[j], expected[j], 1e-10);
}

// Shapes cover k equal to p, k below p with an intercept, k = 0, and a single-column four-row
// design.
INSTANTIATE_TEST_SUITE_P(designs, loocv_shapes,
                         ::testing::Values(shape{12, 3, 3, false}, shape{15, 4, 3, true},
                                           shape{20, 5, 1, false}, shape{9, 2, 2, true},
                                           shape{30, 6, 5, true}, shape{7, 3, 0, false},
                                           shape{4, 1, 1, false}));

// Enough rows that the derivatives' sums over the samples split into several
// shares, summed apart on the thread pool and then added.
TEST(loocv_objective, derivatives_summed_in_shares_match_finite_differences) {
  // 20000 rows and 15 hyperparameters for 16 columns leave the constant last column unpenalized.
  auto data = make_problem(20000, 16, true, 43);
  loocv_objective objective(std::move(data.design), std::move(data.target));
  testing::expect_derivatives_match_differences(objective, make_hyperparameters(15, 5));
}

// Badly conditioned systems: graded column scales, a nearly collinear pair,
// a few samples of high leverage, an unpenalized intercept and penalties from
// small to large, against refits without each sample.
TEST(loocv_objective, badly_conditioned_designs_match_brute_force_refits) {
  const index_t n = 24;
  const index_t p = 6;
  auto data = make_problem(n, p, true, 71);
  // Column j is scaled by (1e-3)^(j/4), from 1 for column 0 down to 1e-3 for column 4; the
  // intercept column is untouched.
  for (index_t j = 0; j + 1 < p; ++j)
    for (index_t i = 0; i < n; ++i) data.design(i, j) *= std::pow(1e-3, double(j) / 4.0);
  // Column 1 becomes column 0 plus a 1e-4 multiple of its old values, making the pair nearly
  // collinear.
  for (index_t i = 0; i < n; ++i) data.design(i, 1) = data.design(i, 0) + 1e-4 * data.design(i, 1);
  // Row j's entry in column j, for j below 5, grows thirtyfold, so rows 0 to 4 stand apart.
  for (index_t j = 0; j + 1 < p; ++j) data.design(j, j) *= 30.0;  // high-leverage samples
  const n_array<double, 2> x = data.design;
  const n_array<double, 1> y = data.target;
  loocv_objective objective(std::move(data.design), std::move(data.target));
  // The same penalties are scaled over eight orders of magnitude, each checked against fresh
  // refits.
  for (const double scale : {1e-5, 1e-3, 1e-1, 10.0, 1e3}) {
    SCOPED_TRACE(scale);
    std::vector<double> lambda = make_hyperparameters(p - 1, 4);
    for (double& l : lambda) l *= scale;
    double expected = 0.0;
    for (index_t i = 0; i < n; ++i) {
      std::vector<index_t> rows;
      for (index_t r = 0; r < n; ++r)
        if (r != i) rows.push_back(r);
      const std::vector<double> w = testing::ridge_fit(x, y, lambda, rows);
      double prediction = 0.0;
      for (index_t j = 0; j < p; ++j) prediction += x(i, j) * w[j];
      expected += (y[i] - prediction) * (y[i] - prediction);
    }
    double value = -1.0;
    ASSERT_TRUE(objective.compute_value(view_of(lambda), value));
    EXPECT_NEAR(value, expected, 1e-11 * expected);
  }
}

loocv_objective make_objective(index_t n, index_t p, bool intercept, unsigned seed) {
  auto data = make_problem(n, p, intercept, seed);
  return loocv_objective(std::move(data.design), std::move(data.target));
}

// Outputs beyond the k hyperparameters are zeros, never read from λ.
TEST(loocv_objective, derivative_outputs_beyond_k_are_zero) {
  auto objective = make_objective(14, 4, true, 8);
  // Two hyperparameters on four columns penalize only columns 0 and 1; outputs are prefilled with
  // 7.0 so any entry left unwritten shows.
  const std::vector<double> lambda = {0.7, 1.3};
  std::vector<double> gradient(4, 7.0);
  ASSERT_TRUE(objective.compute_gradient(view_of(lambda), {gradient.data(), 4}));
  EXPECT_NE(gradient[0], 0.0);
  EXPECT_EQ(gradient[2], 0.0);
  EXPECT_EQ(gradient[3], 0.0);

  n_array<double, 2, symmetric_structure> hessian(4, 4);
  std::fill_n(hessian.data(), 16, 7.0);
  ASSERT_TRUE(objective.compute_hessian(view_of(lambda), hessian));
  EXPECT_NE(hessian(1, 1), 0.0);
  for (index_t j = 0; j < 4; ++j)
    for (index_t i = std::max<index_t>(j, 2); i < 4; ++i) EXPECT_EQ(hessian(i, j), 0.0);
}

// Zero or non-finite hyperparameters have no scaled system: undefined, never
// a division by zero reported as success.
TEST(loocv_objective, undefined_hyperparameters_are_rejected) {
  auto objective = make_objective(10, 3, false, 4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative zero, NaN and infinity in one slot, and a point with four entries for a
  // three-column design, which has more entries than columns.
  for (const std::vector<double>& lambda :
       {std::vector<double>{0.0, 1.0, 1.0}, {1.0, -0.0, 1.0}, {1.0, nan, 1.0}, {inf, 1.0, 1.0},
        std::vector<double>{1.0, 1.0, 1.0, 1.0}}) {
    testing::expect_undefined(objective, lambda);
    std::vector<double> w(3, 5.0);
    EXPECT_FALSE(objective.compute_weights(view_of(lambda), {w.data(), 3}));
    // The sentinel 5.0 shows that a rejected call writes nothing into the weights.
    EXPECT_EQ(w, std::vector<double>(3, 5.0));
  }
}

// Non-finite targets or overflow: every operation reports the result as
// undefined instead of returning NaN or infinity with true.
TEST(loocv_objective, non_finite_results_are_undefined) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(bad);
    auto data = make_problem(10, 3, true, 6);
    if (bad == 1e300) {
      // Every target times 1e300 keeps the data finite while its squares overflow.
      for (double& y : data.target) y *= bad;  // squared residuals overflow
    } else {
      data.target[4] = bad;
    }
    loocv_objective objective(std::move(data.design), std::move(data.target));
    const std::vector<double> lambda = {0.5, 2.0};
    testing::expect_undefined(objective, lambda);
    // Only the non-finite targets require compute_weights to fail; with the scaled targets the
    // weights are not checked.
    if (bad != 1e300) {
      std::vector<double> w(3);
      EXPECT_FALSE(objective.compute_weights(view_of(lambda), {w.data(), 3}));
    }
  }
}

// An unpenalized zero column makes M singular: every operation fails and
// leaves its output as it was.
TEST(loocv_objective, failed_factorization_leaves_outputs_untouched) {
  auto data = make_problem(8, 3, false, 2);
  // Column 2 is all zeros, and with only two hyperparameters it carries no penalty, so the system
  // has no inverse.
  for (index_t i = 0; i < 8; ++i) data.design(i, 2) = 0.0;
  loocv_objective objective(std::move(data.design), std::move(data.target));
  const std::vector<double> lambda = {1.0, 1.0};  // column 2 unpenalized
  double value = 3.0;
  std::vector<double> gradient(2, 3.0);
  n_array<double, 2, symmetric_structure> hessian(2, 2);
  std::fill_n(hessian.data(), 4, 3.0);
  std::vector<double> w(3, 3.0);
  EXPECT_FALSE(objective.compute_value(view_of(lambda), value));
  EXPECT_FALSE(objective.compute_gradient(view_of(lambda), {gradient.data(), 2}));
  EXPECT_FALSE(objective.compute_hessian(view_of(lambda), hessian));
  EXPECT_FALSE(objective.compute_weights(view_of(lambda), {w.data(), 3}));
  EXPECT_EQ(value, 3.0);
  EXPECT_EQ(gradient, std::vector<double>(2, 3.0));
  EXPECT_EQ(hessian(1, 0), 3.0);
  EXPECT_EQ(w, std::vector<double>(3, 3.0));
}

// A gradient at another point between two values at lambda must not change the second value in any
// bit.
TEST(loocv_objective, evaluations_keep_no_state) {
  auto objective = make_objective(11, 3, false, 12);
  const std::vector<double> lambda = {0.4, 0.9, 1.7};
  double first = 0.0, second = 0.0;
  ASSERT_TRUE(objective.compute_value(view_of(lambda), first));
  std::vector<double> gradient(3);
  ASSERT_TRUE(objective.compute_gradient(view_of({2.0, 2.0, 2.0}), {gradient.data(), 3}));
  ASSERT_TRUE(objective.compute_value(view_of(lambda), second));
  EXPECT_EQ(first, second);
}

// The p x n scratch of a large sample exceeds the scratch arena; the value
// still equals Σ_i (r_i / (1 - h_i))² with the leverages formed directly.
TEST(loocv_objective, large_sample_beyond_the_scratch_arena) {
  const index_t n = 40000;
  const index_t p = 8;
  auto data = make_problem(n, p, true, 77);
  const n_array<double, 2> x = data.design;
  const n_array<double, 1> y = data.target;
  loocv_objective objective(std::move(data.design), std::move(data.target));
  // Seven hyperparameters leave the constant last column unpenalized.
  const std::vector<double> lambda = make_hyperparameters(p - 1, 3);

  const testing::dense s =
      testing::solve(testing::penalized_gram(x, lambda), testing::transpose(x));  // A⁻¹Xᵀ
  const std::vector<double> w = testing::ridge_fit(x, y, lambda, testing::all_rows(n));
  double expected = 0.0;
  for (index_t i = 0; i < n; ++i) {
    double h = 0.0, fitted = 0.0;
    for (index_t j = 0; j < p; ++j) {
      // h is row i's leverage, its row of X times the column of A⁻¹Xᵀ, and fitted is its full-data
      // prediction.
      h += x(i, j) * s(j, i);
      fitted += x(i, j) * w[j];
    }
    const double e = (y[i] - fitted) / (1.0 - h);
    expected += e * e;
  }
  double value = 0.0;
  ASSERT_TRUE(objective.compute_value(view_of(lambda), value));
  EXPECT_NEAR(value, expected, 1e-9 * expected);
  // The derivatives are checked at two hyperparameters, so columns 2 to 7 are unpenalized there.
  testing::expect_derivatives_match_differences(objective, {0.6, 1.4});
}

// No columns: nothing is fitted and nothing is left out but the targets.
TEST(loocv_objective, without_columns_the_value_is_the_targets_norm) {
  // p = 0 leaves every prediction at zero, so each held-out residual is the target itself.
  auto data = make_problem(6, 0, false, 10);
  double norm = 0.0;
  for (double y : data.target) norm += y * y;
  loocv_objective objective(std::move(data.design), std::move(data.target));
  double value = 0.0;
  ASSERT_TRUE(objective.compute_value(view_of({}), value));
  EXPECT_DOUBLE_EQ(value, norm);
}

TEST(loocv_objective, rejects_designs_without_a_full_height_factor) {
  // Builds and drops an objective from an n x p zero design and a target vector of the given
  // length.
  const auto build = [](index_t n, index_t p, index_t targets) {
    loocv_objective objective(n_array<double, 2>(n, p), n_array<double, 1>(targets));
  };
  const char* too_wide = "number of features must be less than the number of data points";
  // {2, 3} has more columns than rows and {0, 1} has no rows; both must raise the too-wide
  // message.
  for (auto [n, p] : {std::pair<index_t, index_t>{2, 3}, {0, 1}}) {
    try {
      build(n, p, n);
      ADD_FAILURE() << n << " x " << p << " accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), too_wide);
    }
  }
  try {
    // Five rows against four targets must raise the mismatch message.
    build(5, 2, 4);
    ADD_FAILURE() << "mismatched targets accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "feature_matrix and target_vector are mismatched");
  }
}

// Many samples against many hyperparameters: the Hessian's sums over the
// samples run in several pieces, the last one partial.
TEST(loocv_objective, many_samples_and_hyperparameters) {
  auto data = make_problem(1000, 30, true, 91);
  loocv_objective objective(std::move(data.design), std::move(data.target));
  // k = 29 leaves the constant column unpenalized, and k = 30 penalizes every column including it.
  for (index_t k : {index_t{29}, index_t{30}}) {
    SCOPED_TRACE(k);
    const std::vector<double> lambda = make_hyperparameters(k, 5);
    testing::expect_derivatives_match_differences(objective, lambda);
    testing::expect_combined_derivatives_match_separate(objective, lambda);
  }
}

}  // namespace
}  // namespace norla::model::ridge_regression_detail
