/*
 * Lets an optimizer see a second-order objective of n variables as one of k group values. Each
 * evaluation expands the k-entry point into n variables, evaluates the inner objective there, and
 * gathers the inner gradient and Hessian back to group size with compensated sums. The expanded
 * point and the inner outputs live in an inner_evaluation, whose scratch arena is released when
 * the call returns. Size checks run before the inner objective is called. A false from the inner
 * objective is returned as is, and the caller's outputs are not written.
 */
#include "optimization/grouped_variable_objective.h"

#include <algorithm>
#include <memory_resource>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/neumaier_sum.h"
#include "common/scoped_allocator.h"

namespace norla {

namespace {

using accumulators = std::pmr::vector<neumaier_accumulator>;

}  // namespace

// Every group number must be below grouped.size(). Example: groups {0, 1, 0}, g {1, 2, 3} and two
// groups give {4, 2}.
void gather_grouped_gradient(n_array_view<const index_t, 1> groups, n_array_view<const double, 1> g,
                             n_array_view<double, 1> grouped) {
  scoped_allocator scratch;
  // There is one accumulator per group, so a group without variables reads back its initial sum.
  accumulators sums(static_cast<std::size_t>(grouped.size()), &scratch);
  for (index_t i = 0; i < groups.size(); ++i)
    sums[static_cast<std::size_t>(groups[i])].add(g[i]);
  for (index_t r = 0; r < grouped.size(); ++r)
    grouped[r] = sums[static_cast<std::size_t>(r)].result();
}

void gather_grouped_hessian(n_array_view<const index_t, 1> groups,
                            n_array_view<const double, 2, symmetric_structure> h,
                            n_array_view<double, 2, symmetric_structure> grouped) {
  const index_t n = groups.size();
  const index_t k = grouped.rows();
  scoped_allocator scratch;
  // A k x k block is allocated, but cell sends (a, b) and (b, a) to the same slot, so only
  // lower-triangle cells are used. For k = 3, cell(2, 0) and cell(0, 2) are both 2.
  accumulators sums(static_cast<std::size_t>(k) * static_cast<std::size_t>(k), &scratch);
  const auto cell = [k](index_t a, index_t b) {
    return static_cast<std::size_t>(std::max(a, b) + std::min(a, b) * k);
  };
  for (index_t i = 0; i < n; ++i) {
    const index_t a = groups[i];
    for (index_t j = i; j < n; ++j) {
      const index_t b = groups[j];
      // Example: groups {0, 0} give h00 + 2 h10 + h11, the sum over all four ordered pairs. A pair
      // in two different groups adds h(j, i) once, to the one lower-triangle cell.
      const double term = (i != j && a == b) ? 2.0 * h(j, i) : h(j, i);
      sums[cell(a, b)].add(term);
    }
  }
  // Only the lower triangle of grouped is written.
  for (index_t c = 0; c < k; ++c)
    for (index_t r = c; r < k; ++r) grouped(r, c) = sums[cell(r, c)].result();
}

grouped_variable_objective::grouped_variable_objective(
    n_array<index_t, 1> groups, std::shared_ptr<second_order_objective> objective)
    : groups_(std::move(groups)), objective_(std::move(objective)) {
  // An empty groups array is accepted and leaves min_num_groups_ at 0.
  if (!objective_) throw std::invalid_argument("grouped_variable_objective: no objective");
  for (const index_t g : groups_) {
    if (g < 0) throw std::invalid_argument("grouped_variable_objective: negative group number");
    min_num_groups_ = std::max(min_num_groups_, g + 1);
  }
}

void grouped_variable_objective::check_point(n_array_view<const double, 1> x) const {
  // A point with more entries than groups passes. expand never reads the extra entries, and their
  // gradient entries come out 0.
  if (x.size() < min_num_groups_)
    throw std::invalid_argument("grouped_variable_objective: point has fewer entries than groups");
}

void grouped_variable_objective::check_gradient(n_array_view<const double, 1> x,
                                                n_array_view<double, 1> gradient) const {
  if (gradient.size() != x.size())
    throw std::invalid_argument("grouped_variable_objective: gradient size differs from point");
}

void grouped_variable_objective::check_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 2, symmetric_structure> hessian) const {
  // Gradient and Hessian are sized by the point x, which has k entries, not by num_variables().
  if (hessian.rows() != x.size() || hessian.cols() != x.size())
    throw std::invalid_argument("grouped_variable_objective: Hessian size differs from point");
}

