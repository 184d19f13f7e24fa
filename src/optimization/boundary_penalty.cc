/*
 * Gives the base penalty add operations that leave their outputs unchanged, and evaluates the
 * piecewise penalty shape and its first two derivatives using constants fixed at construction.
 */
#include "optimization/boundary_penalty.h"

#include <cmath>

namespace norla {

void boundary_penalty::add_value(n_array_view<const double, 1> /*parameters*/,
                                 double& /*value*/) const {}

void boundary_penalty::add_gradient(n_array_view<const double, 1> /*parameters*/,
                                    n_array_view<double, 1> /*gradient*/) const {}

void boundary_penalty::add_hessian(n_array_view<const double, 1> /*parameters*/,
                                   n_array_view<double, 2, symmetric_structure> /*hessian*/) const {
}

// Example: weight 2, lower 0, upper 3 gives d = 3, reciprocal_ = 1/9 and width_squared_3_ = 3, so
// both pieces give 6 at t = 3.
boundary_penalty_function::boundary_penalty_function(double weight, double lower, double upper)
    : weight_(weight),
      lower_(lower),
      upper_(upper),
      reciprocal_(1.0 / (upper - lower) / 3.0),
      width_(upper - lower),
      width_squared_3_(width_ * width_ / 3.0) {}

double boundary_penalty_function::value(double t) const {
  // Because the comparison is strict, t equal to lower falls through to the cubic, which is also 0
  // there.
  if (t < lower_) return 0.0;
  if (t < upper_) return std::pow(t - lower_, 3.0) * (weight_ * reciprocal_);
  const double beyond = t - upper_;
  // With the example above and t = 4: beyond is 1, so (1 * (3 + 1) + 3) * 2 = 14.
  return (beyond * (width_ + beyond) + width_squared_3_) * weight_;
}

double boundary_penalty_function::derivative1(double t) const {
  if (t < lower_) return 0.0;
  // This equals w (t - lower)^2 / d; at t = 3 in the example it is 9 * 2 * 3 / 9 = 6, the
  // quadratic's w d.
  if (t < upper_) return (t - lower_) * (weight_ * 3.0 * reciprocal_ * (t - lower_));
  return ((t - upper_) * 2.0 + width_) * weight_;
}

double boundary_penalty_function::derivative2(double t) const {
  if (t < lower_) return 0.0;
  // In the example this reaches 2 * 6 / 9 * 3 = 4 at t = upper, matching the quadratic's constant
  // 2 w.
  if (t < upper_) return weight_ * 6.0 * reciprocal_ * (t - lower_);
  return 2.0 * weight_;
}

}  // namespace norla
