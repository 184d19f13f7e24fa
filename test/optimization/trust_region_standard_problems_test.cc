// The trust-region optimizer on standard unconstrained test problems (Moré,
// Garbow and Hillstrom 1981): it must still reach each minimum, in no more
// iterations than it needs today, with some room.
#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optimization/trust_region_optimizer_impl.h"
#include "trust_region_test_objectives.h"

namespace norla {
namespace {

using testing::callable_objective;
using testing::gradient_out;
using testing::hessian_out;
using testing::point;

// Counts the iterations of a run.
class counting_driver : public trust_region_optimizer_impl {
 public:
  using trust_region_optimizer_impl::trust_region_optimizer_impl;
  bool iterate(const trust_region_optimizer& driver, second_order_objective& f,
               trust_region_state& state) const override {
    ++iterations;
    return trust_region_optimizer_impl::iterate(driver, f, state);
  }
  mutable int iterations = 0;
};

// f with its gradient and full Hessian (written to both triangles; the
// optimizer reads the lower one).
struct problem {
  std::string name;
  int n;
  std::function<double(const double*)> value;
  std::function<void(const double*, double*)> gradient;
  std::function<void(const double*, double*)> hessian;  // column-major n x n
  std::vector<double> start;
  std::vector<double> minimizer;
  double minimizer_tolerance;  // on max |x_i - x*_i|, relative to max(1, |x*_i|)
  int max_iterations;          // 1.5 times today's count, plus 5
};

callable_objective objective_of(const problem& p) {
  callable_objective f;
  f.value = [p](point x, double& v) {
    v = p.value(x.data());
    return std::isfinite(v);
  };
  f.gradient = [p](point x, gradient_out g) {
    p.gradient(x.data(), g.data());
    return true;
  };
  f.hessian = [p](point x, hessian_out h) {
    p.hessian(x.data(), h.data());
    return true;
  };
  return f;
}

problem rosenbrock() {
  return {"Rosenbrock", 2,
          [](const double* x) {
            return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2);
          },
          [](const double* x, double* g) {
            g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
            g[1] = 200 * (x[1] - x[0] * x[0]);
          },
          [](const double* x, double* h) {
            h[0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
            h[1] = h[2] = -400 * x[0];
            h[3] = 200;
          },
          {-1.2, 1}, {1, 1}, 1e-6, 44};
}

// (x1 + 10 x2)^2 + 5 (x3 - x4)^2 + (x2 - 2 x3)^4 + 10 (x1 - x4)^4: minimum 0
// at the origin, where the Hessian is singular: the quartic directions are
// found only to about the fourth root of the final value.
problem powell_singular() {
  return {"Powell singular", 4,
          [](const double* x) {
            return std::pow(x[0] + 10 * x[1], 2) + 5 * std::pow(x[2] - x[3], 2) +
                   std::pow(x[1] - 2 * x[2], 4) + 10 * std::pow(x[0] - x[3], 4);
          },
          [](const double* x, double* g) {
            const double t1 = x[0] + 10 * x[1], t2 = x[2] - x[3];
            const double t3 = x[1] - 2 * x[2], t4 = x[0] - x[3];
            g[0] = 2 * t1 + 40 * std::pow(t4, 3);
            g[1] = 20 * t1 + 4 * std::pow(t3, 3);
            g[2] = 10 * t2 - 8 * std::pow(t3, 3);
            g[3] = -10 * t2 - 40 * std::pow(t4, 3);
          },
          [](const double* x, double* h) {
            const double t3 = x[1] - 2 * x[2], t4 = x[0] - x[3];
            const double c3 = 12 * t3 * t3, c4 = 120 * t4 * t4;
            // Rank-one terms: 2 a a^T, 10 b b^T, c3 c c^T, c4 d d^T with
            // a = (1, 10, 0, 0), b = (0, 0, 1, -1), c = (0, 1, -2, 0), d = (1, 0, 0, -1).
            const double a[4] = {1, 10, 0, 0}, b[4] = {0, 0, 1, -1};
            const double c[4] = {0, 1, -2, 0}, d[4] = {1, 0, 0, -1};
            for (int j = 0; j < 4; ++j)
              for (int i = 0; i < 4; ++i)
                h[i + 4 * j] = 2 * a[i] * a[j] + 10 * b[i] * b[j] + c3 * c[i] * c[j] +
                               c4 * d[i] * d[j];
          },
          {3, -1, 0, 1}, {0, 0, 0, 0}, 1e-3, 46};
}

// Sum over i = 1, 2, 3 of (c_i - x (1 - y^i))^2, c = (1.5, 2.25, 2.625):
// minimum 0 at (3, 0.5).
problem beale() {
  static constexpr double c[3] = {1.5, 2.25, 2.625};
  return {"Beale", 2,
          [](const double* x) {
            double v = 0;
            for (int i = 1; i <= 3; ++i) v += std::pow(c[i - 1] - x[0] * (1 - std::pow(x[1], i)), 2);
            return v;
          },
          [](const double* x, double* g) {
            g[0] = g[1] = 0;
            for (int i = 1; i <= 3; ++i) {
              const double r = c[i - 1] - x[0] * (1 - std::pow(x[1], i));
              g[0] += 2 * r * -(1 - std::pow(x[1], i));
              g[1] += 2 * r * x[0] * i * std::pow(x[1], i - 1);
            }
          },
          [](const double* x, double* h) {
            h[0] = h[1] = h[2] = h[3] = 0;
            for (int i = 1; i <= 3; ++i) {
              const double r = c[i - 1] - x[0] * (1 - std::pow(x[1], i));
              const double rx = -(1 - std::pow(x[1], i));
              const double ry = x[0] * i * std::pow(x[1], i - 1);
              const double rxy = i * std::pow(x[1], i - 1);
              const double ryy = i > 1 ? x[0] * i * (i - 1) * std::pow(x[1], i - 2) : 0.0;
              h[0] += 2 * rx * rx;
              h[1] += 2 * (rx * ry + r * rxy);
              h[3] += 2 * (ry * ry + r * ryy);
            }
            h[2] = h[1];
          },
          {1, 1}, {3, 0.5}, 1e-6, 26};
}

// 100 (x2 - x1^2)^2 + (1 - x1)^2 + 90 (x4 - x3^2)^2 + (1 - x3)^2
// + 10.1 ((x2 - 1)^2 + (x4 - 1)^2) + 19.8 (x2 - 1)(x4 - 1): minimum 0 at 1.
problem wood() {
  return {"Wood", 4,
          [](const double* x) {
            return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2) +
                   90 * std::pow(x[3] - x[2] * x[2], 2) + std::pow(1 - x[2], 2) +
                   10.1 * (std::pow(x[1] - 1, 2) + std::pow(x[3] - 1, 2)) +
                   19.8 * (x[1] - 1) * (x[3] - 1);
          },
          [](const double* x, double* g) {
            g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
            g[1] = 200 * (x[1] - x[0] * x[0]) + 20.2 * (x[1] - 1) + 19.8 * (x[3] - 1);
            g[2] = -360 * x[2] * (x[3] - x[2] * x[2]) - 2 * (1 - x[2]);
            g[3] = 180 * (x[3] - x[2] * x[2]) + 20.2 * (x[3] - 1) + 19.8 * (x[1] - 1);
          },
          [](const double* x, double* h) {
            std::fill(h, h + 16, 0.0);
            h[0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
            h[1] = h[4] = -400 * x[0];
            h[5] = 220.2;
            h[7] = h[13] = 19.8;
            h[10] = 1080 * x[2] * x[2] - 360 * x[3] + 2;
            h[11] = h[14] = -360 * x[2];
            h[15] = 200.2;
          },
          {-3, -1, -3, -1}, {1, 1, 1, 1}, 1e-6, 76};
}

// 100 ((x3 - 10 t)^2 + (r - 1)^2) + x3^2 with r = |(x1, x2)| and
// 2 pi t = atan(x2 / x1), plus pi when x1 < 0: minimum 0 at (1, 0, 0).
problem helical_valley() {
  constexpr double two_pi = 2 * std::numbers::pi;
  auto theta = [](const double* x) {
    return std::atan(x[1] / x[0]) / two_pi + (x[0] < 0 ? 0.5 : 0.0);
  };
  return {"helical valley", 3,
          [theta](const double* x) {
            const double r = std::hypot(x[0], x[1]);
            return 100 * (std::pow(x[2] - 10 * theta(x), 2) + std::pow(r - 1, 2)) + x[2] * x[2];
          },
          [theta](const double* x, double* g) {
            const double r2 = x[0] * x[0] + x[1] * x[1], r = std::sqrt(r2);
            const double a = x[2] - 10 * theta(x), b = r - 1;
            // grad t = (-x2, x1) / (2 pi r^2), grad r = (x1, x2) / r.
            const double t1 = -x[1] / (two_pi * r2), t2 = x[0] / (two_pi * r2);
            g[0] = 200 * (a * -10 * t1 + b * x[0] / r);
            g[1] = 200 * (a * -10 * t2 + b * x[1] / r);
            g[2] = 200 * a + 2 * x[2];
          },
          [theta](const double* x, double* h) {
            const double r2 = x[0] * x[0] + x[1] * x[1], r = std::sqrt(r2);
            const double a = x[2] - 10 * theta(x), b = r - 1;
            const double ga[3] = {10 * x[1] / (two_pi * r2), -10 * x[0] / (two_pi * r2), 1};
            const double gb[3] = {x[0] / r, x[1] / r, 0};
            // Second derivatives of t and r in (x1, x2).
            const double r4 = r2 * r2;
            const double t11 = x[0] * x[1] / (std::numbers::pi * r4);
            const double t12 = (x[1] * x[1] - x[0] * x[0]) / (two_pi * r4);
            const double r3 = r2 * r;
            const double b11 = x[1] * x[1] / r3, b12 = -x[0] * x[1] / r3, b22 = x[0] * x[0] / r3;
            for (int j = 0; j < 3; ++j)
              for (int i = 0; i < 3; ++i) h[i + 3 * j] = 200 * (ga[i] * ga[j] + gb[i] * gb[j]);
            h[0] += 200 * (a * -10 * t11 + b * b11);
            h[1 + 3 * 0] += 200 * (a * -10 * t12 + b * b12);
            h[0 + 3 * 1] += 200 * (a * -10 * t12 + b * b12);
            h[1 + 3 * 1] += 200 * (a * 10 * t11 + b * b22);
            h[2 + 3 * 2] += 2;
          },
          {-1, 0, 0}, {1, 0, 0}, 1e-6, 37};
}

// (x1 - 1e6)^2 + (x2 - 2e-6)^2 + (x1 x2 - 2)^2: minimum 0 at (1e6, 2e-6).
problem brown_badly_scaled() {
  return {"Brown badly scaled", 2,
          [](const double* x) {
            return std::pow(x[0] - 1e6, 2) + std::pow(x[1] - 2e-6, 2) +
                   std::pow(x[0] * x[1] - 2, 2);
          },
          [](const double* x, double* g) {
            const double r = x[0] * x[1] - 2;
            g[0] = 2 * (x[0] - 1e6) + 2 * r * x[1];
            g[1] = 2 * (x[1] - 2e-6) + 2 * r * x[0];
          },
          [](const double* x, double* h) {
            h[0] = 2 + 2 * x[1] * x[1];
            h[1] = h[2] = 4 * x[0] * x[1] - 4;
            h[3] = 2 + 2 * x[0] * x[0];
          },
          {1, 1}, {1e6, 2e-6}, 1e-6, 44};
}

std::vector<problem> standard_problems() {
  return {rosenbrock(), powell_singular(), beale(), wood(), helical_valley(),
          brown_badly_scaled()};
}

// Central differences of the value against the gradient and of the gradient
// against the Hessian, at the start and at a point off every axis.
TEST(TrustRegionStandardProblems, DerivativesMatchFiniteDifferences) {
  for (const problem& p : standard_problems()) {
    std::vector<double> probe = p.start;
    for (int i = 0; i < p.n; ++i) probe[i] = 0.5 * (p.start[i] + p.minimizer[i]) + 0.1 * (i + 1);
    for (const std::vector<double>& x : {p.start, probe}) {
      std::vector<double> g(p.n), h(p.n * p.n), g_plus(p.n), g_minus(p.n);
      p.gradient(x.data(), g.data());
      p.hessian(x.data(), h.data());
      for (int j = 0; j < p.n; ++j) {
        const double step = 1e-6 * std::max(1.0, std::abs(x[j]));
        std::vector<double> plus = x, minus = x;
        plus[j] += step;
        minus[j] -= step;
        const double dv = (p.value(plus.data()) - p.value(minus.data())) / (2 * step);
        EXPECT_NEAR(dv, g[j], 1e-5 * (1 + std::abs(g[j]))) << p.name << " g" << j;
        p.gradient(plus.data(), g_plus.data());
        p.gradient(minus.data(), g_minus.data());
        for (int i = 0; i < p.n; ++i) {
          const double dg = (g_plus[i] - g_minus[i]) / (2 * step);
          EXPECT_NEAR(dg, h[i + p.n * j], 1e-5 * (1 + std::abs(h[i + p.n * j])))
              << p.name << " H" << i << j;
        }
      }
    }
  }
}

TEST(TrustRegionStandardProblems, ReachTheMinimumWithinTodaysIterations) {
  trust_region_optimizer_options options;
  options.value_tolerance = 1e-14;
  options.gradient_tolerance = 1e-10;
  for (const problem& p : standard_problems()) {
    auto f = objective_of(p);
    const counting_driver driver(options);
    const auto r = driver.optimize(f, {p.start.data(), p.n});
    EXPECT_TRUE(r.within_tolerance) << p.name;
    for (int i = 0; i < p.n; ++i)
      EXPECT_NEAR(r.x[i], p.minimizer[i],
                  p.minimizer_tolerance * std::max(1.0, std::abs(p.minimizer[i])))
          << p.name << " x" << i;
    EXPECT_LE(driver.iterations, p.max_iterations) << p.name;
    EXPECT_LT(r.value, 1e-12) << p.name;
  }
}

}  // namespace
}  // namespace norla
