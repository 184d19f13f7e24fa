// An objective over variables seen as an objective over groups of them.
#pragma once

#include <memory>

#include "n_array/n_array.h"
#include "optimization/second_order_objective.h"

namespace norla {

// With G the n x k 0/1 matrix that puts variable i in group groups[i], the
// grouped objective is f(G h) for a point h of k group values: its gradient
// is G^T g and its Hessian G^T H G, gathered with compensated sums because a
// group may collect many variables. Points given to it have k entries, with
// k larger than every group number; gradients k, Hessians k x k. Sizes that
// do not fit throw std::invalid_argument. rebase is not passed on.
// Grouped gradient G^T g: entry r sums the entries of g of the variables of
// group r (0 for a group without variables), grouped.size() groups.
void gather_grouped_gradient(n_array_view<const index_t, 1> groups, n_array_view<const double, 1> g,
                             n_array_view<double, 1> grouped);

// Grouped Hessian G^T H G of grouped.rows() groups: entry (r, c) sums H(i, j)
// over the ordered pairs with i in group r and j in group c. Only the lower
// triangle of H is read, so a stored pair i != j of one group stands for both
// H(j, i) and H(i, j); a pair of two groups lands in the lower-triangle cell
// of the two, whichever group number is larger.
void gather_grouped_hessian(n_array_view<const index_t, 1> groups,
                            n_array_view<const double, 2, symmetric_structure> h,
                            n_array_view<double, 2, symmetric_structure> grouped);

class grouped_variable_objective final : public second_order_objective {
 public:
  // Throws std::invalid_argument for a null objective or a negative group
  // number.
  grouped_variable_objective(n_array<index_t, 1> groups,
                             std::shared_ptr<second_order_objective> objective);

  index_t num_variables() const { return groups_.size(); }
  n_array_view<const index_t, 1> groups() const { return groups_.view(); }
  const std::shared_ptr<second_order_objective>& objective() const { return objective_; }

  // out[i] = grouped_point[groups[i]]; out has num_variables() entries.
  void expand(n_array_view<const double, 1> grouped_point, n_array_view<double, 1> out) const;

  bool compute_value(n_array_view<const double, 1> x, double& value) override;
  bool compute_gradient(n_array_view<const double, 1> x,
                        n_array_view<double, 1> gradient) override;
  bool compute_value_and_gradient(n_array_view<const double, 1> x, double& value,
                                  n_array_view<double, 1> gradient) override;
  void on_trial_point(n_array_view<const double, 1> x) override;
  bool compute_hessian(n_array_view<const double, 1> x,
                       n_array_view<double, 2, symmetric_structure> hessian) override;
  bool compute_gradient_and_hessian(n_array_view<const double, 1> x,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) override;
  bool compute_value_gradient_and_hessian(
      n_array_view<const double, 1> x, double& value, n_array_view<double, 1> gradient,
      n_array_view<double, 2, symmetric_structure> hessian) override;

 private:
  void check_point(n_array_view<const double, 1> x) const;
  void check_gradient(n_array_view<const double, 1> x, n_array_view<double, 1> gradient) const;
  void check_hessian(n_array_view<const double, 1> x,
                     n_array_view<double, 2, symmetric_structure> hessian) const;

  n_array<index_t, 1> groups_;
  std::shared_ptr<second_order_objective> objective_;
  index_t min_num_groups_ = 0;  // 1 + the largest group number
};

}  // namespace norla
