// Smooth penalties that keep an objective's parameters in a range.
#pragma once

#include "n_array/n_array.h"

namespace norla {

// An additive penalty on a parameter vector. The base adds nothing, so a
// caller may skip the operations a penalty does not override.
class boundary_penalty {
 public:
  virtual ~boundary_penalty() = default;

  virtual void add_value(n_array_view<const double, 1> parameters, double& value) const;
  // gradient has as many entries as parameters.
  virtual void add_gradient(n_array_view<const double, 1> parameters,
                            n_array_view<double, 1> gradient) const;
  virtual void add_hessian(n_array_view<const double, 1> parameters,
                           n_array_view<double, 2, symmetric_structure> hessian) const;
};

// The scalar penalty shape, with d = upper - lower and weight w:
//   t < lower:          0
//   lower <= t < upper: w (t - lower)^3 / (3 d)
//   t >= upper:         w ((t - upper)(d + t - upper) + d^2 / 3)
// The quadratic continues the cubic with the same value w d^2/3, slope w d
// and curvature 2 w at t = upper. Meant for upper > lower.
class boundary_penalty_function {
 public:
  boundary_penalty_function(double weight, double lower, double upper);

  double value(double t) const;
  double derivative1(double t) const;
  double derivative2(double t) const;

  double weight() const { return weight_; }
  double lower() const { return lower_; }
  double upper() const { return upper_; }

 private:
  double weight_;
  double lower_;
  double upper_;
  double reciprocal_;       // 1 / d / 3
  double width_;            // d
  double width_squared_3_;  // d * d / 3
};

}  // namespace norla
