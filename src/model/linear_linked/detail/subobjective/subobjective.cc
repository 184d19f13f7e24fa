/*
 * Evaluates the inner objective for a trust-region optimizer: its value, and its gradient together
 * with its Hessian. The loss part, X^T l' and X^T diag(l'') X, depends only on u. It is rebuilt
 * only after the predictor cache reports a new point; otherwise it is copied out. The regularizer
 * gradient and Hessian are then added on every call. set_hyperparameters starts a fresh problem,
 * while change_hyperparameters only stores h and keeps the cached loss part.
 */
#include "model/linear_linked/detail/subobjective/subobjective.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/row_parallel_products.h"
#include "model/linear_linked/detail/subobjective/subobjective_evaluation.h"

namespace norla::model::linear_linked_detail {

subobjective::subobjective(std::shared_ptr<const linear_loss_link> loss_link,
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
      loss_derivative2_(features.rows()),
      loss_gradient_(features.cols()),
      loss_hessian_(features.cols(), features.cols()),
      computation_helper_(make_subobjective_computation_helper(*loss_link_, features)) {
  // NaN marks that no inner problem has been started yet.
  constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
  std::fill(hyperparameters_.begin(), hyperparameters_.end(), not_a_number);
}

void subobjective::set_hyperparameters(n_array_view<const double, 1> hyperparameters) {
  start_inner_problem(hyperparameters, hyperparameters_, predictor_);
}

void subobjective::change_hyperparameters(n_array_view<const double, 1> hyperparameters) {
  store_hyperparameters(hyperparameters, hyperparameters_);
}

bool subobjective::compute_value(n_array_view<const double, 1> weights, double& value) {
  // Any recomputation of u invalidates the loss part. The value itself needs only u, so no
  // derivatives are formed here.
  if (predictor_.update(weights)) loss_derivatives_current_ = false;
  return compute_subobjective_value(*loss_link_, *regularizer_, targets_,
                                    predictor_.linear_predictor(), hyperparameters_, weights,
                                    value);
}

// g = X^T l' + r',  H = X^T diag(l'') X + diag(r'').
bool subobjective::compute_gradient_and_hessian(
    n_array_view<const double, 1> weights, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  if (predictor_.update(weights)) loss_derivatives_current_ = false;
  // After compute_value at a new w clears the flag, the first gradient call at that w builds the
  // loss part, and later calls at the same w only copy it.
  if (!loss_derivatives_current_ && !compute_loss_derivatives()) return false;
  const index_t p = features_.cols();
  std::copy(loss_gradient_.begin(), loss_gradient_.end(), gradient.begin());
  // Only the lower triangle (r >= c) is copied, matching both the symmetric_structure Hessian and
  // the triangle that loss_hessian_ keeps.
  for (index_t c = 0; c < p; ++c)
    for (index_t r = c; r < p; ++r) hessian(r, c) = loss_hessian_(r, c);
  // Regularizer terms are added to the output only and never to the cache, so a change of h leaves
  // the cached loss part valid.
  if (!add_regularizer_gradient(*regularizer_, hyperparameters_, weights, gradient)) return false;
  return add_regularizer_hessian(*regularizer_, hyperparameters_, weights, hessian);
}

bool subobjective::compute_loss_derivatives() {
  const n_array_view<const double, 1> u = predictor_.linear_predictor();
  if (!loss_link_->l_derivative1(targets_, u, loss_derivative1_)) return false;
  if (!loss_link_->l_derivative2(targets_, u, loss_derivative2_)) return false;
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  row_parallel::multiply_transposed(n, p, 1.0, features_.data(), n, loss_derivative1_.data(), 0.0,
                                    loss_gradient_.data());
  // The helper built for this loss link forms X^T diag(l'') X into the p x p buffer.
  if (!computation_helper_->compute_loss_hessian(loss_derivative2_, {loss_hessian_.data(), p, p}))
    return false;
  // The flag is set only after every step succeeds, so any failure leaves it false and the next
  // gradient call retries.
  loss_derivatives_current_ = true;
  return true;
}

}  // namespace norla::model::linear_linked_detail
