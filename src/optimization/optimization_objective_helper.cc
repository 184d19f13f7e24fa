/*
 * Supplies the gradient-only and Hessian-only operations by calling compute_gradient_and_hessian,
 * with the unrequested output placed in a scratch arena that is freed on return.
 */
#include "optimization/optimization_objective_helper.h"

#include "common/scoped_allocator.h"

namespace norla {

bool optimization_objective_helper::compute_gradient(n_array_view<const double, 1> x,
                                                     n_array_view<double, 1> gradient) {
  scoped_allocator scratch;
  // This throwaway Hessian is n x n to match x, so the combined computation receives correctly
  // sized storage.
  n_array<double, 2, symmetric_structure> hessian(x.size(), x.size(), &scratch);
  return compute_gradient_and_hessian(x, gradient, hessian);
}

bool optimization_objective_helper::compute_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 2, symmetric_structure> hessian) {
  scoped_allocator scratch;
  n_array<double, 1> gradient(x.size(), &scratch);
  return compute_gradient_and_hessian(x, gradient, hessian);
}

}  // namespace norla
