// A leave-out criterion as a function of penalties tied in groups.
#pragma once

#include "model/ridge_regression/leave_out_criterion.h"
#include "n_array/n_array.h"
#include "optimization/second_order_objective.h"

namespace norla::model::ridge_regression_detail {

// V(S μ) for the 0/1 matrix S that puts penalty j in group groups[j]: its
// gradient is Sᵀg and its Hessian SᵀHS, the per-sample tables contracted to
// the groups before the Hessian's products (leave_out_criterion.h). A point
// has at least 1 + the largest group number entries; gradients and Hessians
// are sized like it (std::invalid_argument otherwise).
//
// It evaluates in the workspace of the objective that made it and must not
// outlive that objective; one evaluation at a time.
class grouped_leave_out_objective final : public second_order_objective {
 public:
  grouped_leave_out_objective(const leave_out_problem& problem, leave_out_workspace& workspace,
                              n_array_view<const index_t, 1> groups);

  bool compute_value(n_array_view<const double, 1> x, double& value) override;
  bool compute_gradient(n_array_view<const double, 1> x,
                        n_array_view<double, 1> gradient) override;
  bool compute_hessian(n_array_view<const double, 1> x,
                       n_array_view<double, 2, symmetric_structure> hessian) override;
  bool compute_gradient_and_hessian(n_array_view<const double, 1> x,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) override;

 private:
  // λ = S x into point_; the groups as penalty_groups of x.size() groups.
  penalty_groups expand(n_array_view<const double, 1> x);

  leave_out_problem problem_;
  leave_out_workspace& workspace_;
  n_array<index_t, 1> groups_;
  index_t min_num_groups_ = 0;
  n_array<double, 1> point_;
};

}  // namespace norla::model::ridge_regression_detail
