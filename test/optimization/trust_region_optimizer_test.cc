#include "optimization/trust_region_optimizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optimization/optimizer_error.h"
#include "optimization/trust_region_optimizer_impl.h"
#include "trust_region_test_objectives.h"

namespace norla {
namespace {

using testing::callable_objective;
using testing::gradient_out;
using testing::hessian_out;
using testing::point;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

trust_region_optimizer_options tight_options() {
  trust_region_optimizer_options options;
  options.value_tolerance = 1e-14;
  options.gradient_tolerance = 1e-10;
  return options;
}

optimization_result run(const trust_region_optimizer_options& options, callable_objective& f,
                        std::vector<double> x0) {
  return make_trust_region_optimizer(options)->optimize(
      f, n_array_view<const double, 1>(x0.data(), static_cast<index_t>(x0.size())));
}

// Checks that the result's gradient and Hessian are those of its own x.
void expect_consistent(callable_objective& f, const optimization_result& r) {
  const index_t n = r.x.size();
  std::vector<double> g(n), h(n * n);
  double value = 0;
  ASSERT_TRUE(f.value(r.x, value));
  ASSERT_TRUE(f.gradient(r.x, {g.data(), n}));
  ASSERT_TRUE(f.hessian(r.x, {h.data(), n, n}));
  EXPECT_EQ(r.value, value);
  for (index_t i = 0; i < n; ++i) {
    EXPECT_EQ(r.gradient[i], g[i]) << i;
    for (index_t j = 0; j <= i; ++j) EXPECT_EQ(r.hessian(i, j), h[i + j * n]) << i << ", " << j;
  }
}

class rosenbrock_test : public ::testing::TestWithParam<bool> {};

TEST_P(rosenbrock_test, ConvergesToTheMinimum) {
  auto options = tight_options();
  options.diagonal_scaling = GetParam();
  auto f = testing::rosenbrock();
  const auto r = run(options, f, {-1.2, 1});
  EXPECT_TRUE(r.within_tolerance);
  EXPECT_TRUE(r.hessian_positive_definite);
  EXPECT_NEAR(r.x[0], 1, 1e-6);
  EXPECT_NEAR(r.x[1], 1, 1e-6);
  EXPECT_LT(r.relative_value_change, options.value_tolerance);
  EXPECT_LT(r.max_scaled_gradient, options.gradient_tolerance);
  expect_consistent(f, r);
  // Fitted models keep a copy of the result.
  const optimization_result copy = r;
  EXPECT_EQ(copy.x[1], r.x[1]);
  EXPECT_EQ(copy.gradient[0], r.gradient[0]);
  EXPECT_EQ(copy.hessian(1, 0), r.hessian(1, 0));
}

INSTANTIATE_TEST_SUITE_P(Scaling, rosenbrock_test, ::testing::Bool());

TEST(TrustRegionOptimizerTest, QuadraticConvergesToTheLinearSolution) {
  const std::size_t n = 6;
  std::mt19937 engine(42);
  std::normal_distribution<double> normal;
  std::vector<double> m(n * n), a(n * n, 0.0), b(n);
  for (auto& e : m) e = normal(engine);
  for (auto& e : b) e = 10 * normal(engine);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) a[i + j * n] += m[k + i * n] * m[k + j * n];
      if (i == j) a[i + j * n] += 0.5;
    }
  auto f = testing::quadratic(a, b);
  const auto r = run(tight_options(), f, std::vector<double>(n, 1.0));
  const auto expected = testing::solve_linear_system(a, b);
  EXPECT_TRUE(r.within_tolerance);
  EXPECT_TRUE(r.hessian_positive_definite);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(r.x[i], expected[i], 1e-8 * (1 + std::abs(expected[i])));
}

