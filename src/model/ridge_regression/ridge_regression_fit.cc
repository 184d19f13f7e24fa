/*
 * Runs the hyperparameter search of a ridge fit and turns its optimum into a model. fit_ungrouped
 * optimizes one value per variable directly. fit_grouped sizes the start point from the largest
 * group number, runs optimize_grouped and fits the weights at the expanded per-variable
 * hyperparameters. optimize_grouped picks among the criterion's shared-penalty form when every
 * variable is in group 0, its grouped form, and otherwise a grouped_variable_objective wrapper
 * that shares ownership of the criterion. Both fitters obtain the weights through fit_weights,
 * which throws rather than return an undefined fit.
 */
#include "model/ridge_regression/ridge_regression_fit.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "optimization/grouped_variable_objective.h"

namespace norla::model::ridge_regression_detail {
namespace {

n_array<double, 1> start_point(const hyperparameter_initializer& initializer, index_t size) {
  // The empty initializer is rejected before any start point is allocated.
  if (!initializer) throw std::bad_function_call();
  n_array<double, 1> x0(size);
  initializer(x0.view());
  return x0;
}

}  // namespace

n_array<double, 1> fit_weights(const ridge_regression_objective& objective,
                               n_array_view<const double, 1> hyperparameters,
                               index_t num_weights, std::pmr::memory_resource* resource) {
  n_array<double, 1> weights(num_weights, resource);
  if (!objective.compute_weights(hyperparameters, weights))
    throw std::runtime_error("failed to fit weight vector");
  return weights;
}

grouped_optimum optimize_grouped(const trust_region_optimizer& optimizer,
                                 const std::shared_ptr<ridge_regression_objective>& objective,
                                 n_array_view<const index_t, 1> groups,
                                 n_array_view<const double, 1> x0,
                                 std::pmr::memory_resource* resource) {
  // The empty check matters because std::all_of is true on an empty range, which would otherwise
  // count no variables as one group.
  const bool one_group = !groups.empty() && std::all_of(groups.begin(), groups.end(),
                                                        [](index_t g) { return g == 0; });
  if (one_group) {
    // A criterion without a shared-penalty form falls through to the grouped form below.
    if (const auto shared = objective->shared_penalty_form(groups.size())) {
      grouped_optimum optimum{optimizer.optimize(*shared, x0),
                              n_array<double, 1>(groups.size(), resource)};
      // The single optimized value goes to every variable: groups (0, 0, 0) with x = (0.5) expand
      // to (0.5, 0.5, 0.5).
      std::fill(optimum.expanded.begin(), optimum.expanded.end(), optimum.result.x[0]);
      // The score reported is the general criterion's own value at the
      // optimum, which the shared-penalty form matches only to rounding.
      double value = 0.0;
      // If the general criterion cannot be evaluated there, the optimizer's own value is kept.
      if (objective->compute_value(optimum.expanded, value)) optimum.result.value = value;
      return optimum;
    }
  }
  if (const auto grouped = objective->grouped_form(groups)) {
    grouped_optimum optimum{optimizer.optimize(*grouped, x0),
                            n_array<double, 1>(groups.size(), resource)};
    // Each variable takes its group's value. Example: groups (0, 1, 0) with x = (0.2, 3) expand to
    // (0.2, 3, 0.2).
    for (index_t j = 0; j < groups.size(); ++j) optimum.expanded[j] = optimum.result.x[groups[j]];
    return optimum;
  }
  objective->expect_derivatives();
  // The groups are copied into an array owned by the wrapper, which shares the criterion through
  // the shared pointer.
  grouped_variable_objective grouped(n_array<index_t, 1>(groups), objective);
  grouped_optimum optimum{optimizer.optimize(grouped, x0),
                          n_array<double, 1>(groups.size(), resource)};
  grouped.expand(optimum.result.x, optimum.expanded);
  return optimum;
}

ridge_regression_model fit_ungrouped(index_t num_hyperparameters,
                                     const regression_model_normalizer& normalizer,
                                     const hyperparameter_initializer& initializer,
                                     const trust_region_optimizer& optimizer,
                                     ridge_regression_objective& objective) {
  const n_array<double, 1> x0 = start_point(initializer, num_hyperparameters);
  objective.expect_derivatives();
  optimization_result result = optimizer.optimize(objective, x0);
  // There is one weight per normalized column, which includes the intercept column when one is
  // fitted, not one per hyperparameter.
  n_array<double, 1> weights = fit_weights(objective, result.x, normalizer.num_normalized_features(),
                                           std::pmr::get_default_resource());
  // result.x is copied before result is moved into the model, which stores both the search result
  // and the hyperparameters.
  n_array<double, 1> hyperparameters(result.x);
  return ridge_regression_model(normalizer, std::move(result), std::move(weights),
                                std::move(hyperparameters), {});
}

ridge_regression_model fit_grouped(const regression_model_normalizer& normalizer,
                                   const hyperparameter_initializer& initializer,
                                   const trust_region_optimizer& optimizer,
                                   const std::shared_ptr<ridge_regression_objective>& objective,
                                   n_array_view<const index_t, 1> groups) {
  if (groups.empty()) throw std::invalid_argument("fit_grouped: no groups");
  // Example: groups (0, 2, 1, 2) give 3 start values.
  const index_t num_groups = 1 + *std::max_element(groups.begin(), groups.end());
  const n_array<double, 1> x0 = start_point(initializer, num_groups);
  grouped_optimum optimum =
      optimize_grouped(optimizer, objective, groups, x0, std::pmr::get_default_resource());
  optimization_result result = std::move(optimum.result);
  n_array<double, 1> expanded = std::move(optimum.expanded);
  n_array<double, 1> weights = fit_weights(*objective, expanded, normalizer.num_normalized_features(),
                                           std::pmr::get_default_resource());
  return ridge_regression_model(normalizer, std::move(result), std::move(weights),
                                std::move(expanded), groups);
}

}  // namespace norla::model::ridge_regression_detail
