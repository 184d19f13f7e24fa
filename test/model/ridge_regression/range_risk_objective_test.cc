/*
 * Tests range_risk_objective, a criterion of per-column ridge penalties λ, from several angles.
 * Its value is checked against ||Hy||² - 2yᵀHy + 2σ² tr H built from dense hat matrices, its
 * gradient and Hessian against finite differences and against the combined call, and its weights
 * against a direct penalized fit. It must report undefined or non-finite inputs as failures and
 * reject rank-deficient or mismatched data in the constructor. The parameterized checks run over
 * several (n, p, intercept) shapes, and make_problem's seed is offset by n so each shape gets its
 * own data.
 */
#include "model/ridge_regression/range_risk_objective.h"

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

// One design shape: n rows, p columns, and the intercept flag passed on to make_problem.
struct shape {
  index_t n;
  index_t p;
  bool intercept;
};

// gtest calls this overload to print a shape in failure messages; shape{15, 4, true} prints as
// n15_p4_intercept.
void PrintTo(const shape& s, std::ostream* os) {
  *os << "n" << s.n << "_p" << s.p << (s.intercept ? "_intercept" : "");
}

class range_risk_shapes : public ::testing::TestWithParam<shape> {};

// ||Hy||² - 2yᵀHy + 2σ² tr H with H formed explicitly and σ² the mean squared
// residual of the least-squares fit over n - p degrees of freedom.
TEST_P(range_risk_shapes, value_satisfies_its_definition) {
  const shape s = GetParam();
  const auto data = make_problem(s.n, s.p, s.intercept, 80 + s.n);
  range_risk_objective objective(data.target, data.design);

  // An empty λ gives the unpenalized hat matrix, the least-squares projection, so y - Hy is the
  // least-squares residual.
  const testing::dense least_squares = testing::hat_matrix(data.design, {});
  double rss = 0.0;
  for (index_t i = 0; i < s.n; ++i) {
    double r = data.target[i];
    for (index_t l = 0; l < s.n; ++l) r -= least_squares(i, l) * data.target[l];
    rss += r * r;
  }
  // The smallest shapes leave one degree of freedom: shape{2, 1} divides by 1, and so does
  // shape{4, 3}.
  const double sigma2 = rss / static_cast<double>(s.n - s.p);
  EXPECT_NEAR(objective.residual_variance(), sigma2, 1e-10 * sigma2);

  // k runs from 1 to p, so fits that penalize only some columns are checked as well as fully
  // penalized ones.
  for (index_t k = 1; k <= s.p; ++k) {
    const std::vector<double> lambda = make_hyperparameters(k, 17 + k);
    const testing::dense h = testing::hat_matrix(data.design, lambda);
    double fitted_norm = 0.0, inner = 0.0, trace = 0.0;
    for (index_t i = 0; i < s.n; ++i) {
      double fitted = 0.0;
      for (index_t l = 0; l < s.n; ++l) fitted += h(i, l) * data.target[l];
      fitted_norm += fitted * fitted;
      inner += data.target[i] * fitted;
      trace += h(i, i);
    }
    const double expected = fitted_norm - 2.0 * inner + 2.0 * sigma2 * trace;
    double value = 0.0;
    ASSERT_TRUE(objective.compute_value(view_of(lambda), value));
    // The tolerance is relative to the expected value because its magnitude depends on the data.
    EXPECT_NEAR(value, expected, 1e-9 * std::fabs(expected)) << "k = " << k;
  }
}

TEST_P(range_risk_shapes, derivatives_match_finite_differences) {
  const shape s = GetParam();
  const auto data = make_problem(s.n, s.p, s.intercept, 90 + s.n);
  range_risk_objective objective(data.target, data.design);
  // For p = 1 the middle choice is 0 and is skipped, while k = 1 is checked twice; for larger p
  // this covers one, all but one, and all penalized columns.
  for (index_t k : {index_t{1}, s.p - 1, s.p}) {
    if (k < 1) continue;
    SCOPED_TRACE(k);
    testing::expect_derivatives_match_differences(objective, make_hyperparameters(k, 31 + k));
  }
}

