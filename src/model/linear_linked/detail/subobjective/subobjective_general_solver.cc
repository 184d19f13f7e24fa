#include "model/linear_linked/detail/subobjective/subobjective_general_solver.h"

#include <utility>

#include "common/scoped_allocator.h"
#include "optimization/optimizer_error.h"

namespace norla::model::linear_linked_detail {

subobjective_general_solver::subobjective_general_solver(
    std::shared_ptr<const trust_region_optimizer> weight_optimizer,
    std::shared_ptr<const linear_loss_link> loss_link,
    std::shared_ptr<const regularizer> regularizer, n_array_view<const double, 1> targets,
    n_array_view<const double, 2> features)
    : weight_optimizer_(std::move(weight_optimizer)),
      subobjective_(std::move(loss_link), std::move(regularizer), features, targets),
      inverse_hessian_(features) {}

bool subobjective_general_solver::solve(n_array_view<const double, 1> hyperparameters,
                                        n_array_view<const double, 1> initial_weights) {
  // X is fixed for the solver's life, so the last solution's loss derivatives
  // stay valid; the warm start is usually that very point.
  subobjective_.change_hyperparameters(hyperparameters);
  optimization_result result;
  try {
    result = weight_optimizer_->optimize(subobjective_, initial_weights);
  } catch (const optimizer_error&) {
    return false;
  }
  solved_weights_ = std::move(result.x);
  hessian_ = std::move(result.hessian);
  // A run that ended on an error or a collapsed step search leaves the
  // subobjective's u, l' and l'' at a rejected trial point, and the result's
  // Hessian can be unspecified. Evaluating once more at the returned weights
  // makes u, l', l'' and H all describe them.
  scoped_allocator scratch;
  n_array<double, 1> gradient(solved_weights_.size(), &scratch);
  if (!subobjective_.compute_gradient_and_hessian(solved_weights_, gradient, hessian_)) {
    inverse_hessian_.discard_factor();
    return false;
  }
  return inverse_hessian_.factorize(hessian_);
}

}  // namespace norla::model::linear_linked_detail
