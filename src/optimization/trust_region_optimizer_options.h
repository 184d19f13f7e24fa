// Settings of the trust-region optimizer.
#pragma once

#include <functional>

namespace norla {

struct trust_region_optimizer_options {
  // Convergence needs |f_new - f| / (|f| + 1) below this.
  double value_tolerance = 1e-4;
  // Convergence needs max_i |g_i| / sqrt(|H_ii|) below this. Exactly 0 is
  // replaced by value_tolerance^(1/3) when the optimizer is built.
  double gradient_tolerance = 1e-3;
  // A step is accepted when actual / predicted change exceeds this.
  double acceptance_threshold = 0;
  // Below this ratio the radius shrinks; above expand_threshold it grows.
  double shrink_threshold = 0.25;
  double expand_threshold = 0.75;
  double shrink_factor = 0.25;
  double expand_factor = 2.0;
  // Scale variables by the square roots of the Hessian diagonal.
  bool diagonal_scaling = true;
  // Hessian diagonal entries below this in magnitude count as absent in the
  // convergence measures and tests.
  double epsilon = 2.220446049250313e-16;
  // Called before the start point's evaluation and before every iteration,
  // when set. It ends the run by throwing (a caller's request to stop, such
  // as Ctrl-C); the exception passes through the optimizer unchanged.
  std::function<void()> interruption_check;
};

}  // namespace norla
