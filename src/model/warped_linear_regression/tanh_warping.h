// Evaluation of a tanh warping with fixed parameters and centring means.
#pragma once

#include <span>

#include "n_array/n_array.h"

namespace norla::model::tanh_warper_detail {

// The products of one step's (a, b, c) that evaluating the warping needs.
struct tanh_step {
  // From θ = (a, b, c) of one step.
  static tanh_step from_parameters(double a, double b, double c);

  double a_squared;
  double b_squared;
  double c;
  double a_squared_b_squared;
  double minus_two_a_squared_b_fourth;
};

// f at one point with its first two derivatives.
struct tanh_warping_point {
  double value;
  double derivative;
  double second_derivative;
  // A bound on the rounding error of value: residuals below it are noise.
  double rounding_error;
};

// f(u) = u + Σ_k a_k² (tanh(b_k² (u + c_k)) − m_k) on the normalized scale.
// Borrows the steps and means, which must outlive it.
class tanh_warping {
 public:
  tanh_warping(std::span<const tanh_step> steps, n_array_view<const double, 1> step_means);

  double value(double u) const;
  // f'(u) = 1 + Σ_k a_k² b_k² (1 − t_k²).
  double derivative(double u) const;
  // Also f''(u) = Σ_k −2 a_k² b_k⁴ t_k (1 − t_k²).
  tanh_warping_point evaluate(double u) const;

 private:
  std::span<const tanh_step> steps_;
  n_array_view<const double, 1> step_means_;
};

}  // namespace norla::model::tanh_warper_detail
