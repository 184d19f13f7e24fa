#include "optimization/newton_optimizer.h"

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "trust_region_test_objectives.h"

namespace norla {
namespace {

using point = n_array_view<const double, 1>;
using vector_out = n_array_view<double, 1>;

// A Newton objective from callables, recording where values were asked for.
class callable_newton_objective : public newton_objective {
 public:
  std::function<bool(point, double&)> value;
  std::function<bool(point, vector_out, vector_out)> gradient_and_step;
  std::vector<std::vector<double>> value_points;
  int step_calls = 0;

  bool compute_value(point x, double& v) override {
    value_points.emplace_back(x.begin(), x.end());
    return value(x, v);
  }
  bool compute_gradient_and_newton_step(point x, vector_out g, vector_out d) override {
    ++step_calls;
    return gradient_and_step(x, g, d);
  }
};

// ||x - c||^2 / 2, whose Newton step is c - x.
callable_newton_objective distance_to(std::vector<double> c) {
  callable_newton_objective f;
  f.value = [c](point x, double& v) {
    v = 0;
    for (std::size_t i = 0; i < c.size(); ++i) v += 0.5 * (x[i] - c[i]) * (x[i] - c[i]);
    return true;
  };
  f.gradient_and_step = [c](point x, vector_out g, vector_out d) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      g[i] = x[i] - c[i];
      d[i] = c[i] - x[i];
    }
    return true;
  };
  return f;
}

newton_optimization_result run(callable_newton_objective& f, std::vector<double> x0,
                               double tolerance = 1e-10) {
  return newton_optimizer(tolerance, tolerance)
      .optimize(f, {x0.data(), static_cast<index_t>(x0.size())});
}

TEST(NewtonOptimizerTest, ExactNewtonStepConvergesInOneFullStep) {
  auto f = distance_to({1, -2, 3});
  const auto r = run(f, {0, 0, 0});
  EXPECT_TRUE(r.within_tolerance);
  EXPECT_EQ(r.x[0], 1);
  EXPECT_EQ(r.x[1], -2);
  EXPECT_EQ(r.x[2], 3);
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.gradient[1], 0);
  // x0; x0 + d with t = 1, already the minimum; then the null step that
  // shows the value has stopped changing.
  ASSERT_EQ(f.value_points.size(), 3u);
  EXPECT_EQ(f.value_points[1], (std::vector<double>{1, -2, 3}));
  EXPECT_EQ(f.step_calls, 3);
}

TEST(NewtonOptimizerTest, UphillDirectionIsALineSearchError) {
  auto f = distance_to({0});
  f.gradient_and_step = [](point x, vector_out g, vector_out d) {
    g[0] = x[0];
    d[0] = x[0];  // points away from the minimum
    return true;
  };
  EXPECT_THROW(run(f, {1}), optimizer_line_search_error);
  // t = 1, 1/2, ... down to 2^-52, after the value at x0.
  EXPECT_EQ(f.value_points.size(), 1u + 53u);
}

TEST(NewtonOptimizerTest, UndefinedStartIsAnUndefinedError) {
  auto f = distance_to({1});
  f.value = [](point, double&) { return false; };
  EXPECT_THROW(run(f, {0}), optimizer_undefined_error);
  EXPECT_EQ(f.step_calls, 0);

  auto g = distance_to({1});
  g.gradient_and_step = [](point, vector_out, vector_out) { return false; };
  EXPECT_THROW(run(g, {0}), optimizer_undefined_error);
  EXPECT_EQ(g.value_points.size(), 1u);
}

TEST(NewtonOptimizerTest, MissingStepAtAcceptedPointRetriesHalfAsFar) {
  auto f = distance_to({4});
  auto inner = f.gradient_and_step;
  f.gradient_and_step = [&](point x, vector_out g, vector_out d) {
    return x[0] != 4 && inner(x, g, d);  // undefined at the minimum itself
  };
  const auto r = run(f, {0}, 1e-6);
  ASSERT_GE(f.value_points.size(), 3u);
  EXPECT_EQ(f.value_points[1][0], 4);  // full step, accepted, no Newton step there
  EXPECT_EQ(f.value_points[2][0], 2);  // from 0 again with half the direction
  EXPECT_TRUE(r.within_tolerance);
  EXPECT_NEAR(r.x[0], 4, 1e-3);
}

// The Newton step of (x - 4)^2 / 2 is undefined beyond x = 3. Halved steps
// bring the run to 3, where the full step leads out again and the halved ones
// shrink until they no longer move x: the state at 3 then repeats itself, so
// the run must fail rather than cycle.
TEST(NewtonOptimizerTest, StepThatCannotMoveTheRunIsALineSearchError) {
  auto f = distance_to({4});
  auto inner = f.gradient_and_step;
  f.gradient_and_step = [&](point x, vector_out g, vector_out d) {
    if (f.step_calls > 100000) throw std::runtime_error("the run cycles");
    return x[0] <= 3 && inner(x, g, d);
  };
  EXPECT_THROW(run(f, {0}, 1e-6), optimizer_line_search_error);
  EXPECT_EQ(f.value_points.back()[0], 3);
}

