// Outcome of a trust-region optimisation run.
#pragma once

#include <limits>

#include "n_array/n_array.h"

namespace norla {

// The arrays live on the process-wide default memory resource. x, value,
// gradient and hessian always describe the same point.
struct optimization_result {
  bool within_tolerance = false;
  // The convergence measures as last computed; NaN when never computed.
  double relative_value_change = std::numeric_limits<double>::quiet_NaN();
  double max_scaled_gradient = std::numeric_limits<double>::quiet_NaN();
  bool hessian_positive_definite = false;
  n_array<double, 1> x;
  double value = std::numeric_limits<double>::quiet_NaN();
  n_array<double, 1> gradient;
  n_array<double, 2, symmetric_structure> hessian;  // lower triangle
};

}  // namespace norla