// From the saddle at the origin the gradient is zero and the scaled Hessian
// has -1 as its most negative diagonal entry and as its 1-norm: the
// subproblem's bracket is a single singular point.
TEST(TrustRegionOptimizerTest, LeavesASaddleWithZeroGradient) {
  for (const auto& curvatures : {std::vector<double>{}, std::vector<double>{1.0}}) {
    for (const auto& options : {trust_region_optimizer_options{}, tight_options()}) {
      auto f = testing::double_well(curvatures);
      const auto r = run(options, f, std::vector<double>(1 + curvatures.size(), 0.0));
      EXPECT_TRUE(r.within_tolerance);
      EXPECT_NEAR(std::abs(r.x[0]), 1 / std::sqrt(2.0),
                  options.value_tolerance < 1e-6 ? 1e-8 : 1e-3);
      EXPECT_NEAR(r.value, -0.25, 1e-6);
      expect_consistent(f, r);
    }
  }
}

// A group without variables gives a variable with zero gradient, Hessian row
// and column: the Hessian is singular, but the run converges on the others.
TEST(TrustRegionOptimizerTest, VariableTheObjectiveIgnoresDoesNotStopTheRun) {
  auto f = testing::quadratic({0, 0, 0, 2}, {0, 2});
  const auto r = run({}, f, {0.1, 0.1});
  EXPECT_TRUE(r.within_tolerance);
  EXPECT_TRUE(r.hessian_positive_definite);
  EXPECT_NEAR(r.x[1], 1, 1e-4);
  EXPECT_TRUE(std::isfinite(r.x[0]));
  expect_consistent(f, r);
}

TEST(TrustRegionOptimizerTest, EmptyProblemIsConvergedAtOnce) {
  callable_objective f;
  f.value = [](point, double& v) {
    v = 3;
    return true;
  };
  f.gradient = [](point, gradient_out) { return true; };
  f.hessian = [](point, hessian_out) { return true; };
  const auto r = run({}, f, {});
  EXPECT_TRUE(r.within_tolerance);
  EXPECT_TRUE(r.hessian_positive_definite);
  EXPECT_TRUE(std::isnan(r.relative_value_change));
  EXPECT_TRUE(std::isnan(r.max_scaled_gradient));
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(r.x.size(), 0);
  EXPECT_EQ(f.value_calls, 1);
}

TEST(TrustRegionOptimizerTest, UndefinedStartPointReachesTheCaller) {
  for (int undefined : {0, 1, 2}) {
    auto f = testing::rosenbrock();
    if (undefined == 0) f.value = [](point, double&) { return false; };
    if (undefined == 1) f.gradient = [](point, gradient_out) { return false; };
    if (undefined == 2) f.hessian = [](point, hessian_out) { return false; };
    EXPECT_THROW(run({}, f, {0.5, 0.5}), optimizer_undefined_error) << undefined;
  }
}

TEST(TrustRegionOptimizerTest, ZeroGradientAndDiagonalIsDegenerate) {
  callable_objective f;
  f.value = [](point, double& v) {
    v = 2;
    return true;
  };
  f.gradient = [](point, gradient_out g) {
    g[0] = g[1] = 0;
    return true;
  };
  f.hessian = [](point, hessian_out h) {
    h(0, 0) = h(1, 1) = 0;
    h(1, 0) = 1;
    return true;
  };
  const auto r = run({}, f, {1, 2});
  EXPECT_FALSE(r.within_tolerance);
  // No diagonal entry reaches epsilon, so the definiteness test has nothing
  // to check and passes.
  EXPECT_TRUE(r.hessian_positive_definite);
  EXPECT_EQ(r.x[0], 1);
  EXPECT_EQ(r.x[1], 2);
  EXPECT_EQ(r.value, 2);
  EXPECT_TRUE(std::isnan(r.relative_value_change));
}

