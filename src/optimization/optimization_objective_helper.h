// A second-order objective whose gradient and Hessian come from one computation.
#pragma once

#include "optimization/second_order_objective.h"

namespace norla {

// Derived classes implement compute_value and compute_gradient_and_hessian;
// the gradient-only and Hessian-only operations compute both into scratch.
class optimization_objective_helper : public second_order_objective {
 public:
  bool compute_gradient(n_array_view<const double, 1> x,
                        n_array_view<double, 1> gradient) override;
  bool compute_hessian(n_array_view<const double, 1> x,
                       n_array_view<double, 2, symmetric_structure> hessian) override;
  // Pure again: the inherited default would call the two operations above,
  // which call back here.
  bool compute_gradient_and_hessian(n_array_view<const double, 1> x,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) override = 0;
};

}  // namespace norla
