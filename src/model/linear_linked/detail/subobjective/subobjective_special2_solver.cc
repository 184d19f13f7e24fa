#include "model/linear_linked/detail/subobjective/subobjective_special2_solver.h"

#include <algorithm>
#include <utility>

#include "optimization/optimizer_error.h"

namespace norla::model::linear_linked_detail {

subobjective_special2_solver::subobjective_special2_solver(
    std::shared_ptr<const linear_loss_link> loss_link,
    std::shared_ptr<const regularizer> regularizer, n_array_view<const double, 1> targets,
    n_array_view<const double, 2> features)
    : optimizer_(1e-5, 1e-5),
      newton_subobjective_(std::move(loss_link), std::move(regularizer), features, targets),
      solved_weights_(features.cols()) {}

// The Newton optimizer returns only right after evaluating the value and
// then the gradient and step at the returned point, so u, l', D and the
// operator all describe the solved weights.
bool subobjective_special2_solver::solve(n_array_view<const double, 1> hyperparameters,
                                         n_array_view<const double, 1> initial_weights) {
  if (!newton_subobjective_.set_hyperparameters(hyperparameters)) return false;
  newton_optimization_result result;
  try {
    result = optimizer_.optimize(newton_subobjective_, initial_weights);
  } catch (const optimizer_error&) {
    return false;
  }
  solved_weights_ = std::move(result.x);
  return true;
}

}  // namespace norla::model::linear_linked_detail