TEST(TrustRegionOptimizerTest, ZeroGradientToleranceFollowsTheValueTolerance) {
  trust_region_optimizer_options options;
  options.value_tolerance = 1e-6;
  options.gradient_tolerance = 0;
  const trust_region_optimizer_impl optimizer(options);
  EXPECT_NEAR(optimizer.options().gradient_tolerance, 1e-2, 1e-15);
}

TEST(TrustRegionOptimizerTest, NegligibleHessianDiagonalNeverConverges) {
  // The minimum is found, but a curvature below epsilon fails the test.
  // The gradient 2e-17 (x - 1) is not negligible at the start, -1e6.
  auto f = testing::quadratic({2e-17}, {2e-17});
  const auto r = run({}, f, {-1e6});
  EXPECT_FALSE(r.within_tolerance);
  EXPECT_NEAR(r.x[0], 1, 1e-6);
  EXPECT_LT(r.max_scaled_gradient, 1e-3);
}

// An objective whose derivatives at points beyond x_0 > 1 are undefined, and
// which scribbles over its outputs before saying so.
callable_objective undefined_beyond_one(bool gradient) {
  auto f = testing::quadratic({2, 0.5, 0.5, 1}, {6, 1});
  auto inner_gradient = f.gradient;
  auto inner_hessian = f.hessian;
  f.gradient = [=](point x, gradient_out g) {
    if (gradient && x[0] > 1) {
      g[0] = g[1] = nan;
      return false;
    }
    return inner_gradient(x, g);
  };
  f.hessian = [=](point x, hessian_out h) {
    if (!gradient && x[0] > 1) {
      h(0, 0) = h(1, 0) = h(1, 1) = nan;
      return false;
    }
    return inner_hessian(x, h);
  };
  return f;
}

TEST(TrustRegionOptimizerTest, UndefinedDerivativesAtAnAcceptedPointEndTheRun) {
  for (bool gradient : {true, false}) {
    auto f = undefined_beyond_one(gradient);
    const auto r = run({}, f, {0, 0});
    EXPECT_FALSE(r.within_tolerance);
    EXPECT_LE(r.x[0], 1);
    // The result describes its own point, not the rejected one.
    expect_consistent(f, r);
    EXPECT_TRUE(r.hessian_positive_definite);
  }
}

TEST(TrustRegionOptimizerTest, CollapseEndsTheRunAtTheLastPoint) {
  auto f = testing::rosenbrock();
  f.value = [](point x, double& v) {
    v = 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2);
    return x[0] == -1.2 && x[1] == 1;  // defined only at the start
  };
  const auto r = run({}, f, {-1.2, 1});
  EXPECT_FALSE(r.within_tolerance);
  EXPECT_EQ(r.x[0], -1.2);
  EXPECT_EQ(r.x[1], 1);
  EXPECT_EQ(r.relative_value_change, 0);
  EXPECT_TRUE(r.hessian_positive_definite);  // Rosenbrock's Hessian at the start
  expect_consistent(f, r);
}

TEST(TrustRegionOptimizerTest, NaNValueEndsTheRun) {
  // A value reported as defined but NaN makes every prediction relative to
  // it NaN; the search must collapse, not shrink forever.
  auto f = testing::rosenbrock();
  f.value = [](point, double& v) {
    v = nan;
    return true;
  };
  const auto r = run({}, f, {-1.2, 1});
  EXPECT_FALSE(r.within_tolerance);
  EXPECT_EQ(r.x[0], -1.2);
}

struct definiteness_case {
  double h00, h11, h10;
  bool expected;
};