// The gradient and the Hessian from one R A⁻¹ are bitwise those of the two
// separate calls.
TEST_P(range_risk_shapes, combined_derivatives_equal_separate_ones) {
  const shape s = GetParam();
  const auto data = make_problem(s.n, s.p, s.intercept, 95 + s.n);
  range_risk_objective objective(data.target, data.design);
  for (index_t k : {index_t{1}, s.p - 1, s.p}) {
    if (k < 1) continue;
    SCOPED_TRACE(k);
    testing::expect_combined_derivatives_match_separate(objective, make_hyperparameters(k, 7 + k));
  }
}

TEST_P(range_risk_shapes, weights_equal_penalized_least_squares) {
  const shape s = GetParam();
  const auto data = make_problem(s.n, s.p, s.intercept, 100 + s.n);
  range_risk_objective objective(data.target, data.design);
  // With an intercept one fewer λ is drawn than there are columns, so one column stays unpenalized
  // in both the objective and the reference fit.
  const std::vector<double> lambda = make_hyperparameters(s.intercept ? s.p - 1 : s.p, 4);
  const std::vector<double> expected =
      testing::ridge_fit(data.design, data.target, lambda, testing::all_rows(s.n));
  std::vector<double> w(s.p);
  ASSERT_TRUE(objective.compute_weights(view_of(lambda), {w.data(), s.p}));
  for (index_t j = 0; j < s.p; ++j) EXPECT_NEAR(w[j], expected[j], 1e-10);
}

INSTANTIATE_TEST_SUITE_P(designs, range_risk_shapes,
                         ::testing::Values(shape{2, 1, false}, shape{4, 3, false},
                                           shape{12, 3, false}, shape{15, 4, true},
                                           shape{25, 6, true}));

// As every λ_j tends to 0 the fit becomes least squares: V → -||ŷ_LS||² + 2σ²p.
TEST(range_risk_objective, vanishing_penalty_tends_to_least_squares_risk) {
  const auto data = make_problem(14, 3, false, 3);
  range_risk_objective objective(data.target, data.design);
  const testing::dense h = testing::hat_matrix(data.design, {});
  double fitted_norm = 0.0;
  for (index_t i = 0; i < 14; ++i) {
    double fitted = 0.0;
    for (index_t l = 0; l < 14; ++l) fitted += h(i, l) * data.target[l];
    fitted_norm += fitted * fitted;
  }
  // With λ → 0 the hat matrix is the projection, so tr H = p = 3, ||Hy||² - 2yᵀHy = -||ŷ||², and
  // the risk is -||ŷ||² + 6σ².
  const double expected = -fitted_norm + 2.0 * objective.residual_variance() * 3.0;
  double value = 0.0;
  ASSERT_TRUE(objective.compute_value(view_of({1e-7, 1e-7, 1e-7}), value));
  EXPECT_NEAR(value, expected, 1e-9 * std::fabs(expected));
}

// Here k = 2 penalties for p = 3 columns; outputs are prefilled with 7, so a zero in entry 2 and
// in Hessian row 2 shows the objective wrote it.
TEST(range_risk_objective, derivative_outputs_beyond_k_are_zero) {
  const auto data = make_problem(13, 3, true, 8);
  range_risk_objective objective(data.target, data.design);
  const std::vector<double> lambda = {0.7, 1.1};
  std::vector<double> gradient(3, 7.0);
  ASSERT_TRUE(objective.compute_gradient(view_of(lambda), {gradient.data(), 3}));
  EXPECT_NE(gradient[1], 0.0);
  EXPECT_EQ(gradient[2], 0.0);
  n_array<double, 2, symmetric_structure> hessian(3, 3);
  std::fill_n(hessian.data(), 9, 7.0);
  ASSERT_TRUE(objective.compute_hessian(view_of(lambda), hessian));
  EXPECT_NE(hessian(1, 0), 0.0);
  for (index_t j = 0; j < 3; ++j) EXPECT_EQ(hessian(2, j), 0.0);
}

