// Picks the inner weight solver for a loss link and a regularizer.
#pragma once

#include <memory>

#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/detail/subobjective/subobjective_solver.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model::linear_linked_detail {

// In this order: both of degree exactly 2 -> the closed form; fewer rows than
// columns with both supporting the Woodbury solve -> Newton with the Woodbury
// operator; otherwise the trust-region weight optimizer (only this one keeps
// weight_optimizer). targets y (n) and features X (n x p) are kept alive by
// the caller.
std::unique_ptr<subobjective_solver> make_subobjective_solver(
    std::shared_ptr<const trust_region_optimizer> weight_optimizer,
    std::shared_ptr<const linear_loss_link> loss_link,
    std::shared_ptr<const regularizer> regularizer, n_array_view<const double, 1> targets,
    n_array_view<const double, 2> features);

}  // namespace norla::model::linear_linked_detail