void grouped_variable_objective::expand(n_array_view<const double, 1> grouped_point,
                                        n_array_view<double, 1> out) const {
  check_point(grouped_point);
  if (out.size() != num_variables())
    throw std::invalid_argument("grouped_variable_objective: expanded point has a wrong size");
  // This indexing stays in range because check_point has made sure x covers every group number.
  for (index_t i = 0; i < num_variables(); ++i) out[i] = grouped_point[groups_[i]];
}

namespace {

// The point G x handed to the inner objective and room for what it returns,
// in one scratch arena.
struct inner_evaluation {
  // Outputs that are not requested are sized 0, so they take no scratch space.
  inner_evaluation(const grouped_variable_objective& grouped, n_array_view<const double, 1> x,
                   bool with_gradient, bool with_hessian)
      : point(grouped.num_variables(), &scratch),
        gradient(with_gradient ? grouped.num_variables() : 0, &scratch),
        hessian(with_hessian ? grouped.num_variables() : 0,
                with_hessian ? grouped.num_variables() : 0, &scratch) {
    // expand runs check_point, so a short point throws before the inner objective is reached.
    grouped.expand(x, point);
  }

  // scratch is declared before the arrays, so it is constructed before they allocate from it and
  // destroyed after they release it.
  scoped_allocator scratch;
  n_array<double, 1> point;
  n_array<double, 1> gradient;
  n_array<double, 2, symmetric_structure> hessian;
};

}  // namespace

bool grouped_variable_objective::compute_value(n_array_view<const double, 1> x, double& value) {
  inner_evaluation inner(*this, x, false, false);
  return objective_->compute_value(inner.point, value);
}

bool grouped_variable_objective::compute_gradient(n_array_view<const double, 1> x,
                                                  n_array_view<double, 1> gradient) {
  check_gradient(x, gradient);
  inner_evaluation inner(*this, x, true, false);
  // On failure the function returns before gathering, leaving the caller's gradient as it was.
  if (!objective_->compute_gradient(inner.point, inner.gradient)) return false;
  gather_grouped_gradient(groups_, inner.gradient, gradient);
  return true;
}

bool grouped_variable_objective::compute_value_and_gradient(n_array_view<const double, 1> x,
                                                            double& value,
                                                            n_array_view<double, 1> gradient) {
  check_gradient(x, gradient);
  inner_evaluation inner(*this, x, true, false);
  if (!objective_->compute_value_and_gradient(inner.point, value, inner.gradient)) return false;
  gather_grouped_gradient(groups_, inner.gradient, gradient);
  return true;
}

void grouped_variable_objective::on_trial_point(n_array_view<const double, 1> x) {
  // The point is not expanded here; the inner objective receives it in group coordinates together
  // with the group map.
  objective_->on_grouped_trial_point(groups_, x);
}

bool grouped_variable_objective::compute_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 2, symmetric_structure> hessian) {
  check_hessian(x, hessian);
  inner_evaluation inner(*this, x, false, true);
  if (!objective_->compute_hessian(inner.point, inner.hessian)) return false;
  gather_grouped_hessian(groups_, inner.hessian, hessian);
  return true;
}

bool grouped_variable_objective::compute_gradient_and_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  // Both checks run before any scratch is allocated or the inner objective is called.
  check_gradient(x, gradient);
  check_hessian(x, hessian);
  inner_evaluation inner(*this, x, true, true);
  if (!objective_->compute_gradient_and_hessian(inner.point, inner.gradient, inner.hessian))
    return false;
  gather_grouped_gradient(groups_, inner.gradient, gradient);
  gather_grouped_hessian(groups_, inner.hessian, hessian);
  return true;
}

bool grouped_variable_objective::compute_value_gradient_and_hessian(
    n_array_view<const double, 1> x, double& value, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  check_gradient(x, gradient);
  check_hessian(x, hessian);
  inner_evaluation inner(*this, x, true, true);
  if (!objective_->compute_value_gradient_and_hessian(inner.point, value, inner.gradient,
                                                      inner.hessian))
    return false;
  gather_grouped_gradient(groups_, inner.gradient, gradient);
  gather_grouped_hessian(groups_, inner.hessian, hessian);
  return true;
}

}  // namespace norla