// A run that ends at its start point (the value is defined nowhere else)
// reports the positive-definiteness test of the start point's Hessian, which
// leaves out the rows and columns whose diagonal is below epsilon.
TEST(TrustRegionOptimizerTest, PositiveDefinitenessOfTheFinalHessian) {
  constexpr double eps = 2.220446049250313e-16;
  const std::vector<definiteness_case> cases = {
      {2, 2, 1, true},
      {1, 1, 2, false},        // indefinite
      {-1, 1, 0, false},       // a negative diagonal entry is kept
      {nan, 1, 0, false},      // a NaN diagonal entry is kept, and fails
      {1, nan, 0, false},
      {1, 1, nan, false},      // NaN coupling of kept rows
      {eps / 2, 1, 5, true},   // the negligible row goes, coupling and all
      {eps, 1, 1, false},      // a diagonal entry of exactly epsilon stays
      {0, 0, 1, true},         // nothing kept: nothing to fail
  };
  for (const auto& c : cases) {
    callable_objective f;
    f.value = [](point x, double& v) {
      v = 1;
      return x[0] == 0.5 && x[1] == 0.5;
    };
    f.gradient = [](point, gradient_out g) {
      g[0] = g[1] = 1;
      return true;
    };
    f.hessian = [c](point, hessian_out h) {
      h(0, 0) = c.h00;
      h(1, 1) = c.h11;
      h(1, 0) = c.h10;
      return true;
    };
    const auto r = run({}, f, {0.5, 0.5});
    EXPECT_FALSE(r.within_tolerance) << c.h00 << " " << c.h11 << " " << c.h10;
    EXPECT_EQ(r.hessian_positive_definite, c.expected) << c.h00 << " " << c.h11 << " " << c.h10;
  }
}

TEST(TrustRegionOptimizerTest, SubproblemErrorEndsTheRun) {
  auto f = testing::rosenbrock();
  f.hessian = [](point, hessian_out h) {
    h(0, 0) = h(1, 1) = 1;
    h(1, 0) = nan;
    return true;
  };
  const auto r = run({}, f, {-1.2, 1});
  EXPECT_FALSE(r.within_tolerance);
  EXPECT_FALSE(r.hessian_positive_definite);
  EXPECT_EQ(r.x[0], -1.2);
}

// A solver that returns a NaN prediction, or a NaN step.
class nan_solver : public subproblem_solver {
 public:
  explicit nan_solver(bool nan_step) : nan_step_(nan_step) {}
  double solve(subproblem_bounds&, n_array_view<const double, 1>, double&, double,
               n_array_view<const double, 2, symmetric_structure>,
               n_array_view<double, 1> step) const override {
    ++calls;
    for (double& e : step) e = nan_step_ ? nan : 0.1;
    return nan_step_ ? -1.0 : nan;
  }
  double resolve(subproblem_bounds& b, n_array_view<const double, 1> g, double& lambda, double d,
                 n_array_view<const double, 2, symmetric_structure> h,
                 n_array_view<double, 1> step) const override {
    return solve(b, g, lambda, d, h, step);
  }
  mutable int calls = 0;

 private:
  bool nan_step_;
};

class nan_searcher : public trust_region_step_searcher_impl {
 public:
  nan_searcher(const trust_region_optimizer_options& options, bool nan_step)
      : trust_region_step_searcher_impl(options), solver(nan_step) {}
  const norla::subproblem_solver& subproblem_solver() const override { return solver; }
  nan_solver solver;
};

class nan_driver : public trust_region_optimizer_impl {
 public:
  nan_driver(const trust_region_optimizer_options& options, bool nan_step)
      : trust_region_optimizer_impl(options), searcher(options, nan_step) {}
  const trust_region_step_searcher& step_searcher() const override { return searcher; }
  nan_searcher searcher;
};

TEST(TrustRegionOptimizerTest, NaNPredictionCollapsesInsteadOfShrinkingForever) {
  for (bool nan_step : {false, true}) {
    const nan_driver driver({}, nan_step);
    auto f = testing::rosenbrock();
    std::vector<double> x0 = {-1.2, 1};
    const auto r = driver.optimize(f, {x0.data(), 2});
    EXPECT_FALSE(r.within_tolerance);
    EXPECT_EQ(driver.searcher.solver.calls, 1);
    EXPECT_EQ(r.x[0], -1.2);
    expect_consistent(f, r);
  }
}

