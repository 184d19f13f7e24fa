/*
 * Fits ridge models from stored options. Each entry point validates the data and any caller
 * groups, holds a reproducible_fit_blas for the call, normalizes the data and builds the ridge
 * criterion before handing it on. fit uses the caller's groups or else the default groupings for
 * grouping_mode, and runs the ungrouped search when the grouping is empty. fit_with_num_groups
 * chooses the groups itself: all in one group, groups from an optimal grouping of squared weights
 * from a shared-penalty fit, or an ungrouped search when at least as many groups as variables are
 * requested. make_objective returns the criterion and its variable count without optimizing,
 * wrapped per group when there are groups.
 */
#include "model/ridge_regression/ridge_regression_model_descriptor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/blas_threads.h"
#include "common/scoped_allocator.h"
#include "model/ridge_regression/make_ridge_objective.h"
#include "model/ridge_regression/optimal_grouping.h"
#include "model/ridge_regression/ridge_regression_fit.h"
#include "optimization/grouped_variable_objective.h"

namespace norla::model {
namespace {

using ridge_regression_detail::check_training_data;
using ridge_regression_detail::fit_grouped;
using ridge_regression_detail::fit_ungrouped;
using ridge_regression_detail::fit_weights;
using ridge_regression_detail::make_ridge_objective;
using ridge_regression_detail::ridge_regression_objective;

// Start value used for every hyperparameter when the options supply no initializer.
struct constant_initializer {
  void operator()(n_array_view<double, 1> x0) const { std::fill(x0.begin(), x0.end(), 0.1); }
};

// Caller groups must hold one entry per variable and pass validate_variable_groupings; otherwise a
// runtime_error is thrown.
void check_groups(n_array_view<const index_t, 1> groups, index_t num_variables) {
  if (groups.size() != num_variables)
    throw std::runtime_error("variable groupings not sized correct");
  if (!validate_variable_groupings(groups, false))
    throw std::runtime_error("variable groupings not correct");
}

// Groups of the variables by their squared weights in a fit with one shared
// hyperparameter, written into groups (one per variable). Only the first
// groups.size() weights are penalized; an unpenalized intercept weight takes
// no part.
void group_by_shared_fit(const regression_model_normalizer& normalizer,
                         const hyperparameter_initializer& initializer,
                         const trust_region_optimizer& optimizer,
                         const std::shared_ptr<ridge_regression_objective>& objective,
                         index_t max_groups, n_array_view<index_t, 1> groups) {
  const index_t num_variables = groups.size();
  scoped_allocator scratch;
  // The initializer is checked here as in start_point, since this path fills its own one-entry
  // start point.
  if (!initializer) throw std::bad_function_call();
  n_array<double, 1> x0(1, &scratch);
  initializer(x0.view());
  n_array<index_t, 1> one_group(num_variables, &scratch);
  std::fill(one_group.begin(), one_group.end(), index_t{0});
  // The shared fit's expansion and the weights below live in this function's scratch; only groups
  // is written out.
  const ridge_regression_detail::grouped_optimum shared =
      ridge_regression_detail::optimize_grouped(optimizer, objective, one_group, x0, &scratch);
  n_array<double, 1> squared =
      fit_weights(*objective, shared.expanded, normalizer.num_normalized_features(), &scratch);
  for (index_t j = 0; j < num_variables; ++j) {
    // Example: a weight of 1e200 squares to infinity, and the fit stops with the error below.
    squared[j] *= squared[j];
    // Sizes that overflow leave the grouping nothing to order by.
    if (!std::isfinite(squared[j]))
      throw std::runtime_error("failed to group weights: squared weights are not finite");
  }
  // The view is cut to num_variables entries, so the grouping sees only the penalized weights.
  ridge_regression_detail::optimal_grouping(
      n_array_view<const double, 1>(squared.data(), num_variables), max_groups, groups);
}

}  // namespace

ridge_regression_model_descriptor::ridge_regression_model_descriptor(
    ridge_regression_model_options&& options)
    : score_(options.score),
      grouping_mode_(options.grouping_mode),
      normalizer_options_(options.normalizer_options),
      regularize_intercept_(options.regularize_intercept),
      optimizer_(std::move(options.optimizer)),
      initializer_(std::move(options.initializer)) {
  // The moved-from options are left with an explicitly empty initializer.
  options.initializer = nullptr;
  // A missing optimizer or initializer is replaced by defaults, so fit never dereferences an empty
  // one.
  if (!optimizer_) optimizer_ = make_trust_region_optimizer(trust_region_optimizer_options{});
  if (!initializer_) initializer_ = constant_initializer{};
}

ridge_regression_model ridge_regression_model_descriptor::fit(
    n_array_view<const double, 1> targets, n_array_view<const index_t, 1> groups,
    n_array_view<const double, 2> features) const {
  check_training_data(targets, features, normalizer_options_.fit_intercept);
  const index_t num_features = features.cols();
  // Example: 5 features with a regularized intercept give 6 hyperparameter variables.
  const index_t num_variables = num_features + (intercept_regularized() ? 1 : 0);
  if (!groups.empty()) check_groups(groups, num_variables);

  const reproducible_fit_blas hold(features.cols());
  scoped_allocator scratch;
  const regression_model_normalizer normalizer(normalizer_options_, targets, features);
  std::unique_ptr<ridge_regression_objective> objective =
      make_ridge_objective(score_, normalizer, targets, features);

  // When the caller gave groups, an empty placeholder array stands here and the caller's view is
  // used instead.
  const n_array<index_t, 1> default_groups =
      groups.empty() ? make_variable_groupings(&scratch, grouping_mode_, num_features,
                                               intercept_regularized())
                     : n_array<index_t, 1>(&scratch);
  const n_array_view<const index_t, 1> grouping = groups.empty() ? default_groups.view() : groups;
  // An empty grouping, given or defaulted, means one hyperparameter per variable.
  if (grouping.empty())
    return fit_ungrouped(num_variables, normalizer, initializer_, *optimizer_, *objective);
  return fit_grouped(normalizer, initializer_, *optimizer_,
                     std::shared_ptr<ridge_regression_objective>(std::move(objective)), grouping);
}

ridge_regression_model ridge_regression_model_descriptor::fit_with_num_groups(
    n_array_view<const double, 1> targets, index_t num_groups,
    n_array_view<const double, 2> features) const {
  // The group count is checked before any data checks or normalization.
  if (num_groups < 1) throw std::runtime_error("number of groups must be at least 1");
  check_training_data(targets, features, normalizer_options_.fit_intercept);
  const index_t num_variables = features.cols() + (intercept_regularized() ? 1 : 0);

  const reproducible_fit_blas hold(features.cols());
  scoped_allocator scratch;
  const regression_model_normalizer normalizer(normalizer_options_, targets, features);
  std::unique_ptr<ridge_regression_objective> objective =
      make_ridge_objective(score_, normalizer, targets, features);
  // Example: with 4 variables, any request for 4 or more groups gives the ungrouped fit, one
  // hyperparameter per variable.
  if (num_groups >= num_variables)
    return fit_ungrouped(num_variables, normalizer, initializer_, *optimizer_, *objective);

  // The criterion is shared so that the grouping fit and the final grouped fit reuse one instance.
  const std::shared_ptr<ridge_regression_objective> shared(std::move(objective));
  n_array<index_t, 1> groups(num_variables, &scratch);
  if (num_groups == 1)
    std::fill(groups.begin(), groups.end(), index_t{0});
  else
    group_by_shared_fit(normalizer, initializer_, *optimizer_, shared, num_groups, groups);
  // Both branches leave groups numbered from 0, which fit_grouped relies on for sizing its start
  // point.
  return fit_grouped(normalizer, initializer_, *optimizer_, shared, groups);
}

std::pair<index_t, std::unique_ptr<second_order_objective>>
ridge_regression_model_descriptor::make_objective(n_array_view<const double, 1> targets,
                                                  n_array_view<const index_t, 1> groups,
                                                  n_array_view<const double, 2> features) const {
  const bool fit_intercept = normalizer_options_.fit_intercept;
  check_training_data(targets, features, fit_intercept);
  const index_t num_features = features.cols();
  if (!groups.empty()) check_groups(groups, num_features + (fit_intercept ? 1 : 0));

  const reproducible_fit_blas hold(features.cols());
  scoped_allocator scratch;
  const regression_model_normalizer normalizer(normalizer_options_, targets, features);
  std::unique_ptr<ridge_regression_objective> objective =
      make_ridge_objective(score_, normalizer, targets, features);

  const n_array<index_t, 1> default_groups =
      groups.empty() ? make_variable_groupings(&scratch, grouping_mode_, num_features, fit_intercept)
                     : n_array<index_t, 1>(&scratch);
  const n_array_view<const index_t, 1> grouping = groups.empty() ? default_groups.view() : groups;
  // Without groups, the variable count reported is the number of normalized features.
  if (grouping.empty()) return {normalizer.num_normalized_features(), std::move(objective)};

  // Example: grouping (0, 1, 1, 0) gives 2 optimizer variables, which the wrapper expands back to
  // 4.
  const index_t num_groups = 1 + *std::max_element(grouping.begin(), grouping.end());
  return {num_groups,
          std::make_unique<grouped_variable_objective>(
              n_array<index_t, 1>(grouping),
              std::shared_ptr<second_order_objective>(std::move(objective)))};
}

}  // namespace norla::model
