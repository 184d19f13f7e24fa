#include "model/warped_linear_regression/solve_halley.h"

#include <cmath>

#include "model/warped_linear_regression/solver_error.h"

namespace norla {
namespace {

// A proposal this close (relative to the bracket width) to an end is
// replaced by the midpoint, so the bracket shrinks by half at worst.
constexpr double end_threshold = 2.220446049250313e-13;
constexpr double zero_derivative = 2.220446049250313e-16;

// |r| / |z|, or |r| for z = 0 (|r| / (1 + |z|)); a NaN z counts as non-zero.
double residual_measure(double residual, double z) {
  if (z != 0.0 || std::isnan(z)) return std::fabs(residual) / std::fabs(z);
  return std::fabs(residual) / (1.0 + std::fabs(z));
}

}  // namespace

double solve_halley(const root_solver_options& options, double x0, double z,
                    const model::tanh_warper_detail::tanh_warping& warping,
                    root_bracket bracket) {
  double x = bracket.safeguard(x0, end_threshold);
  if (options.max_iterations <= 0) throw solver_max_iterations_exceeded_error();
  for (std::int64_t evaluation = 0; evaluation < options.max_iterations; ++evaluation) {
    const model::tanh_warper_detail::tanh_warping_point point = warping.evaluate(x);
    const double r = point.value - z;
    // The relative test alone cannot be met for 0 < |z| far below the
    // rounding error of f (z = 1e-17, say); a residual at rounding level is
    // as converged as the arithmetic allows. An infinite x (a bracket end
    // that overflowed) is never a root of a finite z.
    if (options.tolerance > residual_measure(r, z) ||
        (std::fabs(r) <= point.rounding_error && std::isfinite(x)))
      return x;
    const double d1 = point.derivative;
    const double d2 = point.second_derivative;
    if (std::fabs(d1) < zero_derivative) throw solver_zero_derivative_error();
    bracket.update(x, r);
    const double proposal = x - ((r + r) * d1) / (d1 * (d1 + d1) - r * d2);
    x = bracket.safeguard(proposal, end_threshold);
  }
  throw solver_max_iterations_exceeded_error();
}

}  // namespace norla