TEST(TrustRegionOptimizerTest, ConvergenceIsSubjectToTheObjectivesVeto) {
  struct vetoing : callable_objective {
    bool veto = false;
    int asked = 0;
    std::vector<double> rebased;
    void rebase(point x) override { rebased.push_back(x[0]); }
    bool accept_convergence(point, point, double,
                            n_array_view<const double, 2, symmetric_structure>) override {
      ++asked;
      return !veto;
    }
  };
  for (bool veto : {false, true}) {
    vetoing f;
    static_cast<callable_objective&>(f) = testing::quadratic({2}, {2});
    f.veto = veto;
    const auto r = run({}, f, {3});
    // Vetoed at the minimum, the next search finds no better point and the
    // run ends there unconverged.
    EXPECT_EQ(r.within_tolerance, !veto);
    EXPECT_GE(f.asked, 1);
    ASSERT_FALSE(f.rebased.empty());
    EXPECT_EQ(f.rebased.front(), 3);
    EXPECT_NEAR(r.x[0], 1, 1e-12);
  }
}

// Remembers which optimizer error ended the run.
class error_recording_driver : public trust_region_optimizer_impl {
 public:
  using trust_region_optimizer_impl::trust_region_optimizer_impl;
  bool iterate(const trust_region_optimizer& driver, second_order_objective& f,
               trust_region_state& state) const override {
    ++iterations;
    try {
      return trust_region_optimizer_impl::iterate(driver, f, state);
    } catch (const optimizer_error& e) {
      error = e.what();
      throw;
    }
  }
  mutable int iterations = 0;
  mutable std::string error;
};

// (x - 1)^2 + (y - 2)^2, whose convergence is always refused. At the minimum
// the gradient is exactly 0, so every step is 0 with predicted change 0 and
// the next iteration would start from the same state as the last.
TEST(TrustRegionOptimizerTest, RefusedConvergenceAtAPointThatCannotMoveEndsTheRun) {
  struct refusing : callable_objective {
    int asked = 0;
    bool accept_convergence(point, point, double,
                            n_array_view<const double, 2, symmetric_structure>) override {
      ++asked;
      return false;
    }
  };
  for (const std::vector<double>& x0 : {std::vector<double>{1, 2}, std::vector<double>{3, 5}}) {
    refusing f;
    f.value = [](point x, double& v) {
      v = (x[0] - 1) * (x[0] - 1) + (x[1] - 2) * (x[1] - 2);
      return true;
    };
    f.gradient = [](point x, gradient_out g) {
      g[0] = 2 * (x[0] - 1);
      g[1] = 2 * (x[1] - 2);
      return true;
    };
    f.hessian = [](point, hessian_out h) {
      h(0, 0) = h(1, 1) = 2;
      h(1, 0) = 0;
      return true;
    };
    const error_recording_driver driver(trust_region_optimizer_options{});
    const auto r = driver.optimize(f, {x0.data(), 2});
    EXPECT_FALSE(r.within_tolerance) << x0[0];
    EXPECT_EQ(driver.error, "optimizer_trust_region_collapse_error") << x0[0];
    EXPECT_GE(f.asked, 1) << x0[0];
    EXPECT_LT(driver.iterations, 50) << x0[0];
    EXPECT_TRUE(r.hessian_positive_definite) << x0[0];
    EXPECT_NEAR(r.x[0], 1, 1e-12) << x0[0];
    EXPECT_NEAR(r.x[1], 2, 1e-12) << x0[0];
    expect_consistent(f, r);
  }
}

// Records the radius of the first step search, then ends the run.
class first_radius_searcher : public trust_region_step_searcher_impl {
 public:
  using trust_region_step_searcher_impl::trust_region_step_searcher_impl;
  bool search_step(const trust_region_step_searcher&, second_order_objective&,
                   trust_region_state&, trust_region_trial& trial) const override {
    radius = trial.radius;
    throw optimizer_subproblem_error();
  }
  mutable double radius = nan;
};

