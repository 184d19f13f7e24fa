/*
 * Evaluates a leave-out criterion at grouped penalties. Each call spreads the group penalties x
 * into the full point λ in point_, where penalty j takes x[groups[j]]. It then hands λ, the copied
 * problem and the borrowed workspace to the leave_out_* functions. Derivatives get the groups, so
 * they come back in group coordinates. Output sizes are checked before expand runs.
 */
#include "model/ridge_regression/grouped_leave_out_objective.h"

#include <algorithm>
#include <stdexcept>

namespace norla::model::ridge_regression_detail {

grouped_leave_out_objective::grouped_leave_out_objective(const leave_out_problem& problem,
                                                         leave_out_workspace& workspace,
                                                         n_array_view<const index_t, 1> groups)
    : problem_(problem), workspace_(workspace), groups_(groups), point_(groups.size()) {
  for (const index_t g : groups_) {
    if (g < 0) throw std::invalid_argument("grouped_leave_out_objective: negative group number");
    // This ends as the largest group number plus one. For example, groups {0, 2, 2} give 3, so a
    // two-entry point throws in expand. No groups give 0.
    min_num_groups_ = std::max(min_num_groups_, g + 1);
  }
}

penalty_groups grouped_leave_out_objective::expand(n_array_view<const double, 1> x) {
  if (x.size() < min_num_groups_)
    throw std::invalid_argument("grouped_leave_out_objective: point has fewer entries than groups");
  for (index_t j = 0; j < groups_.size(); ++j) point_[j] = x[groups_[j]];
  // Every entry of x counts as a group, so the outputs are indexed like x, even for entries that
  // no penalty takes.
  return penalty_groups{groups_, x.size()};
}

namespace {

void check_sizes(n_array_view<const double, 1> x, index_t gradient_size, index_t hessian_order) {
  // A negative size marks an output the caller does not pass, which is then not checked.
  if ((gradient_size >= 0 && gradient_size != x.size()) ||
      (hessian_order >= 0 && hessian_order != x.size()))
    throw std::invalid_argument("grouped_leave_out_objective: output size differs from point");
}

}  // namespace

bool grouped_leave_out_objective::compute_value(n_array_view<const double, 1> x, double& value) {
  // The value depends on λ alone, so the groups are not passed on.
  expand(x);
  return leave_out_value(problem_, workspace_, point_, value);
}

bool grouped_leave_out_objective::compute_gradient(n_array_view<const double, 1> x,
                                                   n_array_view<double, 1> gradient) {
  check_sizes(x, gradient.size(), -1);
  const penalty_groups groups = expand(x);
  return leave_out_gradient(problem_, workspace_, point_, groups, gradient);
}

bool grouped_leave_out_objective::compute_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 2, symmetric_structure> hessian) {
  check_sizes(x, -1, hessian.rows());
  const penalty_groups groups = expand(x);
  return leave_out_hessian(problem_, workspace_, point_, groups, hessian);
}

bool grouped_leave_out_objective::compute_gradient_and_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  check_sizes(x, gradient.size(), hessian.rows());
  const penalty_groups groups = expand(x);
  return leave_out_gradient_and_hessian(problem_, workspace_, point_, groups, gradient, hessian);
}

}  // namespace norla::model::ridge_regression_detail
