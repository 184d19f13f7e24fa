// Small analytic objectives for the optimizer tests.
#pragma once

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "optimization/second_order_objective.h"

namespace norla::testing {

using point = n_array_view<const double, 1>;
using gradient_out = n_array_view<double, 1>;
using hessian_out = n_array_view<double, 2, symmetric_structure>;

// A second-order objective assembled from callables, counting its calls.
class callable_objective : public second_order_objective {
 public:
  std::function<bool(point, double&)> value;
  std::function<bool(point, gradient_out)> gradient;
  std::function<bool(point, hessian_out)> hessian;
  int value_calls = 0;
  int gradient_calls = 0;
  int hessian_calls = 0;
  std::vector<std::vector<double>> trial_points;  // as seen by on_trial_point

  bool compute_value(point x, double& v) override {
    // The counter is incremented before forwarding, so an evaluation that returns false is still
    // counted.
    ++value_calls;
    return value(x, v);
  }
  bool compute_gradient(point x, gradient_out g) override {
    ++gradient_calls;
    return gradient(x, g);
  }
  bool compute_hessian(point x, hessian_out h) override {
    ++hessian_calls;
    return hessian(x, h);
  }
  // Copies the coordinates into an owned vector, so each recorded point stays available after the
  // call returns, in the order the points were reported.
  void on_trial_point(point x) override { trial_points.emplace_back(x.begin(), x.end()); }
};

// 100 (y - x^2)^2 + (1 - x)^2, minimum 0 at (1, 1).
inline callable_objective rosenbrock() {
  callable_objective f;
  f.value = [](point x, double& v) {
    v = 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2);
    return true;
  };
  f.gradient = [](point x, gradient_out g) {
    // At the minimum (1, 1), both terms vanish: -400*1*(1-1) - 2*(1-1) = 0, and g[1] = 200*0 = 0.
    g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
    g[1] = 200 * (x[1] - x[0] * x[0]);
    return true;
  };
  f.hessian = [](point x, hessian_out h) {
    // Only entries with row >= column are written, matching the symmetric structure. At (1, 1)
    // this gives h(0,0) = 1200 - 400 + 2 = 802, h(1,0) = -400 and h(1,1) = 200.
    h(0, 0) = 1200 * x[0] * x[0] - 400 * x[1] + 2;
    h(1, 0) = -400 * x[0];
    h(1, 1) = 200;
    return true;
  };
  return f;
}

// x^4 - x^2 in the first variable plus sum of c_i x_i^2 in the others:
// a saddle at the origin, minima at x_0 = +-1/sqrt(2) with value -1/4.
inline callable_objective double_well(std::vector<double> curvatures = {}) {
  callable_objective f;
  // Each lambda captures its own copy of curvatures, so they outlive the factory's argument. The
  // point needs curvatures.size() + 1 coordinates, since curvature i applies to x[i + 1].
  f.value = [curvatures](point x, double& v) {
    v = std::pow(x[0], 4) - x[0] * x[0];
    for (std::size_t i = 0; i < curvatures.size(); ++i)
      v += curvatures[i] * x[i + 1] * x[i + 1];
    return true;
  };
  f.gradient = [curvatures](point x, gradient_out g) {
    // At x_0 = 1/sqrt(2), 4*x^3 = 2/sqrt(2) cancels 2*x_0 = 2/sqrt(2), so the gradient is zero at
    // the minima.
    g[0] = 4 * std::pow(x[0], 3) - 2 * x[0];
    for (std::size_t i = 0; i < curvatures.size(); ++i) g[i + 1] = 2 * curvatures[i] * x[i + 1];
    return true;
  };
  f.hessian = [curvatures](point x, hessian_out h) {
    const index_t n = h.rows();
    // The lower triangle is cleared first because only diagonal entries are set afterwards;
    // off-diagonal entries would otherwise keep whatever h held.
    for (index_t j = 0; j < n; ++j)
      for (index_t i = j; i < n; ++i) h(i, j) = 0;
    // At the origin this is -2, the negative direction of the saddle, while the other diagonal
    // entries are 2*c_i.
    h(0, 0) = 12 * x[0] * x[0] - 2;
    for (std::size_t i = 0; i < curvatures.size(); ++i) h(i + 1, i + 1) = 2 * curvatures[i];
    return true;
  };
  return f;
}

// x^T A x / 2 - b^T x with A symmetric (column-major, n x n).
inline callable_objective quadratic(std::vector<double> a, std::vector<double> b) {
  callable_objective f;
  const index_t n = static_cast<index_t>(b.size());
  auto product = [a, n](point x, index_t i) {
    double s = 0;
    // Column-major: entry (i, j) sits at a[i + j*n]. For n = 2, i = 1, j = 0 this reads a[1]. The
    // sum is row i of A times x.
    for (index_t j = 0; j < n; ++j) s += a[i + j * n] * x[j];
    return s;
  };
  f.value = [product, b, n](point x, double& v) {
    v = 0;
    for (index_t i = 0; i < n; ++i) v += 0.5 * x[i] * product(x, i) - b[i] * x[i];
    return true;
  };
  f.gradient = [product, b, n](point x, gradient_out g) {
    // Ax - b is the gradient only because A is symmetric.
    for (index_t i = 0; i < n; ++i) g[i] = product(x, i) - b[i];
    return true;
  };
  f.hessian = [a, n](point, hessian_out h) {
    for (index_t j = 0; j < n; ++j)
      for (index_t i = j; i < n; ++i) h(i, j) = a[i + j * n];
    return true;
  };
  return f;
}

// Gaussian elimination with partial pivoting, independent of the kit.
inline std::vector<double> solve_linear_system(std::vector<double> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::abs(a[i + k * n]) > std::abs(a[pivot + k * n])) pivot = i;
    for (std::size_t j = 0; j < n; ++j) std::swap(a[k + j * n], a[pivot + j * n]);
    std::swap(b[k], b[pivot]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double m = a[i + k * n] / a[k + k * n];
      for (std::size_t j = k; j < n; ++j) a[i + j * n] -= m * a[k + j * n];
      b[i] -= m * b[k];
    }
  }
  std::vector<double> x(n);
  // The i-- > 0 form visits n-1 down to 0 without unsigned wraparound, and runs zero times when n
  // is 0.
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= a[i + j * n] * x[j];
    x[i] = s / a[i + i * n];
  }
  return x;
}

}  // namespace norla::testing