class first_radius_driver : public trust_region_optimizer_impl {
 public:
  first_radius_driver()
      : trust_region_optimizer_impl({}), searcher(trust_region_optimizer_options{}) {}
  const trust_region_step_searcher& step_searcher() const override { return searcher; }
  first_radius_searcher searcher;
};

struct initial_radius_case {
  std::vector<double> x0;
  std::vector<double> diagonal;  // of A in x^T A x / 2 - b^T x
  std::vector<double> b;         // the gradient at 0 is -b
  double expected;
};

TEST(TrustRegionOptimizerTest, InitialRadius) {
  const std::vector<initial_radius_case> cases = {
      {{3, 4}, {1, 4}, {3, 4}, 1.25},                   // 0.25 ||x0||
      {{0, 0}, {1, 4}, {3, 4}, std::sqrt(13.0)},         // sqrt(sum g_i^2 / |H_ii|)
      {{0, 0}, {1, -4}, {3, 4}, std::sqrt(13.0)},        // |H_ii|
      {{1e-17, 0}, {1, 4}, {3, 4}, std::sqrt(13.0)},     // ||x0|| below 2^-52 counts as 0
      {{0, 0}, {1e-17, 4}, {5, 4}, 2.0},                 // negligible H_ii left out
      {{0, 0}, {1, 1}, {1e-5, 0}, 0.001},                // at least 0.001
      {{0, 0}, {0, 0}, {1, 0}, 0.001},                   // nothing summed
  };
  for (const auto& c : cases) {
    auto f = testing::quadratic({c.diagonal[0], 0, 0, c.diagonal[1]}, c.b);
    const first_radius_driver driver;
    const auto r = driver.optimize(f, {c.x0.data(), 2});
    EXPECT_FALSE(r.within_tolerance);
    EXPECT_DOUBLE_EQ(driver.searcher.radius, c.expected) << c.x0[0] << " " << c.diagonal[0];
  }
}

// Records the value before and the state after every iteration.
class recording_driver : public trust_region_optimizer_impl {
 public:
  struct record {
    double value_before;
    double value_after;
    double relative_value_change;
    double max_scaled_gradient;
    double expected_max_scaled_gradient;  // from the state's new derivatives
  };
  using trust_region_optimizer_impl::trust_region_optimizer_impl;
  bool iterate(const trust_region_optimizer& driver, second_order_objective& f,
               trust_region_state& state) const override {
    const double before = state.value;
    const bool converged = trust_region_optimizer_impl::iterate(driver, f, state);
    double largest = -1;
    for (index_t i = 0; i < state.gradient.size(); ++i)
      largest = std::max(largest,
                         std::abs(state.gradient[i]) / std::sqrt(std::abs(state.hessian(i, i))));
    records.push_back({before, state.value, state.relative_value_change,
                       state.max_scaled_gradient, largest});
    return converged;
  }
  mutable std::vector<record> records;
};

TEST(TrustRegionOptimizerTest, MeasuresUseTheOldValueAndTheNewDerivatives) {
  const recording_driver driver(tight_options());
  auto f = testing::rosenbrock();
  std::vector<double> x0 = {-1.2, 1};
  const auto r = driver.optimize(f, {x0.data(), 2});
  ASSERT_TRUE(r.within_tolerance);
  ASSERT_GT(driver.records.size(), 5u);
  for (const auto& step : driver.records) {
    EXPECT_DOUBLE_EQ(step.relative_value_change,
                     std::abs(step.value_after - step.value_before) /
                         (std::abs(step.value_before) + 1));
    EXPECT_DOUBLE_EQ(step.max_scaled_gradient, step.expected_max_scaled_gradient);
  }
  EXPECT_EQ(r.relative_value_change, driver.records.back().relative_value_change);
  EXPECT_EQ(r.max_scaled_gradient, driver.records.back().max_scaled_gradient);
}

