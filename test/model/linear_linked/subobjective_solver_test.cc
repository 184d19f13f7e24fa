/*
 * Tests the inner weight solvers of the linear-linked model: the factory's choice between the
 * closed-form, Newton-with-Woodbury and trust-region solvers, and the result each solver gives.
 * Answers are checked against quantities rebuilt from the loss link and penalty alone, namely
 * gradients, central differences, the ridge normal equations, and the leverages and H^-1 X^T that
 * expect_describes_its_weights recomputes from a dense inverse. A local scripted_optimizer takes
 * the place of the trust-region run, so tests can fix the returned point, add a trailing trial
 * evaluation, fake the Hessian or throw, and then check what the general solver keeps.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/linear_linked/detail/subobjective/make_subobjective_solver.h"
#include "model/linear_linked/detail/subobjective/subobjective_general_solver.h"
#include "model/linear_linked/detail/subobjective/subobjective_special1_solver.h"
#include "model/linear_linked/detail/subobjective/subobjective_special2_solver.h"
#include "model/linear_linked/subobjective_test_support.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model::linear_linked_detail {
namespace {

using namespace subobjective_testing;

// Tight tolerances let trust-region answers be compared with the closed form at 1e-8 and with the
// Newton solver at 1e-4, as the tests below do.
std::shared_ptr<const trust_region_optimizer> tight_optimizer() {
  trust_region_optimizer_options options;
  options.value_tolerance = 1e-14;
  options.gradient_tolerance = 1e-10;
  return make_trust_region_optimizer(options);
}

std::vector<double> to_vector(n_array_view<const double, 1> v) {
  return std::vector<double>(v.begin(), v.end());
}

// g = X^T l'(y, X w) + r'(w; h), computed here from the components.
std::vector<double> inner_gradient(const linear_loss_link& link, const regularizer& penalty,
                                   const dense_matrix& x, const std::vector<double>& y,
                                   const std::vector<double>& h, const std::vector<double>& w) {
  // The first loss derivative at u = X w, one per sample, is mapped back to weight space by X^T.
  std::vector<double> g = multiply(transpose(x), loss_derivative(link, 1, y, multiply(x, w)));
  std::vector<double> r1(w.size(), 0.0);
  // When the penalty reports any status other than ok, its derivative is left out and g is the
  // loss gradient alone.
  if (penalty.derivative1(view_of(h), view_of(w), view_of(r1)) == regularizer_status::ok)
    for (std::size_t j = 0; j < g.size(); ++j) g[j] += r1[j];
  return g;
}

// Every view of a solved solver describes the same weights w: u = X w, the
// loss derivatives at u, and H^-1 for H = X^T diag(l'') X + diag(r'') at w.
void expect_describes_its_weights(subobjective_solver& solver, const linear_loss_link& link,
                                  const regularizer& penalty, const dense_matrix& x,
                                  const std::vector<double>& y, const std::vector<double>& h) {
  const std::vector<double> w = to_vector(solver.weights());
  const std::vector<double> u = multiply(x, w);
  const std::vector<double> l1 = loss_derivative(link, 1, y, u);
  const std::vector<double> l2 = loss_derivative(link, 2, y, u);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const auto k = static_cast<index_t>(i);
    // The tolerance is relative, so large linear predictors are held to the same number of digits
    // as small ones.
    EXPECT_NEAR(solver.linear_predictor()[k], u[i], 1e-12 * (1 + std::fabs(u[i]))) << i;
    EXPECT_NEAR(solver.loss_derivative1()[k], l1[i], 1e-12) << i;
    EXPECT_NEAR(solver.loss_derivative2()[k], l2[i], 1e-12) << i;
  }
  std::vector<double> r2(w.size(), 0.0);
  // A penalty without a defined second derivative adds no curvature; r2 is zeroed again because
  // derivative2 may have written part of it.
  if (penalty.derivative2(view_of(h), view_of(w), view_of(r2)) != regularizer_status::ok)
    std::fill(r2.begin(), r2.end(), 0.0);
  // expected is H^-1 X^T, p by n, taken from a dense inverse of the weighted Gram matrix X^T
  // diag(l2) X + diag(r2).
  const dense_matrix expected = multiply(inverse(weighted_gram(x, l2, r2)), transpose(x));
  // Starting from NaN makes any leverage the operator fails to write fail the comparison.
  std::vector<double> t(y.size(), not_a_number);
  solver.hessian_operator().leverages(view_of(t));
  for (index_t i = 0; i < x.rows; ++i) {
    double expected_t = 0.0;
    // Leverage t_i is the i-th diagonal entry of X H^-1 X^T: row i of X times column i of
    // expected.
    for (index_t j = 0; j < x.cols; ++j) expected_t += x(i, j) * expected(j, i);
    EXPECT_NEAR(t[static_cast<std::size_t>(i)], expected_t, 1e-8 * (1 + std::fabs(expected_t)));
  }
  const auto z = solver.hessian_operator().inverse_hessian_times_transposed_design();
  for (index_t i = 0; i < x.rows; ++i)
    for (index_t j = 0; j < x.cols; ++j)
      EXPECT_NEAR(z(j, i), expected(j, i), 1e-8 * (1 + max_abs(expected)));
}

// ---------------------------------------------------------------------------
// Choice of solver

struct choice_case {
  const char* name;
  loss_link_kind link;
  penalty_kind penalty;
  index_t n, p;
  int expected;  // 0 general, 1 closed form, 2 Newton with Woodbury
};

void PrintTo(const choice_case& c, std::ostream* os) { *os << c.name; }

class MakeSubobjectiveSolver : public ::testing::TestWithParam<choice_case> {};

TEST_P(MakeSubobjectiveSolver, PicksBySolverRules) {
  const choice_case& c = GetParam();
  const dense_matrix x = random_matrix(c.n, c.p, 301);
  const std::vector<double> y = random_labels(c.n, 302);
  const auto solver = make_subobjective_solver(tight_optimizer(), make_link(c.link),
                                               make_penalty(c.penalty, one_group(c.p)), view_of(y),
                                               x.view());
  // Maps the solver's dynamic type to the codes in choice_case::expected; -1 means none of the
  // three types and cannot match any case.
  const int kind = dynamic_cast<subobjective_special1_solver*>(solver.get()) != nullptr   ? 1
                   : dynamic_cast<subobjective_special2_solver*>(solver.get()) != nullptr ? 2
                   : dynamic_cast<subobjective_general_solver*>(solver.get()) != nullptr  ? 0
                                                                                           : -1;
  EXPECT_EQ(kind, c.expected);
}

// In these cases squared error with ridge gets the closed form for both shapes, and logistic with
// ridge gets Newton with Woodbury only when wide (n < p). Logistic ridge on tall or square data,
// sigmoid, lasso and elastic all go to the general solver.
INSTANTIATE_TEST_SUITE_P(
    Components, MakeSubobjectiveSolver,
    ::testing::Values(
        choice_case{"SquaredRidgeWide", loss_link_kind::l2, penalty_kind::ridge, 3, 5, 1},
        choice_case{"SquaredRidgeTall", loss_link_kind::l2, penalty_kind::ridge, 8, 3, 1},
        choice_case{"LogisticRidgeWide", loss_link_kind::logistic_log_likelihood,
                    penalty_kind::ridge, 3, 5, 2},
        choice_case{"LogisticRidgeTall", loss_link_kind::logistic_log_likelihood,
                    penalty_kind::ridge, 8, 3, 0},
        choice_case{"LogisticRidgeSquare", loss_link_kind::logistic_log_likelihood,
                    penalty_kind::ridge, 4, 4, 0},
        choice_case{"SigmoidRidgeWide", loss_link_kind::sigmoid, penalty_kind::ridge, 3, 5, 0},
        choice_case{"LogisticLassoWide", loss_link_kind::logistic_log_likelihood,
                    penalty_kind::lasso, 3, 5, 0},
        choice_case{"SquaredLassoWide", loss_link_kind::l2, penalty_kind::lasso, 3, 5, 0},
        choice_case{"SquaredElasticTall", loss_link_kind::l2, penalty_kind::elastic, 8, 3, 0}),
    [](const ::testing::TestParamInfo<choice_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Closed form

struct shape_case {
  const char* name;
  index_t n, p;
};

void PrintTo(const shape_case& c, std::ostream* os) { *os << c.name; }

class ClosedFormSolver : public ::testing::TestWithParam<shape_case> {};

// Ridge r = sum (h_(j) w_j)^2 with squared error: (2 X^T X + diag(2 h_(j)^2)) w = 2 X^T y.
TEST_P(ClosedFormSolver, SolvesTheRidgeNormalEquations) {
  const index_t n = GetParam().n, p = GetParam().p;
  const dense_matrix x = random_matrix(n, p, 311);
  const std::vector<double> y = random_vector(n, 312);
  variable_grouping grouping = one_group(p);
  grouping[1] = index_t{1};
  grouping[static_cast<std::size_t>(p - 1)] = 0.25;  // fixed
  const auto link = make_link(loss_link_kind::l2);
  const auto penalty = make_penalty(penalty_kind::ridge, grouping);
  subobjective_special1_solver solver(link, penalty, view_of(y), x.view());
  // One value per group: 0.6 for group 0 and 1.7 for group 1. The last feature carries its fixed
  // 0.25 and takes no hyperparameter.
  const std::vector<double> h = {0.6, 1.7};
  const std::vector<double> w0(static_cast<std::size_t>(p), 0.0);
  ASSERT_TRUE(solver.solve(view_of(h), view_of(w0)));

  std::vector<double> lambda(static_cast<std::size_t>(p));
  for (index_t j = 0; j < p; ++j) {
    // For the Tall case, p = 4 gives h_(j) = 0.6, 1.7, 0.6, 0.25, so lambda = 0.72, 5.78, 0.72,
    // 0.125.
    const double hj = j == 1 ? 1.7 : (j == p - 1 ? 0.25 : 0.6);
    lambda[static_cast<std::size_t>(j)] = 2 * hj * hj;
  }
  std::vector<double> rhs = multiply(transpose(x), y);
  for (double& e : rhs) e *= 2;
  // Squared error has l'' = 2 for every sample, so every Gram weight is 2.
  const std::vector<double> twos(static_cast<std::size_t>(n), 2.0);
  const std::vector<double> expected = multiply(inverse(weighted_gram(x, twos, lambda)), rhs);
  for (index_t j = 0; j < p; ++j)
    EXPECT_NEAR(solver.weights()[j], expected[static_cast<std::size_t>(j)], 1e-10) << j;
  expect_describes_its_weights(solver, *link, *penalty, x, y, h);

  // The warm start plays no part.
  const std::vector<double> first = to_vector(solver.weights());
  // A start drawn at scale 10 must still give bit-identical weights, since the closed form never
  // reads w0.
  const std::vector<double> other_start = random_vector(p, 313, 10.0);
  ASSERT_TRUE(solver.solve(view_of(h), view_of(other_start)));
  EXPECT_EQ(to_vector(solver.weights()), first);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ClosedFormSolver,
                         ::testing::Values(shape_case{"Tall", 9, 4}, shape_case{"Wide", 4, 7}),
                         [](const ::testing::TestParamInfo<shape_case>& info) {
                           return std::string(info.param.name);
                         });

TEST(ClosedFormSolverShape, InterceptAloneWithoutHyperparameters) {
  const dense_matrix x(4, 1, 2.0);
  const std::vector<double> y = {1.0, 4.0, -2.0, 7.5};
  const auto link = make_link(loss_link_kind::l2);
  // A single group fixed at zero leaves the penalty with no hyperparameters, so the solve below
  // gets an empty view for h.
  const auto penalty = make_penalty(penalty_kind::ridge, {0.0});
  ASSERT_EQ(penalty->num_hyperparameters(), 0);
  subobjective_special1_solver solver(link, penalty, view_of(y), x.view());
  const std::vector<double> w0 = {0.0};
  ASSERT_TRUE(solver.solve({nullptr, 0}, view_of(w0)));
  // Minimising sum (y_i - 2 w)^2 gives w = mean(y) / 2; the mean is 10.5 / 4 = 2.625, so w =
  // 1.3125.
  EXPECT_NEAR(solver.weights()[0], 2.625 / 2.0, 1e-14);
  std::vector<double> t(4);
  solver.hessian_operator().leverages(view_of(t));
  // Here x^T x = 4 * 4 = 16 and x_i^2 = 4, so each leverage is 4 / 32 = 0.125.
  for (double e : t) EXPECT_NEAR(e, 4.0 / 32.0, 1e-14);  // x_i^2 / (2 x^T x)
}

TEST(ClosedFormSolverFailure, OverflowingCurvatureFails) {
  const dense_matrix x = random_matrix(5, 3, 321);
  const std::vector<double> y = random_vector(5, 322);
  subobjective_special1_solver solver(make_link(loss_link_kind::l2),
                                      make_penalty(penalty_kind::ridge, one_group(3)), view_of(y),
                                      x.view());
  const std::vector<double> w0(3, 0.0);
  // With h = 1e200 the ridge curvature 2 h^2 overflows, so solve returns false; the following
  // solve with h = 1 shows the solver is still usable.
  const std::vector<double> huge = {1e200};
  EXPECT_FALSE(solver.solve(view_of(huge), view_of(w0)));
  const std::vector<double> fine = {1.0};
  EXPECT_TRUE(solver.solve(view_of(fine), view_of(w0)));
}

TEST(ClosedFormSolverFailure, NoSamplesGiveZeroWeights) {
  // With no samples the loss adds nothing and the ridge alone is minimised at zero, whatever the
  // start; the linear predictor is empty.
  const dense_matrix x(0, 3);
  const std::vector<double> y;
  subobjective_special1_solver solver(make_link(loss_link_kind::l2),
                                      make_penalty(penalty_kind::ridge, one_group(3)), view_of(y),
                                      x.view());
  const std::vector<double> h = {1.0};
  const std::vector<double> w0(3, 0.5);
  ASSERT_TRUE(solver.solve(view_of(h), view_of(w0)));
  for (double e : solver.weights()) EXPECT_EQ(e, 0.0);
  EXPECT_EQ(solver.linear_predictor().size(), 0);
}

TEST(ClosedFormSolverDeathTest, UndefinedDerivativesAtZeroPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const dense_matrix x = random_matrix(3, 2, 331);
  const std::vector<double> y = random_vector(3, 332);
  const auto penalty = make_penalty(penalty_kind::ridge, one_group(2));
  // Each flag makes the link report one derivative as undefined. The closed-form solver checks
  // both when constructed and aborts with the quoted message.
  const auto no_curvature = std::make_shared<adjustable_loss_link>(loss_link_kind::l2, 2);
  no_curvature->curvature_defined = false;
  EXPECT_DEATH(subobjective_special1_solver(no_curvature, penalty, view_of(y), x.view()),
               "l_derivative2 must be constant");
  const auto no_gradient = std::make_shared<adjustable_loss_link>(loss_link_kind::l2, 2);
  no_gradient->gradient_defined = false;
  EXPECT_DEATH(subobjective_special1_solver(no_gradient, penalty, view_of(y), x.view()),
               "l_derivative1 must be defined at zero");
}

// ---------------------------------------------------------------------------
// Newton with the Woodbury operator

class NewtonWoodburySolver : public ::testing::TestWithParam<bool> {};

TEST_P(NewtonWoodburySolver, ReachesThePenalisedOptimum) {
  const index_t n = 6, p = 10;
  const dense_matrix x = random_matrix(n, p, 341);
  const std::vector<double> y = random_labels(n, 342);
  variable_grouping grouping = one_group(p);
  grouping[3] = index_t{1};
  if (GetParam()) grouping[static_cast<std::size_t>(p - 1)] = 0.0;  // unpenalised intercept
  const auto link = make_link(loss_link_kind::logistic_log_likelihood);
  const auto penalty = make_penalty(penalty_kind::ridge, grouping);
  const std::vector<double> h = {0.5, 0.9};
  const std::vector<double> w0(static_cast<std::size_t>(p), 0.0);

  subobjective_special2_solver newton(link, penalty, view_of(y), x.view());
  ASSERT_TRUE(newton.solve(view_of(h), view_of(w0)));
  const std::vector<double> w = to_vector(newton.weights());
  // Stationarity: every component of the penalised gradient rebuilt from the components is within
  // 1e-5 of zero.
  for (double g : inner_gradient(*link, *penalty, x, y, h, w)) EXPECT_LT(std::fabs(g), 1e-5);
  expect_describes_its_weights(newton, *link, *penalty, x, y, h);

  // The same optimum by the trust-region route. The Newton run stops at
  // |g| <= 1e-5, which with an unpenalised direction of little curvature
  // leaves the weights some 1e-4 away.
  subobjective_general_solver reference(tight_optimizer(), link, penalty, view_of(y), x.view());
  ASSERT_TRUE(reference.solve(view_of(h), view_of(w0)));
  for (index_t j = 0; j < p; ++j) {
    const double wj = w[static_cast<std::size_t>(j)];
    EXPECT_NEAR(wj, reference.weights()[j], 1e-4 * (1 + std::fabs(wj)));
  }

  // A warm start at the optimum lands there again.
  ASSERT_TRUE(newton.solve(view_of(h), view_of(w)));
  for (index_t j = 0; j < p; ++j) {
    const double wj = w[static_cast<std::size_t>(j)];
    EXPECT_NEAR(newton.weights()[j], wj, 1e-4 * (1 + std::fabs(wj)));
  }
}

INSTANTIATE_TEST_SUITE_P(Intercept, NewtonWoodburySolver, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FixedAtZero" : "Penalised");
                         });

TEST(NewtonWoodburySolverFailure, UndefinedCurvatureOrStartFails) {
  const index_t n = 3, p = 5;
  const dense_matrix x = random_matrix(n, p, 351);
  const std::vector<double> y = random_labels(n, 352);
  subobjective_special2_solver solver(make_link(loss_link_kind::logistic_log_likelihood),
                                      make_penalty(penalty_kind::ridge, one_group(p)), view_of(y),
                                      x.view());
  const std::vector<double> w0(static_cast<std::size_t>(p), 0.0);
  const std::vector<double> huge = {1e200};
  // h = 1e200 makes the curvature overflow, and a NaN in the start leaves the objective undefined
  // there; both solves fail, and a clean start afterwards succeeds.
  EXPECT_FALSE(solver.solve(view_of(huge), view_of(w0)));
  const std::vector<double> h = {1.0};
  std::vector<double> undefined_start = w0;
  undefined_start[2] = not_a_number;
  EXPECT_FALSE(solver.solve(view_of(h), view_of(undefined_start)));
  EXPECT_TRUE(solver.solve(view_of(h), view_of(w0)));
}

// ---------------------------------------------------------------------------
// Trust-region route

struct general_case {
  const char* name;
  loss_link_kind link;
  penalty_kind penalty;
};

void PrintTo(const general_case& c, std::ostream* os) { *os << c.name; }

// Twelve samples of four features, the last one unpenalised.
class GeneralSolver : public ::testing::TestWithParam<general_case> {
 protected:
  static constexpr index_t n = 12, p = 4;
  const dense_matrix x = random_matrix(n, p, 361);
  // Squared error takes continuous targets and the other links take labels, both from seed 362.
  const std::vector<double> y = GetParam().link == loss_link_kind::l2 ? random_vector(n, 362)
                                                                       : random_labels(n, 362);
  const std::shared_ptr<const linear_loss_link> link = make_link(GetParam().link);
  const std::shared_ptr<const regularizer> penalty =
      make_penalty(GetParam().penalty, {index_t{0}, index_t{0}, index_t{1}, 0.0});
};

TEST_P(GeneralSolver, ReachesAStationaryPointOfThePenalisedObjective) {
  std::vector<double> h(static_cast<std::size_t>(penalty->num_hyperparameters()));
  // Gives h = 0.8, 1.0, 1.2, ..., one value per hyperparameter; how many depends on the penalty
  // kind.
  for (std::size_t j = 0; j < h.size(); ++j) h[j] = 0.8 + 0.2 * static_cast<double>(j);
  subobjective_general_solver solver(tight_optimizer(), link, penalty, view_of(y), x.view());
  const std::vector<double> w0(static_cast<std::size_t>(p), 0.0);
  ASSERT_TRUE(solver.solve(view_of(h), view_of(w0)));
  const std::vector<double> w = to_vector(solver.weights());

  // Central differences of F built from the components alone.
  const double step = 1e-6;
  for (std::size_t j = 0; j < w.size(); ++j) {
    std::vector<double> plus = w, minus = w;
    plus[j] += step;
    minus[j] -= step;
    const double slope = (inner_objective(*link, *penalty, x, y, h, plus) -
                          inner_objective(*link, *penalty, x, y, h, minus)) /
                         (2 * step);
    EXPECT_LT(std::fabs(slope), 1e-6) << "variable " << j;
  }
  // The solver's stored predictor, derivatives and inverse Hessian must also belong to the weights
  // it returned.
  expect_describes_its_weights(solver, *link, *penalty, x, y, h);
}

// A solver that keeps the last solution's loss derivatives for the next
// inner problem answers each problem as a fresh solver started at the same
// weights does, to the bit.
TEST_P(GeneralSolver, SolvesInSequenceAsFreshSolversDo) {
  const std::size_t m = static_cast<std::size_t>(penalty->num_hyperparameters());
  subobjective_general_solver kept(tight_optimizer(), link, penalty, view_of(y), x.view());
  std::vector<double> start(static_cast<std::size_t>(p), 0.0);
  // The third problem repeats the second; the fourth starts away from the
  // last solution.
  for (const double scale : {0.9, 0.5, 0.5, 1.6}) {
    std::vector<double> h(m);
    for (std::size_t j = 0; j < m; ++j) h[j] = scale + 0.2 * static_cast<double>(j);
    // Only the 1.6 problem moves the start, by 0.25 in w_0, so it does not begin at the previous
    // solution.
    if (scale == 1.6) start[0] += 0.25;
    subobjective_general_solver fresh(tight_optimizer(), link, penalty, view_of(y), x.view());
    ASSERT_TRUE(fresh.solve(view_of(h), view_of(start)));
    ASSERT_TRUE(kept.solve(view_of(h), view_of(start)));
    // Exact equality: keeping derivatives from the last solve must not change a single bit of the
    // answer.
    EXPECT_EQ(to_vector(kept.weights()), to_vector(fresh.weights())) << "scale " << scale;
    EXPECT_EQ(to_vector(kept.loss_derivative2()), to_vector(fresh.loss_derivative2()));
    std::vector<double> kept_leverages(static_cast<std::size_t>(n));
    std::vector<double> fresh_leverages(static_cast<std::size_t>(n));
    kept.hessian_operator().leverages(view_of(kept_leverages));
    fresh.hessian_operator().leverages(view_of(fresh_leverages));
    EXPECT_EQ(kept_leverages, fresh_leverages);
    // The next problem starts from this solution, so the repeated 0.5 problem starts at its own
    // optimum.
    start = to_vector(kept.weights());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Components, GeneralSolver,
    ::testing::Values(
        general_case{"LogisticRidge", loss_link_kind::logistic_log_likelihood, penalty_kind::ridge},
        general_case{"LogisticLasso", loss_link_kind::logistic_log_likelihood, penalty_kind::lasso},
        general_case{"LogisticElastic", loss_link_kind::logistic_log_likelihood,
                     penalty_kind::elastic},
        general_case{"LogisticBridge", loss_link_kind::logistic_log_likelihood,
                     penalty_kind::bridge},
        general_case{"SquaredLasso", loss_link_kind::l2, penalty_kind::lasso},
        general_case{"SigmoidRidge", loss_link_kind::sigmoid, penalty_kind::ridge}),
    [](const ::testing::TestParamInfo<general_case>& info) {
      return std::string(info.param.name);
    });

// With squared error and ridge the trust-region route must agree with the closed form to 1e-8.
TEST(GeneralSolverOnRidge, AgreesWithTheClosedForm) {
  const index_t n = 9, p = 4;
  const dense_matrix x = random_matrix(n, p, 371);
  const std::vector<double> y = random_vector(n, 372);
  const auto link = make_link(loss_link_kind::l2);
  const auto penalty = make_penalty(penalty_kind::ridge, one_group(p));
  const std::vector<double> h = {0.7};
  const std::vector<double> w0(static_cast<std::size_t>(p), 0.0);
  subobjective_general_solver general(tight_optimizer(), link, penalty, view_of(y), x.view());
  subobjective_special1_solver closed(link, penalty, view_of(y), x.view());
  ASSERT_TRUE(general.solve(view_of(h), view_of(w0)));
  ASSERT_TRUE(closed.solve(view_of(h), view_of(w0)));
  for (index_t j = 0; j < p; ++j) EXPECT_NEAR(general.weights()[j], closed.weights()[j], 1e-8);
}

// A stand-in weight optimizer whose run ends as a test scripts it.
class scripted_optimizer final : public trust_region_optimizer {
 public:
  // Evaluated last, after the derivatives at the returned point: how a run
  // that ends on a rejected trial point leaves the objective.
  std::vector<double> trial_point;
  std::vector<double> returned_point;
  bool pretend_identity_hessian = false;  // report H = I whatever the objective says
  std::function<void()> raise;            // throws an optimizer_error when set

  optimization_result do_optimize(const trust_region_optimizer&, second_order_objective& f,
                                  n_array_view<const double, 1>) const override {
    // The error is thrown before any evaluation, so the solver sees a run that produced nothing.
    if (raise) raise();
    const index_t p = static_cast<index_t>(returned_point.size());
    optimization_result result;
    // The run is always reported as short of tolerance; the solver must still accept its point
    // when the derivatives there are defined.
    result.within_tolerance = false;
    result.x = n_array<double, 1>(view_of(returned_point));
    result.gradient = n_array<double, 1>(p);
    result.hessian = n_array<double, 2, symmetric_structure>(p, p);
    // The value and then the derivatives are computed at the returned point; defined is false if
    // either evaluation fails.
    const bool defined = f.compute_value(view_of(returned_point), result.value) &&
                         f.compute_gradient_and_hessian(view_of(returned_point), result.gradient,
                                                        result.hessian);
    // For a faked or undefined Hessian, the lower triangle (r >= c) of the symmetric storage is
    // filled with the identity.
    if (pretend_identity_hessian || !defined)
      for (index_t c = 0; c < p; ++c)
        for (index_t r = c; r < p; ++r) result.hessian(r, c) = r == c ? 1.0 : 0.0;
    double ignored = 0.0;
    // Evaluating the trial point last leaves the objective's latest evaluation away from result.x,
    // which the run-end tests use to check that the solver's views still describe result.x.
    if (!trial_point.empty()) f.compute_value(view_of(trial_point), ignored);
    return result;
  }
  bool iterate(const trust_region_optimizer&, second_order_objective&,
               trust_region_state&) const override {
    return false;
  }
  const trust_region_step_searcher& step_searcher() const override {
    return real_->step_searcher();
  }

 private:
  std::unique_ptr<trust_region_optimizer> real_ = make_trust_region_optimizer();
};

struct scripted_problem {
  dense_matrix x = random_matrix(10, 3, 381);
  std::vector<double> y = random_labels(10, 382);
  std::shared_ptr<const linear_loss_link> link = make_link(loss_link_kind::logistic_log_likelihood);
  std::shared_ptr<const regularizer> penalty = make_penalty(penalty_kind::ridge, one_group(3));
  std::vector<double> h = {0.6};
  std::vector<double> w0 = std::vector<double>(3, 0.0);
  // Held by shared pointer so a test can script the optimizer after the solver has been built
  // around it.
  std::shared_ptr<scripted_optimizer> optimizer = std::make_shared<scripted_optimizer>();
  // Declared last because members are initialised in declaration order, so x, y, link, penalty and
  // optimizer exist before the solver is built.
  subobjective_general_solver solver{optimizer, link, penalty, view_of(y), x.view()};
};

TEST(GeneralSolverRunEnd, UnconvergedRunWithDefiniteHessianDescribesTheReturnedPoint) {
  scripted_problem problem;
  problem.optimizer->returned_point = {0.3, -0.2, 0.5};  // not the optimum
  problem.optimizer->trial_point = {2.0, 1.0, -3.0};
  ASSERT_TRUE(problem.solver.solve(view_of(problem.h), view_of(problem.w0)));
  // Exact equality: an unconverged run's point is taken as it stands, not refined further.
  EXPECT_EQ(to_vector(problem.solver.weights()), problem.optimizer->returned_point);
  // u, l', l'' and H^-1 belong to the returned point, not to the last trial.
  expect_describes_its_weights(problem.solver, *problem.link, *problem.penalty, problem.x,
                               problem.y, problem.h);
}

TEST(GeneralSolverRunEnd, UndefinedDerivativesAtTheReturnedPointFail) {
  scripted_problem problem;
  // r' = 2 h^2 w overflows; the reported Hessian is a harmless identity.
  problem.optimizer->returned_point = {1e308, 0.0, 0.0};
  problem.optimizer->pretend_identity_hessian = true;
  // Even with a finite Hessian reported, the overflowing penalty derivative at the returned point
  // must make solve fail.
  EXPECT_FALSE(problem.solver.solve(view_of(problem.h), view_of(problem.w0)));
}

TEST(GeneralSolverRunEnd, OptimizerErrorsFailAndKeepThePreviousSolution) {
  scripted_problem problem;
  problem.optimizer->returned_point = {0.3, -0.2, 0.5};
  ASSERT_TRUE(problem.solver.solve(view_of(problem.h), view_of(problem.w0)));
  const std::vector<double> previous = to_vector(problem.solver.weights());
  // Each optimizer error subtype, and then the base type, is thrown in turn.
  const std::vector<std::function<void()>> errors = {
      [] { throw optimizer_undefined_error(); },
      [] { throw optimizer_line_search_error(); },
      [] { throw optimizer_degenerate_error(); },
      [] { throw optimizer_trust_region_collapse_error(); },
      [] { throw optimizer_subproblem_error(); },
      [] { throw optimizer_error(); }};
  for (const auto& raise : errors) {
    problem.optimizer->raise = raise;
    EXPECT_FALSE(problem.solver.solve(view_of(problem.h), view_of(problem.w0)));
    // A failed solve must leave the weights from the last successful solve untouched.
    EXPECT_EQ(to_vector(problem.solver.weights()), previous);
  }
}

TEST(GeneralSolverRunEnd, UndefinedStartFails) {
  const dense_matrix x = random_matrix(8, 3, 391);
  const std::vector<double> y = random_labels(8, 392);
  subobjective_general_solver solver(make_trust_region_optimizer(),
                                     make_link(loss_link_kind::logistic_log_likelihood),
                                     make_penalty(penalty_kind::lasso, one_group(3)), view_of(y),
                                     x.view());
  const std::vector<double> h = {1.0};
  const std::vector<double> undefined_start = {0.0, not_a_number, 0.0};
  // A NaN in the start makes the objective undefined there, so the solve fails; the zero start
  // below then succeeds with the same solver.
  EXPECT_FALSE(solver.solve(view_of(h), view_of(undefined_start)));
  const std::vector<double> start(3, 0.0);
  EXPECT_TRUE(solver.solve(view_of(h), view_of(start)));
}

}  // namespace
}  // namespace norla::model::linear_linked_detail
