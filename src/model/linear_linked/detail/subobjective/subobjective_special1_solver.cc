/*
 * Solves the inner problem in closed form when the loss curvature is constant. The constructor
 * evaluates the loss once at u = 0 to form c X^T X and g0 = X^T l'(y, 0). Each solve adds the
 * regularizer's diagonal curvature, factorizes, and applies the inverse to -g0. It then recomputes
 * u = X w and l'(y, u), so that the accessors describe the solution, while loss_curvature_ stays
 * as the constructor set it.
 */
#include "model/linear_linked/detail/subobjective/subobjective_special1_solver.h"

#include <algorithm>
#include <utility>

#include "common/blas.h"
#include "common/panic.h"
#include "common/scoped_allocator.h"

namespace norla::model::linear_linked_detail {
namespace {

constexpr const char* source_path =
    "src/model/linear_linked/detail/subobjective/subobjective_special1_solver.cc";

}  // namespace

subobjective_special1_solver::subobjective_special1_solver(
    std::shared_ptr<const linear_loss_link> loss_link,
    std::shared_ptr<const regularizer> regularizer, n_array_view<const double, 1> targets,
    n_array_view<const double, 2> features)
    : loss_link_(std::move(loss_link)),
      regularizer_(std::move(regularizer)),
      features_(features),
      targets_(targets),
      base_hessian_(features.cols(), features.cols()),
      solved_weights_(features.cols()),
      predictor_(features.rows()),
      base_gradient_(features.cols()),
      loss_gradient_(features.rows()),
      loss_curvature_(features.rows()),
      hessian_(features.cols(), features.cols()),
      inverse_hessian_(features) {
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  // u = 0 is the point about which H0 and g0 are formed; predictor_ later holds X w.
  std::fill(predictor_.begin(), predictor_.end(), 0.0);
  if (!loss_link_->l_derivative2(targets_, predictor_, loss_curvature_))
    panic("l_derivative2 must be constant", 28, source_path);
  // Without samples there is no loss: H0 and g0 are the empty sums, zero.
  const double curvature = n > 0 ? loss_curvature_[0] : 0.0;
  blas::syrk(blas::lower, blas::transpose, p, n, curvature, features_.data(), n, 0.0,
             base_hessian_.data(), p);
  if (!loss_link_->l_derivative1(targets_, predictor_, loss_gradient_))
    panic("l_derivative1 must be defined at zero", 36, source_path);
  // Transposed gemv on the column-major n x p X, with leading dimension n, gives g0 = X^T l'(y,
  // 0), which has length p.
  blas::gemv(blas::transpose, n, p, 1.0, features_.data(), n, loss_gradient_.data(), 1, 0.0,
             base_gradient_.data(), 1);
}

// w = -(c X^T X + diag(r''))^-1 X^T l'(y, 0).
bool subobjective_special1_solver::solve(n_array_view<const double, 1> hyperparameters,
                                         n_array_view<const double, 1> initial_weights) {
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  scoped_allocator scratch;
  n_array<double, 1> curvature(p, &scratch);
  switch (regularizer_->derivative2(hyperparameters, initial_weights, curvature)) {
    case regularizer_status::undefined:
      return false;
    case regularizer_status::identically_zero:
      // Zeroed here so that the diagonal addition below adds nothing, whatever derivative2 left in
      // curvature.
      std::fill(curvature.begin(), curvature.end(), 0.0);
      break;
    case regularizer_status::ok:
      break;
  }
  // Copying from the base each time keeps c X^T X intact, because hessian_ is overwritten by its
  // factor.
  hessian_ = base_hessian_;
  for (index_t j = 0; j < p; ++j) hessian_(j, j) += curvature[j];
  // On failure, solve returns before w, u or l' change.
  if (!inverse_hessian_.factorize(hessian_)) return false;

  for (index_t j = 0; j < p; ++j) solved_weights_[j] = -base_gradient_[j];
  // apply works in place on a p x 1 view, turning -g0 into w = -H^-1 g0.
  inverse_hessian_.apply({solved_weights_.data(), p, 1});
  blas::gemv(blas::no_transpose, n, p, 1.0, features_.data(), n, solved_weights_.data(), 1, 0.0,
             predictor_.data(), 1);
  // l'(y, u) at the new u completes the solution state; if it is undefined, the solve fails.
  return loss_link_->l_derivative1(targets_, predictor_, loss_gradient_);
}

}  // namespace norla::model::linear_linked_detail