TEST(TrustRegionOptimizerTest, InterruptionCheckRunsAtTheStartAndBeforeEveryIteration) {
  auto options = tight_options();
  int checks = 0;
  options.interruption_check = [&] { ++checks; };
  const recording_driver driver(options);
  auto f = testing::rosenbrock();
  std::vector<double> x0 = {-1.2, 1};
  const auto r = driver.optimize(f, {x0.data(), 2});
  ASSERT_TRUE(r.within_tolerance);
  ASSERT_GT(driver.records.size(), 5u);
  EXPECT_EQ(checks, static_cast<int>(driver.records.size()) + 1);
}

TEST(TrustRegionOptimizerTest, InterruptionEndsTheRunWithTheChecksException) {
  // Neither a std::exception nor an optimizer_error: nothing on the way may
  // catch it or turn it into a result.
  struct interrupted {
    int at;
  };
  for (const int stop_at : {1, 2, 3, 7}) {
    auto options = tight_options();
    int checks = 0;
    options.interruption_check = [&] {
      if (++checks == stop_at) throw interrupted{stop_at};
    };
    const recording_driver driver(options);
    int evaluations = 0;
    auto f = testing::rosenbrock();
    f.value = [&evaluations, value = f.value](point x, double& v) {
      ++evaluations;
      return value(x, v);
    };
    std::vector<double> x0 = {-1.2, 1};
    try {
      driver.optimize(f, {x0.data(), 2});
      ADD_FAILURE() << "the run ended without the interruption, stop_at " << stop_at;
    } catch (const interrupted& caught) {
      EXPECT_EQ(caught.at, stop_at);
    }
    // The first check comes before the start point is evaluated.
    EXPECT_EQ(evaluations == 0, stop_at == 1);
    EXPECT_EQ(driver.records.size(), static_cast<std::size_t>(std::max(stop_at - 2, 0)));
  }
}

TEST(OptimizerErrorTest, NamesAndHierarchy) {
  const std::vector<std::pair<std::exception_ptr, std::string>> errors = {
      {std::make_exception_ptr(optimizer_error()), "optimizer_error"},
      {std::make_exception_ptr(optimizer_undefined_error()), "optimizer_undefined_error"},
      {std::make_exception_ptr(optimizer_line_search_error()), "optimizer_line_search_error"},
      {std::make_exception_ptr(optimizer_degenerate_error()), "optimizer_degenerate_error"},
      {std::make_exception_ptr(optimizer_trust_region_collapse_error()),
       "optimizer_trust_region_collapse_error"},
      {std::make_exception_ptr(optimizer_subproblem_error()), "optimizer_subproblem_error"},
  };
  for (const auto& [error, name] : errors) {
    try {
      std::rethrow_exception(error);
    } catch (const optimizer_error& e) {
      EXPECT_EQ(std::string(e.what()), name);
      EXPECT_EQ(std::string(static_cast<const std::exception&>(e).what()), name);
    }
  }
  // Virtual bases: an error that is two members at once still has one
  // optimizer_error and one std::exception, so catching either is unambiguous.
  struct both : optimizer_undefined_error, optimizer_subproblem_error {
    const char* what() const noexcept override { return "both"; }
  };
  EXPECT_THROW(throw both(), optimizer_error);
  EXPECT_THROW(throw both(), std::exception);
}

// update_radius and shrink_radius with D = 1, ||p|| = 0.5 and the default
// thresholds 0.25 / 0.75 and factors 0.25 / 2.
struct radius_case {
  double ratio;
  double lambda;
  double expected;
};