TEST(range_risk_objective, undefined_hyperparameters_are_rejected) {
  const auto data = make_problem(10, 2, false, 4);
  range_risk_objective objective(data.target, data.design);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases are a zero penalty, a NaN penalty, a negative infinite penalty, and three penalties
  // for only two columns; each must fail for the value, both derivatives and the weights.
  for (const std::vector<double>& lambda :
       {std::vector<double>{0.0, 1.0}, {1.0, nan}, {-std::numeric_limits<double>::infinity()},
        std::vector<double>{1.0, 1.0, 1.0}}) {
    testing::expect_undefined(objective, lambda);
    std::vector<double> w(2);
    EXPECT_FALSE(objective.compute_weights(view_of(lambda), {w.data(), 2}));
  }
}

// With n = p there is no residual to estimate σ² from; the NaN must make the
// gradient and the Hessian undefined as well as the value.
TEST(range_risk_objective, nan_residual_variance_is_undefined_everywhere) {
  // With n = p = 3 the residual variance divides by n - p = 0.
  const auto data = make_problem(3, 3, false, 12);
  range_risk_objective objective(data.target, data.design);
  EXPECT_TRUE(std::isnan(objective.residual_variance()));
  testing::expect_undefined(objective, {0.5, 1.0, 2.0});
}

TEST(range_risk_objective, non_finite_results_are_undefined) {
  // A single NaN target poisons every sum; targets scaled by 1e300 have squares that overflow to
  // infinity.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    SCOPED_TRACE(bad);
    auto data = make_problem(10, 2, false, 6);
    if (bad == 1e300) {
      for (double& y : data.target) y *= bad;
    } else {
      data.target[7] = bad;
    }
    range_risk_objective objective(data.target, data.design);
    testing::expect_undefined(objective, {0.5, 2.0});
  }
}

TEST(range_risk_objective, rejects_rank_deficient_designs) {
  const char* dependent = "feature_matrix has linear dependent columns";
  // Each design is paired with an all-zero target of matching length, so only the design can cause
  // the rejection.
  const auto expect_rejected = [&](const n_array<double, 2>& x, const char* message) {
    const n_array<double, 1> y(x.rows());
    std::vector<double> zeros(x.rows(), 0.0);
    try {
      range_risk_objective objective(n_array_view<const double, 1>(zeros.data(), x.rows()), x);
      ADD_FAILURE() << x.rows() << " x " << x.cols() << " accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), message);
    }
  };
  auto zero_column = make_problem(8, 3, false, 1);
  // Every entry of column 1 is zero, a plain linear dependence.
  for (index_t i = 0; i < 8; ++i) zero_column.design(i, 1) = 0.0;
  expect_rejected(zero_column.design, dependent);
  auto nan_column = make_problem(8, 3, false, 1);
  nan_column.design(3, 2) = std::numeric_limits<double>::quiet_NaN();
  expect_rejected(nan_column.design, dependent);
  // A 2 × 3 design has more columns than rows and a 0 × 1 design has no rows at all; both are
  // reported with the same dependent-columns message.
  expect_rejected(make_problem(2, 3, false, 1).design, dependent);
  expect_rejected(n_array<double, 2>(0, 1), dependent);

  const auto data = make_problem(5, 2, false, 1);
  const n_array<double, 1> short_target(4);
  try {
    // The target has 4 entries against a design with 5 rows.
    range_risk_objective objective(short_target, data.design);
    ADD_FAILURE() << "mismatched targets accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "feature_matrix and target_vector are mismatched");
  }
}

// The −4 counts by magnitude, 1e-3 counts, and 4·2⁻⁵² at the threshold does not, giving 2; the
// off-diagonal ones play no part, and an all-zero matrix gives 0.
TEST(numerical_rank, counts_diagonal_entries_above_relative_precision) {
  n_array<double, 2> r(3, 3);
  std::fill_n(r.data(), 9, 1.0);
  r(0, 0) = -4.0;
  r(1, 1) = 4.0 * std::ldexp(1.0, -52);  // exactly at the threshold: not counted
  r(2, 2) = 1e-3;
  EXPECT_EQ(numerical_rank(r), 2);
  std::fill_n(r.data(), 9, 0.0);
  EXPECT_EQ(numerical_rank(r), 0);
}

}  // namespace
}  // namespace norla::model::ridge_regression_detail