// Sum of log(1 + exp(-y_i x_i.w)) + alpha ||w||^2 / 2 over seeded data.
struct logistic_problem {
  index_t samples = 80;
  index_t features = 4;
  double alpha = 0.5;
  std::vector<double> x;  // samples x features, column-major
  std::vector<double> y;  // +-1

  logistic_problem() {
    std::mt19937 engine(2024);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0, 1);
    const std::vector<double> truth = {1.5, -2.0, 0.5, 0.0};
    x.resize(samples * features);
    y.resize(samples);
    for (auto& e : x) e = normal(engine);
    for (index_t i = 0; i < samples; ++i) {
      double m = 0;
      for (index_t j = 0; j < features; ++j) m += x[i + j * samples] * truth[j];
      y[i] = uniform(engine) < 1 / (1 + std::exp(-m)) ? 1.0 : -1.0;
    }
  }

  double margin(point w, index_t i) const {
    double m = 0;
    for (index_t j = 0; j < features; ++j) m += x[i + j * samples] * w[j];
    return y[i] * m;
  }
  double value(point w) const {
    double v = 0;
    for (index_t i = 0; i < samples; ++i) {
      const double m = margin(w, i);
      v += m > 0 ? std::log1p(std::exp(-m)) : -m + std::log1p(std::exp(m));
    }
    for (index_t j = 0; j < features; ++j) v += 0.5 * alpha * w[j] * w[j];
    return v;
  }
  void gradient(point w, vector_out g) const {
    for (index_t j = 0; j < features; ++j) g[j] = alpha * w[j];
    for (index_t i = 0; i < samples; ++i) {
      const double s = 1 / (1 + std::exp(margin(w, i)));  // sigma(-m)
      for (index_t j = 0; j < features; ++j) g[j] -= y[i] * s * x[i + j * samples];
    }
  }
  std::vector<double> hessian(point w) const {
    std::vector<double> h(features * features, 0.0);
    for (index_t j = 0; j < features; ++j) h[j + j * features] = alpha;
    for (index_t i = 0; i < samples; ++i) {
      const double s = 1 / (1 + std::exp(margin(w, i)));
      for (index_t j = 0; j < features; ++j)
        for (index_t k = 0; k < features; ++k)
          h[j + k * features] += s * (1 - s) * x[i + j * samples] * x[i + k * samples];
    }
    return h;
  }
};

TEST(NewtonOptimizerTest, SolvesRegularizedLogisticRegression) {
  const logistic_problem problem;
  const index_t p = problem.features;
  callable_newton_objective f;
  f.value = [&](point w, double& v) {
    v = problem.value(w);
    return true;
  };
  f.gradient_and_step = [&](point w, vector_out g, vector_out d) {
    problem.gradient(w, g);
    const auto step = testing::solve_linear_system(problem.hessian(w),
                                                   std::vector<double>(g.begin(), g.end()));
    for (index_t j = 0; j < p; ++j) d[j] = -step[j];
    return true;
  };
  const auto r = run(f, std::vector<double>(p, 0.0), 1e-12);
  ASSERT_TRUE(r.within_tolerance);

  // Independent solve: gradient descent with step 1/L, L >= ||Hessian||.
  double lipschitz = problem.alpha;
  for (double e : problem.x) lipschitz += 0.25 * e * e;
  std::vector<double> w(p, 0.0), g(p);
  for (int it = 0; it < 200000; ++it) {
    problem.gradient({w.data(), p}, {g.data(), p});
    double g_norm = 0;
    for (double e : g) g_norm = std::max(g_norm, std::abs(e));
    if (g_norm < 1e-13) break;
    for (index_t j = 0; j < p; ++j) w[j] -= g[j] / lipschitz;
  }
  for (index_t j = 0; j < p; ++j) EXPECT_NEAR(r.x[j], w[j], 1e-9) << j;
  EXPECT_NEAR(r.value, problem.value({w.data(), p}), 1e-12);
  for (index_t j = 0; j < p; ++j) EXPECT_LE(std::abs(r.gradient[j]), 1e-12);
}

TEST(NewtonOptimizerTest, EmptyProblemConverges) {
  auto f = distance_to({});
  const auto r = run(f, {});
  EXPECT_TRUE(r.within_tolerance);
  EXPECT_EQ(r.x.size(), 0);
  EXPECT_EQ(r.value, 0);
}

}  // namespace
}  // namespace norla
