/*
 * Works out pieces of the inner objective: its value, from the summed per-sample losses plus the
 * penalty, and the regularizer's gradient and diagonal Hessian, added onto loss parts the caller
 * has already filled. Each returns false, rather than throwing, when a component is undefined or
 * the result is not finite. Two helpers record the hyperparameters, and one of them also empties
 * the predictor cache to begin a new inner problem.
 */
#include "model/linear_linked/detail/subobjective/subobjective_evaluation.h"

#include <algorithm>
#include <cmath>

#include "common/scoped_allocator.h"

namespace norla::model::linear_linked_detail {

bool compute_subobjective_value(const linear_loss_link& loss_link, const regularizer& regularizer,
                                n_array_view<const double, 1> targets,
                                n_array_view<const double, 1> linear_predictor,
                                n_array_view<const double, 1> hyperparameters,
                                n_array_view<const double, 1> weights, double& value) {
  scoped_allocator scratch;
  // One scratch loss per sample, sized from u; it is freed when the call returns.
  n_array<double, 1> losses(linear_predictor.size(), &scratch);
  if (!loss_link.l(targets, linear_predictor, losses)) return false;
  // The sum is written to value before the penalty is computed, so if the regularizer fails, value
  // still holds the loss total.
  value = neumaier_sum(losses);
  double penalty = 0.0;
  if (!regularizer.value(hyperparameters, weights, penalty)) return false;
  value += penalty;
  // A NaN or infinite total returns false even when every piece was defined.
  return std::isfinite(value);
}

bool add_regularizer_gradient(const regularizer& regularizer,
                              n_array_view<const double, 1> hyperparameters,
                              n_array_view<const double, 1> weights,
                              n_array_view<double, 1> gradient) {
  scoped_allocator scratch;
  n_array<double, 1> derivative(weights.size(), &scratch);
  const regularizer_status status = regularizer.derivative1(hyperparameters, weights, derivative);
  // undefined fails; identically_zero leaves gradient unchanged without reading derivative; only
  // ok adds it.
  if (status == regularizer_status::undefined) return false;
  if (status == regularizer_status::ok)
    for (index_t i = 0; i < gradient.size(); ++i) gradient[i] += derivative[i];
  // This check runs even when nothing was added, so a non-finite loss gradient passed in also
  // fails.
  return std::all_of(gradient.begin(), gradient.end(), [](double g) { return std::isfinite(g); });
}

bool add_regularizer_hessian(const regularizer& regularizer,
                             n_array_view<const double, 1> hyperparameters,
                             n_array_view<const double, 1> weights,
                             n_array_view<double, 2, symmetric_structure> hessian) {
  scoped_allocator scratch;
  n_array<double, 1> curvature(weights.size(), &scratch);
  const regularizer_status status = regularizer.derivative2(hyperparameters, weights, curvature);
  if (status == regularizer_status::undefined) return false;
  if (status == regularizer_status::ok) {
    // For a p x p Hessian, all p diagonal entries receive r''.
    const index_t diagonal = std::min(hessian.rows(), hessian.cols());
    for (index_t i = 0; i < diagonal; ++i) hessian(i, i) += curvature[i];
  }
  // Only the lower triangle is checked, which is the part the loss-Hessian helpers write.
  for (index_t c = 0; c < hessian.cols(); ++c)
    for (index_t r = c; r < hessian.rows(); ++r)
      if (!std::isfinite(hessian(r, c))) return false;
  return true;
}

void store_hyperparameters(n_array_view<const double, 1> hyperparameters,
                           n_array<double, 1>& stored_hyperparameters) {
  // Equal sizes reuse the storage; for example, going from 2 to 3 hyperparameters builds a new
  // array.
  if (stored_hyperparameters.size() == hyperparameters.size())
    std::copy(hyperparameters.begin(), hyperparameters.end(), stored_hyperparameters.begin());
  else
    stored_hyperparameters = n_array<double, 1>(hyperparameters);
}

void start_inner_problem(n_array_view<const double, 1> hyperparameters,
                         n_array<double, 1>& stored_hyperparameters,
                         linear_predictor_cache& predictor) {
  // Emptying the cache forces the next evaluation to recompute u.
  predictor.clear();
  store_hyperparameters(hyperparameters, stored_hyperparameters);
}

}  // namespace norla::model::linear_linked_detail
