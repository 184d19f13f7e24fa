// Working records of one trust-region run and of one step search.
#pragma once

#include <cstdint>
#include <limits>

#include "n_array/n_array.h"

namespace norla {

struct trust_region_state {
  // Subproblem multiplier of the last accepted step.
  double lambda = 0;
  // Current trust-region radius, in scaled coordinates.
  double radius = 0;
  n_array<double, 1> x;
  double value = 0;
  // Derivatives at x.
  n_array<double, 1> gradient;
  n_array<double, 2, symmetric_structure> hessian;
  // Scaling factors s (run scratch) and the derivatives in the coordinates
  // y = s * x; the scaled views refer to gradient and hessian when unscaled.
  n_array_view<double, 1> scaling;
  n_array_view<double, 1> scaled_gradient;
  n_array_view<double, 2, symmetric_structure> scaled_hessian;
  double relative_value_change = std::numeric_limits<double>::quiet_NaN();
  double max_scaled_gradient = std::numeric_limits<double>::quiet_NaN();
};

struct trust_region_trial {
  std::int32_t tries = 0;           // subproblem solves in this search
  n_array_view<double, 1> x_trial;  // x + p / s
  n_array_view<double, 1> step;     // p, in scaled coordinates
  double step_norm = 0;
  double radius = 0;
  double lambda = 0;
  double trial_value = 0;
  double predicted_change = 0;
  double actual_change = 0;
  double ratio = 0;
};

}  // namespace norla
