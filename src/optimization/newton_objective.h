// What the Newton optimizer minimises.
#pragma once

#include "n_array/n_array.h"

namespace norla {

class newton_objective {
 public:
  virtual ~newton_objective() = default;

  virtual bool compute_value(n_array_view<const double, 1> x, double& value) = 0;
  // Writes the gradient g and the Newton step -H^{-1} g at x; false when
  // either is not defined.
  virtual bool compute_gradient_and_newton_step(n_array_view<const double, 1> x,
                                                n_array_view<double, 1> gradient,
                                                n_array_view<double, 1> step) = 0;
};

}  // namespace norla
