/*
 * Chooses one of three inner solvers from the degrees and Woodbury support of the loss link and
 * regularizer and from the shape of X. The shared pointers are moved into the chosen solver.
 */
#include "model/linear_linked/detail/subobjective/make_subobjective_solver.h"

#include <utility>

#include "model/linear_linked/detail/subobjective/subobjective_general_solver.h"
#include "model/linear_linked/detail/subobjective/subobjective_special1_solver.h"
#include "model/linear_linked/detail/subobjective/subobjective_special2_solver.h"

namespace norla::model::linear_linked_detail {

std::unique_ptr<subobjective_solver> make_subobjective_solver(
    std::shared_ptr<const trust_region_optimizer> weight_optimizer,
    std::shared_ptr<const linear_loss_link> loss_link,
    std::shared_ptr<const regularizer> regularizer, n_array_view<const double, 1> targets,
    n_array_view<const double, 2> features) {
  // This test runs first, so a pair of degree 2 takes this branch even when n < p and never
  // reaches the Woodbury branch.
  if (loss_link->degree() == 2 && regularizer->degree() == 2)
    return std::make_unique<subobjective_special1_solver>(
        std::move(loss_link), std::move(regularizer), targets, features);
  // n must be strictly less than p, because the Woodbury operator factorizes n x n matrices in
  // place of p x p ones. When n equals p, control falls through to the general solver.
  if (features.rows() < features.cols() && loss_link->supports_woodbury_solve() &&
      regularizer->supports_woodbury_solve())
    return std::make_unique<subobjective_special2_solver>(
        std::move(loss_link), std::move(regularizer), targets, features);
  // This fallback covers n >= p and any case where either the loss link or the regularizer lacks
  // Woodbury support.
  return std::make_unique<subobjective_general_solver>(
      std::move(weight_optimizer), std::move(loss_link), std::move(regularizer), targets, features);
}

}  // namespace norla::model::linear_linked_detail
