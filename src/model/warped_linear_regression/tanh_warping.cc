#include "model/warped_linear_regression/tanh_warping.h"

#include <cmath>
#include <limits>

namespace norla::model::tanh_warper_detail {

tanh_step tanh_step::from_parameters(double a, double b, double c) {
  const double a_squared = a * a;
  const double b_squared = b * b;
  const double a_squared_b_squared = a_squared * b_squared;
  return {a_squared, b_squared, c, a_squared_b_squared,
          -2.0 * a_squared_b_squared * b_squared};
}

tanh_warping::tanh_warping(std::span<const tanh_step> steps,
                           n_array_view<const double, 1> step_means)
    : steps_(steps), step_means_(step_means) {}

double tanh_warping::value(double u) const {
  double z = u;
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    const tanh_step& step = steps_[k];
    z += (std::tanh((u + step.c) * step.b_squared) - step_means_[static_cast<index_t>(k)]) *
         step.a_squared;
  }
  return z;
}

double tanh_warping::derivative(double u) const {
  double d = 1.0;
  for (const tanh_step& step : steps_) {
    const double t = std::tanh((u + step.c) * step.b_squared);
    d += (1.0 - t * t) * step.a_squared_b_squared;
  }
  return d;
}

tanh_warping_point tanh_warping::evaluate(double u) const {
  constexpr double epsilon = std::numeric_limits<double>::epsilon();
  double value = u;
  double derivative = 1.0;
  double second_derivative = 0.0;
  // Magnitudes of the terms summed into the value; the tanh argument's own
  // rounding perturbs t by at most ε·max|y(1 − tanh² y)| < ε/2 per unit.
  double magnitude = std::fabs(u);
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    const tanh_step& step = steps_[k];
    const double mean = step_means_[static_cast<index_t>(k)];
    const double t = std::tanh((u + step.c) * step.b_squared);
    const double e = 1.0 - t * t;
    value += (t - mean) * step.a_squared;
    derivative += e * step.a_squared_b_squared;
    second_derivative += step.minus_two_a_squared_b_fourth * (t * e);
    magnitude += step.a_squared * (1.0 + std::fabs(t) + std::fabs(mean));
  }
  // Each of the K + 1 additions and each term carries a few roundings; and
  // no double u can do better than f'·(half an ulp of u) ≤ f'·ε|u|.
  const double steps = static_cast<double>(steps_.size());
  const double rounding_error =
      epsilon * ((steps + 2.0) * magnitude + std::fabs(derivative) * std::fabs(u));
  return {value, derivative, second_derivative, rounding_error};
}

}  // namespace norla::model::tanh_warper_detail
