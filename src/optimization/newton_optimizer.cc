#include "optimization/newton_optimizer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/dense.h"
#include "common/scoped_allocator.h"

namespace norla {
namespace {

constexpr double machine_epsilon = 2.220446049250313e-16;
// Armijo sufficient-decrease constant.
constexpr double sufficient_decrease = 0.01;

}  // namespace

newton_optimization_result newton_optimizer::optimize(newton_objective& f,
                                                      n_array_view<const double, 1> x0) const {
  scoped_allocator scratch;
  const index_t n = x0.size();
  double value = 0;
  if (!f.compute_value(x0, value)) throw optimizer_undefined_error();
  n_array<double, 1> gradient(n);
  n_array<double, 1> direction(n, &scratch);
  if (!f.compute_gradient_and_newton_step(x0, gradient, direction))
    throw optimizer_undefined_error();

  n_array<double, 1> x(x0);
  n_array<double, 1> x_new(n);
  n_array<double, 1> gradient_new(n);
  n_array<double, 1> direction_new(n, &scratch);
  for (;;) {
    double slope = 0;
    for (index_t i = 0; i < n; ++i) slope += direction[i] * gradient[i];

    // Backtrack until f(x + t d) <= f + c t g.d.
    double t = 1;
    double value_new = 0;
    for (;;) {
      for (index_t i = 0; i < n; ++i) x_new[i] = x[i] + t * direction[i];
      if (f.compute_value(x_new, value_new) &&
          value_new <= value + sufficient_decrease * t * slope)
        break;
      t /= 2;
      if (t < machine_epsilon) throw optimizer_line_search_error();
    }

    if (!f.compute_gradient_and_newton_step(x_new, gradient_new, direction_new)) {
      // No Newton step at the accepted point: retry from x, half as far.
      for (double& e : direction) e *= 0.5;
      continue;
    }

    const double relative_change = std::abs(value_new - value) / (std::abs(value) + 1);
    if (!(relative_change > value_tolerance_) &&
        !(max_abs(n, gradient_new.data(), 1) > gradient_tolerance_)) {
      newton_optimization_result result;
      result.within_tolerance = true;
      result.x = std::move(x_new);
      result.value = value_new;
      result.gradient = std::move(gradient_new);
      return result;
    }
    // An accepted point equal to x brings back the state in which x was first
    // reached (same value, gradient and direction), so the run would cycle.
    if (std::equal(x.begin(), x.end(), x_new.begin())) throw optimizer_line_search_error();
    std::swap(x, x_new);
    std::swap(gradient, gradient_new);
    std::swap(direction, direction_new);
    value = value_new;
  }
}

}  // namespace norla