TEST(TrustRegionStepSearcherTest, RadiusUpdate) {
  const trust_region_step_searcher_impl searcher({});
  const std::vector<radius_case> cases = {
      {0.9, 1.0, 2.0},     // good boundary step: grow
      {0.9, 0.0, 1.0},     // good interior step: keep
      {0.9, nan, 2.0},     // NaN multiplier counts as a boundary step
      {0.75, 1.0, 1.0},    // exactly the expand threshold: keep
      {0.5, 1.0, 1.0},     // keep
      {0.25, 1.0, 1.0},    // exactly the shrink threshold: keep
      {0.1, 1.0, 0.125},   // shrink from min(||p||, D)
  };
  trust_region_state state;
  for (const auto& c : cases) {
    trust_region_trial trial;
    trial.radius = 1;
    trial.step_norm = 0.5;
    trial.ratio = c.ratio;
    trial.lambda = c.lambda;
    EXPECT_EQ(searcher.update_radius(state, trial), c.expected) << c.ratio << " " << c.lambda;
  }
  trust_region_trial trial;
  trial.radius = 1;
  trial.step_norm = 0.5;
  EXPECT_EQ(searcher.shrink_radius(state, trial), 0.125);
}

// The state of x^2 - 2x at x = 0 (f = 0, g = -2, H = 2, unscaled) and a
// trial with the given radius.
struct one_variable_search {
  explicit one_variable_search(double radius) {
    scaling[0] = 1;
    state.x = n_array<double, 1>(1);
    state.x[0] = 0;
    state.value = 0;
    state.gradient = n_array<double, 1>(1);
    state.gradient[0] = -2;
    state.hessian = n_array<double, 2, symmetric_structure>(1, 1);
    state.hessian(0, 0) = 2;
    state.scaling = scaling;
    state.scaled_gradient = state.gradient.view();
    state.scaled_hessian = state.hessian.view();
    trial.x_trial = x_trial;
    trial.step = step;
    trial.radius = radius;
  }

  n_array<double, 1> scaling{1}, x_trial{1}, step{1};
  trust_region_state state;
  trust_region_trial trial;
};

// A one-variable search on (x - 1)^2 from 0 with radius 0.4; the first trial
// value is undefined.
TEST(TrustRegionStepSearcherTest, UndefinedTrialValueShrinksAndResolves) {
  auto f = testing::quadratic({2}, {2});
  int calls = 0;
  auto inner = f.value;
  f.value = [&](point x, double& v) { return ++calls > 1 && inner(x, v); };

  one_variable_search search(0.4);
  trust_region_trial& trial = search.trial;

  const trust_region_step_searcher_impl searcher({});
  EXPECT_TRUE(searcher.search_step(searcher, f, search.state, trial));
  EXPECT_EQ(trial.tries, 2);
  EXPECT_DOUBLE_EQ(trial.radius, 0.1);  // 0.25 min(||p|| = 0.4, D = 0.4)
  EXPECT_NEAR(trial.x_trial[0], 0.1, 1e-12);
  EXPECT_NEAR(trial.predicted_change, -0.2 + 0.01, 1e-12);
  EXPECT_NEAR(trial.ratio, 1, 1e-12);
  ASSERT_EQ(f.trial_points.size(), 2u);
  EXPECT_NEAR(f.trial_points[0][0], 0.4, 1e-12);
}

TEST(TrustRegionStepSearcherTest, CollapseWhenNoTrialIsDefined) {
  auto f = testing::quadratic({2}, {2});
  f.value = [](point, double&) { return false; };
  one_variable_search search(1);  // f(0) = 0: the collapse test is then absolute
  trust_region_trial& trial = search.trial;
  const trust_region_step_searcher_impl searcher({});
  EXPECT_THROW(searcher.search_step(searcher, f, search.state, trial),
               optimizer_trust_region_collapse_error);
  // Each try shrinks the radius fourfold until |predicted| < 10 eps.
  EXPECT_LT(std::abs(trial.predicted_change), 2.220446049250313e-15);
  EXPECT_GT(trial.tries, 10);
}

}  // namespace
}  // namespace norla
