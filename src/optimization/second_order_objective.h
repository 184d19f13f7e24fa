// Value, gradient and Hessian of a smooth function of n variables.
#pragma once

#include "optimization/first_order_objective.h"

namespace norla {

// What the trust-region optimizer minimises. A Hessian output is n x n and
// only its lower triangle is written and read.
class second_order_objective : public first_order_objective {
 public:
  virtual bool compute_hessian(n_array_view<const double, 1> x,
                               n_array_view<double, 2, symmetric_structure> hessian) = 0;

  virtual bool compute_gradient_and_hessian(n_array_view<const double, 1> x,
                                            n_array_view<double, 1> gradient,
                                            n_array_view<double, 2, symmetric_structure> hessian) {
    return compute_gradient(x, gradient) && compute_hessian(x, hessian);
  }

  virtual bool compute_value_gradient_and_hessian(
      n_array_view<const double, 1> x, double& value, n_array_view<double, 1> gradient,
      n_array_view<double, 2, symmetric_structure> hessian) {
    return compute_value(x, value) && compute_gradient_and_hessian(x, gradient, hessian);
  }

  // Called right after rebase: may move x and refresh the derivatives in
  // place. The optimizer ignores the result.
  virtual bool rebase_with_derivatives(n_array_view<double, 1> /*x*/, double& /*value*/,
                                       n_array_view<double, 1> /*gradient*/,
                                       n_array_view<double, 2, symmetric_structure> /*hessian*/) {
    return false;
  }

  // Asked once the optimizer's own convergence test has passed; false means
  // the run has not converged yet.
  virtual bool accept_convergence(n_array_view<const double, 1> /*x*/,
                                  n_array_view<const double, 1> /*gradient*/, double /*value*/,
                                  n_array_view<const double, 2, symmetric_structure> /*hessian*/) {
    return true;
  }
};

}  // namespace norla
