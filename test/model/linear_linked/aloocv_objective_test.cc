/*
 * Checks the approximate leave-one-out objective's value, its per-point cache, rebase,
 * construction checks, and the make_aloocv_objective factory. The value is compared with two
 * references computed by the tests themselves: exact refits for squared error with ridge, and the
 * one-step formula evaluated at the objective's own weights with an independently built Hessian.
 * The cache tests wrap the penalty in a counting_regularizer and read its curvature count as the
 * number of inner solves. All data comes from seeded random matrices and targets, so each case
 * sees the same numbers on every run.
 */
#include "model/linear_linked/detail/aloocv_objective.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "aloocv_test_support.h"
#include "model/regression_model_normalizer.h"

namespace norla::model::linear_linked_detail {
namespace {

using namespace aloocv_testing;

// Every objective in these tests gets the tight weight optimizer. The link is shared with the
// caller, which lets a test keep using the same link object, and the matrices are copied into
// owned arrays.
std::unique_ptr<aloocv_objective> make_objective(std::shared_ptr<const linear_loss_link> link,
                                                 std::shared_ptr<const regularizer> penalty,
                                                 const matrix& x, const std::vector<double>& y) {
  return std::make_unique<aloocv_objective>(tight_weight_optimizer(), link, std::move(penalty),
                                            to_array(x), to_array(y));
}

// The value starts as NaN, so a test that ignores the recorded failure still sees whatever
// compute_value left there rather than a plausible number.
double value_at(aloocv_objective& objective, const std::vector<double>& h) {
  double value = not_a_number;
  EXPECT_TRUE(objective.compute_value(view_of(h), value));
  return value;
}

// Exact leave-one-out error of the ridge fit with (u - y)^2 and penalty
// sum (h_g w_j)^2, by n refits: each solves (X'^T X' + diag(h^2)) w = X'^T y'.
double brute_force_loocv(const matrix& x, const std::vector<double>& y,
                         const std::vector<index_t>& groups, const std::vector<double>& h) {
  // The criterion is a sum over samples, not a mean, so the total here has one squared residual
  // per row, twelve for the first case below.
  const index_t n = x.rows;
  const index_t p = x.cols;
  double total = 0.0;
  for (index_t left_out = 0; left_out < n; ++left_out) {
    matrix a(p, p);
    matrix b(p, 1);
    // Normal equations of the fit without row left_out: a = X'^T X' and b = X'^T y', accumulated
    // row by row while skipping that one row.
    for (index_t k = 0; k < n; ++k) {
      if (k == left_out) continue;
      for (index_t j = 0; j < p; ++j) {
        b(j, 0) += x(k, j) * at(y, k);
        for (index_t l = 0; l < p; ++l) a(j, l) += x(k, j) * x(k, l);
      }
    }
    // Each feature's diagonal gets the square of its group's hyperparameter. The group entries
    // must index h, so this reference handles no unpenalised (-1) variables.
    for (index_t j = 0; j < p; ++j) {
      const double hj = h[static_cast<std::size_t>(at(groups, j))];
      a(j, j) += hj * hj;
    }
    // With more features than samples, as in the 6-by-9 case, X'^T X' is singular, and only the
    // nonzero h² terms make a positive definite for the Cholesky solve.
    const matrix w = solve_spd(a, b);
    double prediction = 0.0;
    for (index_t j = 0; j < p; ++j) prediction += x(left_out, j) * w(j, 0);
    const double residual = prediction - at(y, left_out);
    total += residual * residual;
  }
  return total;
}

struct loocv_case {
  index_t n;
  index_t p;
  std::vector<index_t> groups;
  std::vector<double> h;
};

TEST(AloocvObjectiveValue, SquaredErrorWithRidgeEqualsExactLeaveOneOut) {
  // For a quadratic loss the one-step correction is exact: the criterion must
  // reproduce n refits to rounding, with fewer or more samples than features.
  const std::vector<loocv_case> cases = {
      {12, 4, {0, 0, 0, 0}, {0.8}},
      {15, 5, {0, 1, 2, 0, 1}, {0.3, 1.2, 2.5}},
      {6, 9, {0, 1, 0, 1, 0, 1, 0, 1, 0}, {0.9, 1.7}},
  };
  for (const loocv_case& c : cases) {
    // The message names the case, so a failure inside the loop shows which shape broke.
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " p=" << c.p);
    const matrix x = random_matrix(c.n, c.p, 11);
    const std::vector<double> y = regression_targets(x, 12);
    auto objective = make_objective(make_link(loss_link_kind::l2),
                                    make_penalty(penalty_kind::ridge, c.groups), x, y);
    const double expected = brute_force_loocv(x, y, c.groups, c.h);
    // The tolerance is relative to the exact total: 1e-10 leaves room only for rounding, not for
    // any solver tolerance.
    EXPECT_NEAR(value_at(*objective, c.h), expected, 1e-10 * expected);
  }
}

// Sum of l(y_i, u_i + t_i l'_i / (1 - t_i l''_i)) at the objective's weights,
// with H = X^T diag(l'') X + diag(r'') inverted by the test's own Cholesky.
// Also checks that the weights are the inner optimum, which the criterion
// presupposes.
double formula_value(const linear_loss_link& link, const regularizer& penalty, const matrix& x,
                     const std::vector<double>& y, const std::vector<double>& h,
                     n_array_view<const double, 1> solved) {
  const index_t n = x.rows;
  const index_t p = x.cols;
  std::vector<double> w(solved.begin(), solved.end());
  std::vector<double> u(static_cast<std::size_t>(n), 0.0);
  // Linear predictor u = X w at the solved weights.
  for (index_t i = 0; i < n; ++i)
    for (index_t j = 0; j < p; ++j) at(u, i) += x(i, j) * at(w, j);
  std::vector<double> l1(u.size()), l2(u.size()), r1(w.size()), r2(w.size());
  EXPECT_TRUE(link.l_derivative1(view_of(y), view_of(u), view_of(l1)));
  EXPECT_TRUE(link.l_derivative2(view_of(y), view_of(u), view_of(l2)));
  EXPECT_EQ(penalty.derivative1(view_of(h), view_of(w), view_of(r1)), regularizer_status::ok);
  const regularizer_status curvature = penalty.derivative2(view_of(h), view_of(w), view_of(r2));
  EXPECT_NE(curvature, regularizer_status::undefined);
  // On identically_zero the penalty reports its curvature without writing r2, so the buffer is
  // cleared to make the Hessian below exactly X^T diag(l'') X.
  if (curvature == regularizer_status::identically_zero) std::fill(r2.begin(), r2.end(), 0.0);

  matrix hessian(p, p);
  double gradient_norm = 0.0;
  double gradient_scale = 0.0;
  // Per coordinate, the gradient is r'_j + Σ_i x_ij l'_i and the Hessian row is Σ_i x_ij l''_i
  // x_ik, plus r''_j on the diagonal.
  for (index_t j = 0; j < p; ++j) {
    double g = at(r1, j);
    // gradient_scale sums the magnitudes of the terms that cancel at the optimum, so the
    // stationarity check is relative to their size, not to the near-zero result.
    gradient_scale += std::fabs(g);
    for (index_t i = 0; i < n; ++i) {
      g += x(i, j) * at(l1, i);
      gradient_scale += std::fabs(x(i, j) * at(l1, i));
    }
    gradient_norm = std::max(gradient_norm, std::fabs(g));
    for (index_t k = 0; k < p; ++k)
      for (index_t i = 0; i < n; ++i) hessian(j, k) += x(i, j) * at(l2, i) * x(i, k);
    hessian(j, j) += at(r2, j);
  }
  // The formula assumes w is the inner optimum; failing here points at the inner solve rather than
  // at the criterion.
  EXPECT_LT(gradient_norm, 1e-7 * std::max(1.0, gradient_scale)) << "weights are not the optimum";

  // Column i of z is H^-1 x_i, so the sum at the next loop gives the leverage t_i = x_i^T H^-1
  // x_i.
  const matrix z = solve_spd(hessian, transpose(x));  // H^-1 X^T
  std::vector<double> alo(u.size());
  for (index_t i = 0; i < n; ++i) {
    double t = 0.0;
    for (index_t j = 0; j < p; ++j) t += x(i, j) * z(j, i);
    const std::size_t s = static_cast<std::size_t>(i);
    // The one-step correction, for example with u = 0.3, t = 0.2, l' = 0.5 and l'' = 1: 0.3 + 0.1
    // / 0.8 = 0.425.
    alo[s] = u[s] + t * l1[s] / (1.0 - t * l2[s]);
  }
  std::vector<double> losses(alo.size());
  EXPECT_TRUE(link.l(view_of(y), view_of(alo), view_of(losses)));
  double total = 0.0;
  for (const double l : losses) total += l;
  return total;
}

struct formula_case {
  loss_link_kind link;
  penalty_kind penalty;
  index_t n;
  index_t p;
  std::vector<index_t> groups;
  std::vector<double> h;
};

TEST(AloocvObjectiveValue, MatchesFormulaFromIndependentHessian) {
  const std::vector<formula_case> cases = {
      {loss_link_kind::logistic_log_likelihood, penalty_kind::ridge, 40, 5,
       {0, 1, 0, 1, 2}, {0.5, 1.0, 2.0}},
      {loss_link_kind::logistic_log_likelihood, penalty_kind::ridge, 8, 12,
       {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, {0.7, 1.1}},
      {loss_link_kind::sigmoid, penalty_kind::ridge, 40, 4, {0, 0, 1, 1}, {0.6, 1.4}},
      {loss_link_kind::logistic_log_likelihood, penalty_kind::lasso, 40, 4,
       {0, 0, 1, 1}, {1.2, 0.8}},
      {loss_link_kind::l2, penalty_kind::elastic, 30, 4, {0, 0, 1, 1}, {0.8, 1.5, 0.6, 0.9}},
      {loss_link_kind::logistic_log_likelihood, penalty_kind::bridge, 40, 4,
       {0, 0, 0, 0}, {0.9, 1.2}},
  };
  for (const formula_case& c : cases) {
    SCOPED_TRACE(name_of(c.link) + " with " + name_of(c.penalty) + ", n=" + std::to_string(c.n));
    const matrix x = random_matrix(c.n, c.p, 21);
    const std::vector<double> y = c.link == loss_link_kind::l2 ? regression_targets(x, 22)
                                                               : classification_targets(x, 22);
    const auto link = make_link(c.link);
    const auto penalty = make_penalty(c.penalty, c.groups);
    auto objective = make_objective(link, penalty, x, y);
    const double value = value_at(*objective, c.h);
    // The formula reads the weights the objective just solved for, so both sides use the same
    // inner optimum.
    const double expected = formula_value(*link, *penalty, x, y, c.h, objective->weights());
    // A relative 1e-8 covers the difference between the two Cholesky paths, and not a difference
    // in the weights.
    EXPECT_NEAR(value, expected, 1e-8 * std::fabs(expected));
  }
}

// The closed-form inner solver evaluates the curvature once per solve, which
// makes the solves countable.
struct counted_objective {
  // The same counting penalty is handed to the objective, so this pointer reads the counts of that
  // objective's solves.
  std::shared_ptr<counting_regularizer> penalty;
  std::unique_ptr<aloocv_objective> objective;
};

// The default groups give two hyperparameters over four features, with ten samples.
counted_objective make_counted_objective(std::vector<index_t> groups = {0, 1, 0, 1}) {
  const matrix x = random_matrix(10, static_cast<index_t>(groups.size()), 31);
  const std::vector<double> y = regression_targets(x, 32);
  auto penalty = std::make_shared<counting_regularizer>(make_penalty(penalty_kind::ridge, groups));
  auto objective = make_objective(make_link(loss_link_kind::l2), penalty, x, y);
  return {penalty, std::move(objective)};
}

TEST(AloocvObjectiveCache, SolvesOncePerPoint) {
  auto [penalty, objective] = make_counted_objective();
  const std::vector<double> h = {0.5, 1.5};
  const double first = value_at(*objective, h);
  // The first evaluation at a point must solve once.
  EXPECT_EQ(penalty->curvature_calls(), 1);

  // Value, derivatives and rebase at the same point share the solve.
  EXPECT_EQ(value_at(*objective, h), first);
  std::vector<double> gradient(2);
  n_array<double, 2, symmetric_structure> hessian(2, 2);
  EXPECT_TRUE(objective->compute_gradient_and_hessian(view_of(h), view_of(gradient), hessian));
  objective->rebase(view_of(h));
  // After a second value, the gradient and Hessian, and a rebase, all at h, the count is still 1:
  // each of these reused the cached solve.
  EXPECT_EQ(penalty->curvature_calls(), 1);

  const std::vector<double> other = {0.5, 1.6};
  value_at(*objective, other);
  // A different point solves again, and returning to h afterwards solves a third time, so the
  // cache holds only the last point: the count goes 1, 2, 3.
  EXPECT_EQ(penalty->curvature_calls(), 2);
  EXPECT_EQ(value_at(*objective, h), first);
  EXPECT_EQ(penalty->curvature_calls(), 3);
}

TEST(AloocvObjectiveCache, SignedZerosShareASolve) {
  auto [penalty, objective] = make_counted_objective();
  double value = 0.0;
  const std::vector<double> positive = {0.0, 1.0};
  const std::vector<double> negative = {-0.0, 1.0};
  EXPECT_TRUE(objective->compute_value(view_of(positive), value));
  EXPECT_TRUE(objective->compute_value(view_of(negative), value));
  // -0.0 and 0.0 compare equal, so the second point hits the cache.
  EXPECT_EQ(penalty->curvature_calls(), 1);
}

TEST(AloocvObjectiveCache, NaNPointIsSolvedOnEveryCallAndUndefined) {
  auto [penalty, objective] = make_counted_objective();
  const std::vector<double> h = {not_a_number, 1.0};
  double value = 42.0;
  // NaN compares unequal to itself, so every call is a cache miss and solves again. The value
  // argument keeps its 42 because a failed evaluation does not write it.
  EXPECT_FALSE(objective->compute_value(view_of(h), value));
  EXPECT_FALSE(objective->compute_value(view_of(h), value));
  EXPECT_EQ(penalty->curvature_calls(), 2);
  EXPECT_EQ(value, 42.0);
}

TEST(AloocvObjectiveCache, FailedSolveIsCachedUntilThePointChanges) {
  auto [penalty, objective] = make_counted_objective();
  // (1e200)^2 overflows the ridge curvature: the inner problem has no
  // defined Hessian there.
  const std::vector<double> bad = {1e200, 1.0};
  const std::vector<double> good = {0.5, 1.0};
  double value = 7.0;
  // A failed solve neither writes the value nor, below, the gradient, which keeps its 3.0.
  EXPECT_FALSE(objective->compute_value(view_of(bad), value));
  EXPECT_EQ(value, 7.0);
  std::vector<double> gradient(2, 3.0);
  n_array<double, 2, symmetric_structure> hessian(2, 2);
  EXPECT_FALSE(objective->compute_gradient_and_hessian(view_of(bad), view_of(gradient), hessian));
  EXPECT_FALSE(objective->compute_value(view_of(bad), value));
  // Three failing calls at the same point cost one solve: the failure itself is cached.
  EXPECT_EQ(penalty->curvature_calls(), 1);
  EXPECT_EQ(gradient[0], 3.0);

  EXPECT_TRUE(objective->compute_value(view_of(good), value));
  EXPECT_FALSE(objective->compute_value(view_of(bad), value));
  // Moving to the good point and back solves twice more, for a count of 3, because the failed
  // result was replaced by the good one.
  EXPECT_EQ(penalty->curvature_calls(), 3);
}

TEST(AloocvObjectiveCache, NoHyperparametersStillSolveOnce) {
  // Every weight fixed: the criterion is a constant of no variables, but the
  // first evaluation must still solve (an empty point matches an empty cache).
  const matrix x = random_matrix(8, 2, 33);
  const std::vector<double> y = regression_targets(x, 34);
  variable_grouping fixed = {0.5, 0.5};
  auto penalty = std::make_shared<counting_regularizer>(
      std::make_shared<ridge_regularizer>(variable_mapping(2, fixed)));
  auto objective = make_objective(make_link(loss_link_kind::l2), penalty, x, y);
  const std::vector<double> none;
  double value = not_a_number;
  // Two variables and zero hyperparameters: the empty point must still trigger the first solve.
  ASSERT_TRUE(objective->compute_value(view_of(none), value));
  EXPECT_EQ(penalty->curvature_calls(), 1);
  // The exact refits with one group at 0.5 give the expected total here.
  EXPECT_NEAR(value, brute_force_loocv(x, y, {0, 0}, {0.5}), 1e-10 * value);
  n_array<double, 2, symmetric_structure> hessian(0, 0);
  std::vector<double> gradient;
  EXPECT_TRUE(objective->compute_gradient_and_hessian(view_of(none), view_of(gradient), hessian));
  // The gradient and Hessian of no variables reuse the solve, so the count stays 1.
  EXPECT_EQ(penalty->curvature_calls(), 1);
}

TEST(AloocvObjectiveCache, WrongSizedPointIsRejected) {
  auto [penalty, objective] = make_counted_objective();
  double value = 0.0;
  const std::vector<double> h = {0.5, 1.0};
  EXPECT_TRUE(objective->compute_value(view_of(h), value));
  const std::vector<double> longer = {0.5, 1.0, 2.0};
  const std::vector<double> shorter = {0.5};
  // A point of the wrong length throws before any solve, leaving the count and the cached point
  // untouched.
  EXPECT_THROW(objective->compute_value(view_of(longer), value), std::invalid_argument);
  EXPECT_THROW(objective->compute_value(view_of(shorter), value), std::invalid_argument);
  // Still usable, still answering the last point from the cache.
  EXPECT_TRUE(objective->compute_value(view_of(h), value));
  EXPECT_EQ(penalty->curvature_calls(), 1);
}

TEST(AloocvObjectiveRebase, FailingPointKeepsWarmStartAndObjectiveUsable) {
  // The trust-region inner solver starts from the warm start, so a warm start
  // damaged by the failed rebase would show in the weights found next.
  const matrix x = random_matrix(30, 4, 41);
  const std::vector<double> y = classification_targets(x, 42);
  const auto link = make_link(loss_link_kind::sigmoid);
  const auto penalty = make_penalty(penalty_kind::ridge, {0, 0, 1, 1});
  auto objective = make_objective(link, penalty, x, y);
  // A second objective built from the same link, penalty and data, never rebased, gives the values
  // and weights expected from an unharmed warm start.
  auto reference = make_objective(link, penalty, x, y);

  const std::vector<double> good = {0.8, 1.2};
  const std::vector<double> bad = {1e200, 1.0};
  // Rebasing at a point whose solve fails must not change the starting weights of later solves.
  objective->rebase(view_of(bad));
  double value = 0.0;
  EXPECT_FALSE(objective->compute_value(view_of(bad), value));
  EXPECT_TRUE(objective->compute_value(view_of(good), value));
  // Exact equality, not a tolerance: the trust region must start from the same weights and take
  // the same steps.
  EXPECT_EQ(value, value_at(*reference, good));
  for (index_t j = 0; j < 4; ++j) EXPECT_EQ(objective->weights()[j], reference->weights()[j]);
}

TEST(AloocvObjectiveRebase, RebasedWarmStartReachesTheSameOptimum) {
  const matrix x = random_matrix(30, 4, 43);
  const std::vector<double> y = classification_targets(x, 44);
  auto objective = make_objective(make_link(loss_link_kind::logistic_log_likelihood),
                                  make_penalty(penalty_kind::ridge, {0, 0, 0, 0}), x, y);
  const std::vector<double> h = {0.9};
  const std::vector<double> nearby = {0.9000001};
  // The cold value solves at nearby from the constructed start. The warm one follows a rebase at
  // h, 1e-7 away.
  const double cold = value_at(*objective, nearby);
  objective->rebase(view_of(h));
  const double warm = value_at(*objective, nearby);
  // Both runs reach the same optimum to the inner tolerance.
  EXPECT_NEAR(warm, cold, 1e-9 * std::fabs(cold));
}

TEST(AloocvObjectiveValue, NonFiniteTotalIsWrittenAndUndefined) {
  // The link is given a function that returns the largest finite double for every pair, so the
  // five-sample total overflows to infinity.
  const auto link = std::make_shared<half_squared_error>(
      [](double, double) { return std::numeric_limits<double>::max(); });
  const matrix x = random_matrix(5, 2, 51);
  auto objective =
      make_objective(link, make_penalty(penalty_kind::ridge, {0, 0}), x, regression_targets(x, 52));
  const std::vector<double> h = {1.0};
  double value = 0.0;
  EXPECT_FALSE(objective->compute_value(view_of(h), value));
  // Unlike a failed solve, a non-finite total is still written before false is returned.
  EXPECT_EQ(value, std::numeric_limits<double>::infinity());
}

TEST(AloocvObjectiveValue, UnitLeverageTimesCurvatureIsUndefined) {
  // One sample, one feature, no penalty: t l'' = 1 exactly and the one-step
  // correction divides by zero.
  matrix x(1, 1, 1.0);
  auto objective = make_objective(std::make_shared<half_squared_error>(),
                                  make_penalty(penalty_kind::ridge, {0}), x, {0.5});
  // With h = 0 the ridge adds no curvature, so H = l'' x² = 1 and t = 1, which makes t l'' exactly
  // 1 for the half squared error.
  const std::vector<double> h = {0.0};
  double value = 0.0;
  EXPECT_FALSE(objective->compute_value(view_of(h), value));
  std::vector<double> gradient(1);
  n_array<double, 2, symmetric_structure> hessian(1, 1);
  EXPECT_FALSE(objective->compute_gradient_and_hessian(view_of(h), view_of(gradient), hessian));
}

TEST(AloocvObjectiveConstruction, RejectsEmptyAndMismatchedData) {
  const auto link = make_link(loss_link_kind::l2);
  const auto penalty = make_penalty(penalty_kind::ridge, {0, 0});
  // Zero samples are rejected at construction.
  EXPECT_THROW(aloocv_objective(tight_weight_optimizer(), link, penalty,
                                n_array<double, 2>(0, 2), n_array<double, 1>(index_t{0})),
               std::runtime_error);
  // Three rows against two targets are rejected.
  EXPECT_THROW(aloocv_objective(tight_weight_optimizer(), link, penalty,
                                n_array<double, 2>(3, 2), n_array<double, 1>(2)),
               std::runtime_error);

  const regression_model_normalizer_options options;
  const n_array<double, 2> no_rows(0, 2);
  const n_array<double, 1> no_targets(index_t{0});
  const regression_model_normalizer normalizer(options, no_targets, no_rows);
  // The factory with no rows and a null penalty throws as well, after the normalizer was built
  // over the same empty data.
  EXPECT_THROW(make_aloocv_objective(normalizer, false, tight_weight_optimizer(), link, nullptr,
                                     no_rows, no_targets),
               std::runtime_error);
}

// make_aloocv_objective on raw data: the weights of the default penalty at a
// large hyperparameter show which weights it penalises.
struct default_penalty_case {
  bool fit_intercept;
  bool regularize_intercept;
  index_t expected_weights;
  bool intercept_free;
};

TEST(MakeAloocvObjective, DefaultRidgeSharesOneHyperparameter) {
  const std::vector<default_penalty_case> cases = {
      {true, false, 4, true},
      {true, true, 4, false},
      {false, false, 3, false},
  };
  const matrix raw = random_matrix(20, 3, 61, 2.0);
  std::vector<double> y = regression_targets(raw, 62);
  // Shifting the targets by 5 gives them a mean far from zero, so an unpenalised intercept weight
  // is clearly distinguishable from a penalised one.
  for (double& v : y) v += 5.0;
  for (const default_penalty_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fit_intercept=" << c.fit_intercept
                                    << " regularize_intercept=" << c.regularize_intercept);
    regression_model_normalizer_options options;
    options.center_target = false;
    options.scale_target = false;
    options.fit_intercept = c.fit_intercept;
    // With fit_intercept the normalizer adds a fourth column, which is why those cases expect four
    // weights.
    const regression_model_normalizer normalizer(options, view_of(y), raw.view());
    auto objective =
        make_aloocv_objective(normalizer, c.regularize_intercept, tight_weight_optimizer(),
                              make_link(loss_link_kind::l2), nullptr, raw.view(), view_of(y));
    // A null penalty makes the factory build its default ridge, with a single hyperparameter.
    ASSERT_EQ(objective->num_hyperparameters(), 1);
    // At h = 1e4 every penalised weight is driven below 1e-6, so a weight that stays large is
    // unpenalised.
    const std::vector<double> h = {1e4};
    value_at(*objective, h);
    const auto w = objective->weights();
    ASSERT_EQ(w.size(), c.expected_weights);
    for (index_t j = 0; j < 3; ++j) EXPECT_LT(std::fabs(w[j]), 1e-6);
    if (c.fit_intercept) {
      // The intercept column is 1/sqrt(n): unpenalised, its weight is
      // sqrt(n) mean(y).
      double mean = 0.0;
      for (const double v : y) mean += v / static_cast<double>(y.size());
      // With n = 20 the free intercept weight is sqrt(20) times the mean of y, about 4.47 times
      // it.
      const double free_weight = std::sqrt(20.0) * mean;
      if (c.intercept_free) {
        EXPECT_NEAR(w[3], free_weight, 1e-6 * std::fabs(free_weight));
      } else {
        EXPECT_LT(std::fabs(w[3]), 1e-5);
      }
    }
  }
}

TEST(MakeAloocvObjective, NormalizesTheDataItIsGiven) {
  // The objective over raw data with a normalizer equals the objective built
  // directly over the normalized data.
  const matrix raw = random_matrix(15, 3, 71, 3.0);
  const std::vector<double> y = regression_targets(raw, 72);
  // Default normalizer options, so the factory and the direct construction below normalize the
  // same way.
  const regression_model_normalizer normalizer({}, view_of(y), raw.view());
  const auto link = make_link(loss_link_kind::l2);
  auto from_raw = make_aloocv_objective(normalizer, true, tight_weight_optimizer(), link, nullptr,
                                        raw.view(), view_of(y));
  n_array<double, 2> x(15, normalizer.num_normalized_features());
  normalizer.normalize_features(raw.view(), x);
  n_array<double, 1> targets(15);
  normalizer.normalize_targets(view_of(y), targets);
  // The direct penalty puts all four normalized columns in one group, the default ridge that the
  // factory builds with regularize_intercept true.
  aloocv_objective direct(tight_weight_optimizer(), link,
                          make_penalty(penalty_kind::ridge, {0, 0, 0, 0}), std::move(x),
                          std::move(targets));
  const std::vector<double> h = {0.6};
  // EXPECT_DOUBLE_EQ allows a few units of rounding, since the two objectives reach the same
  // numbers by different routes.
  EXPECT_DOUBLE_EQ(value_at(*from_raw, h), value_at(direct, h));
}

}  // namespace
}  // namespace norla::model::linear_linked_detail
