/*
 * Builds the lower triangle of X^T diag(l'') X, the loss part of the inner Hessian, in one of two
 * ways chosen by the factory from the loss link's degree. The general helper rebuilds it on each
 * call from the curvatures it is given, using a weighted Gram builder. The special helper forms c
 * X^T X once, with c taken at zero, and then only copies it, ignoring the curvatures passed in.
 */
#include "model/linear_linked/detail/subobjective/subobjective_computation_helper.h"

#include "common/blas.h"

namespace norla::model::linear_linked_detail {

bool subobjective_general_computation_helper::compute_loss_hessian(
    n_array_view<const double, 1> loss_derivative2,
    n_array_view<double, 2, symmetric_structure> hessian) {
  // beta = 0 makes the builder overwrite the lower triangle instead of adding to it, so whatever
  // hessian held before does not matter.
  gram_.lower(features_, loss_derivative2, 0.0, hessian.data());
  return true;
}

subobjective_special_computation_helper::subobjective_special_computation_helper(
    const linear_loss_link& loss_link, n_array_view<const double, 2> features)
    : loss_hessian_(features.cols(), features.cols()) {
  // The curvature is the same at every point; take it at y = 0, u = 0.
  const double origin = 0.0;
  double curvature = 0.0;
  loss_link.l_derivative2({&origin, 1}, {&origin, 1}, {&curvature, 1});
  const index_t n = features.rows();
  const index_t p = features.cols();
  blas::syrk(blas::lower, blas::transpose, p, n, curvature, features.data(), n, 0.0,
             loss_hessian_.data(), p);
}

bool subobjective_special_computation_helper::compute_loss_hessian(
    n_array_view<const double, 1> /*loss_derivative2*/,
    n_array_view<double, 2, symmetric_structure> hessian) {
  const index_t p = hessian.rows();
  // Only entries with r >= c are copied, which is the lower triangle that both helpers fill.
  for (index_t c = 0; c < p; ++c)
    for (index_t r = c; r < p; ++r) hessian(r, c) = loss_hessian_(r, c);
  return true;
}

std::unique_ptr<subobjective_computation_helper> make_subobjective_computation_helper(
    const linear_loss_link& loss_link, n_array_view<const double, 2> features) {
  if (loss_link.degree() > 2)
    return std::make_unique<subobjective_general_computation_helper>(features);
  return std::make_unique<subobjective_special_computation_helper>(loss_link, features);
}

}  // namespace norla::model::linear_linked_detail
