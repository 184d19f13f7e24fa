/*
 * Evaluates the inner objective for the Newton optimizer. The value comes from the cached linear
 * predictor, and the gradient is X^T l' plus the regularizer gradient. The step applies the
 * Woodbury inverse-Hessian operator to the negated gradient. Value and step calls at one w share
 * the predictor cache. set_hyperparameters must run before any evaluation, because the stored
 * hyperparameters start as NaN and the operator's h-dependent state is built there.
 */
#include "model/linear_linked/detail/subobjective/newton_subobjective.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/row_parallel_products.h"
#include "model/linear_linked/detail/subobjective/subobjective_evaluation.h"

namespace norla::model::linear_linked_detail {

newton_subobjective::newton_subobjective(std::shared_ptr<const linear_loss_link> loss_link,
                                         std::shared_ptr<const regularizer> regularizer,
                                         n_array_view<const double, 2> features,
                                         n_array_view<const double, 1> targets)
    : loss_link_(std::move(loss_link)),
      regularizer_(std::move(regularizer)),
      features_(features),
      targets_(targets),
      hyperparameters_(regularizer_->num_hyperparameters()),
      predictor_(features),
      loss_derivative1_(features.rows()),
      hessian_operator_(loss_link_, regularizer_, targets, features) {
  // NaN marks that no inner problem has been started yet.
  constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
  std::fill(hyperparameters_.begin(), hyperparameters_.end(), not_a_number);
}

bool newton_subobjective::set_hyperparameters(n_array_view<const double, 1> hyperparameters) {
  start_inner_problem(hyperparameters, hyperparameters_, predictor_);
  // The operator receives hyperparameters_ rather than the argument, so it works with the same h
  // that value and gradient evaluations use.
  return hessian_operator_.update_hyperparameters(hyperparameters_);
}

bool newton_subobjective::compute_value(n_array_view<const double, 1> weights, double& value) {
  predictor_.update(weights);
  return compute_subobjective_value(*loss_link_, *regularizer_, targets_,
                                    predictor_.linear_predictor(), hyperparameters_, weights,
                                    value);
}

bool newton_subobjective::compute_gradient_and_newton_step(n_array_view<const double, 1> weights,
                                                           n_array_view<double, 1> gradient,
                                                           n_array_view<double, 1> step) {
  // A no-op after the value at the same weights, which is the optimizer's order.
  predictor_.update(weights);
  const n_array_view<const double, 1> u = predictor_.linear_predictor();
  // If l' fails, the method returns before gradient or step is written. On success, l' stays in
  // loss_derivative1_ for the accessor.
  if (!loss_link_->l_derivative1(targets_, u, loss_derivative1_)) return false;
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  // With beta 0 the old contents of gradient are overwritten by X^T l', and the regularizer part
  // is then added on top.
  row_parallel::multiply_transposed(n, p, 1.0, features_.data(), n, loss_derivative1_.data(), 0.0,
                                    gradient.data());
  if (!add_regularizer_gradient(*regularizer_, hyperparameters_, weights, gradient)) return false;
  // The operator is refactorized at the new w before apply, because apply requires the last update
  // to have succeeded. On failure, step is left unwritten.
  if (!hessian_operator_.update_weights(hyperparameters_, weights, u)) return false;
  // apply multiplies its block in place, so the negation comes first. For example, with g = (2,
  // -4) and H^-1 = diag(0.5, 0.25), the step is (-1, 1).
  for (index_t i = 0; i < step.size(); ++i) step[i] = -gradient[i];
  // step is passed as a p x 1 block.
  hessian_operator_.apply({step.data(), step.size(), 1});
  return true;
}

}  // namespace norla::model::linear_linked_detail

