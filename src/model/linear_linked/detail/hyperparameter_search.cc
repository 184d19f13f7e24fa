/*
 * Takes a linear-linked fit from data to weights. fit_penalty picks the given regularizer or
 * builds a default ridge one. make_fit_objective wraps the normalizer, components, penalty and
 * data into an approximate leave-one-out objective. search_hyperparameters minimises that
 * objective and then solves for the weights again at the point it returned. fit_penalized runs
 * these steps in that order, so the penalty exists before the objective that is given it and
 * before the search that reads its initial hyperparameters.
 */
#include "model/linear_linked/detail/hyperparameter_search.h"

#include <stdexcept>
#include <utility>


#include "model/linear_linked/ridge_regularizer.h"
#include "model/variable_grouping.h"
#include "model/variable_mapping.h"

namespace norla::model::linear_linked_detail {

void check_not_empty(n_array_view<const double, 2> features) {
  if (features.rows() == 0) throw std::runtime_error("feature_matrix and target_vector are empty");
}

std::shared_ptr<const regularizer> regularizer_or_default(
    const std::shared_ptr<const regularizer>& given, index_t num_columns, index_t num_features,
    bool regularize_intercept) {
  if (given) return given;
  // One entry per normalized column. For example, with 4 columns, 3 features and no intercept
  // regularization, columns 0 to 2 share hyperparameter 0 and column 3 is fixed at 0.0.
  variable_grouping grouping(static_cast<std::size_t>(num_columns));
  for (index_t j = 0; j < num_columns; ++j) {
    if (j < num_features || regularize_intercept)
      grouping[static_cast<std::size_t>(j)] = index_t{0};
    else
      grouping[static_cast<std::size_t>(j)] = 0.0;
  }
  return std::make_shared<const ridge_regularizer>(variable_mapping(num_columns, grouping));
}

hyperparameter_fit search_hyperparameters(aloocv_objective& objective,
                                          const regularizer& penalty,
                                          const hyperparameter_initializer& initializer,
                                          const trust_region_optimizer& optimizer) {
  // The start point has one entry per hyperparameter of the objective. The initializer, when set,
  // fills it in place of the penalty's own start.
  n_array<double, 1> x0(objective.num_hyperparameters());
  if (initializer)
    initializer(x0.view());
  else
    penalty.initial_hyperparameters(x0.view());

  // The weights stay empty here and are set only after the solve at the returned point succeeds.
  hyperparameter_fit fit{n_array<double, 1>(), optimizer.optimize(objective, x0)};
  double value = 0.0;
  // The value itself is discarded. The call is made only so the objective's weights belong to
  // result.x and not to the last trial the optimizer evaluated.
  if (!objective.compute_value(fit.result.x, value))
    throw std::runtime_error("failed to fit weight vector");
  fit.weights = n_array<double, 1>(objective.weights());
  return fit;
}

std::shared_ptr<const regularizer> fit_penalty(const model_normalizer& normalizer,
                                               const fit_components& components,
                                               const std::shared_ptr<const regularizer>& given,
                                               index_t num_features) {
  return regularizer_or_default(given, normalizer.num_normalized_features(), num_features,
                                components.regularize_intercept);
}

std::unique_ptr<aloocv_objective> make_fit_objective(const model_normalizer& normalizer,
                                                     const fit_components& components,
                                                     std::shared_ptr<const regularizer> penalty,
                                                     n_array_view<const double, 2> features,
                                                     n_array_view<const double, 1> targets) {
  return make_aloocv_objective(normalizer, components.regularize_intercept,
                               components.weight_optimizer, components.loss_link,
                               std::move(penalty), features, targets);
}

penalized_fit fit_penalized(const model_normalizer& normalizer, const fit_components& components,
                            const std::shared_ptr<const regularizer>& regularizer,
                            n_array_view<const double, 2> features,
                            n_array_view<const double, 1> targets) {
  // The features' column count is passed as num_features, so any normalized column beyond it is
  // treated as the intercept column.
  std::shared_ptr<const model::regularizer> penalty =
      fit_penalty(normalizer, components, regularizer, features.cols());
  std::unique_ptr<aloocv_objective> objective =
      make_fit_objective(normalizer, components, penalty, features, targets);
  hyperparameter_fit fit = search_hyperparameters(*objective, *penalty, components.initializer,
                                                  *components.hyperparameter_optimizer);
  // The penalty that scored the fit goes out with it, so a default ridge built here stays with the
  // weights.
  return penalized_fit{std::move(penalty), std::move(fit.weights), std::move(fit.result)};
}

}  // namespace norla::model::linear_linked_detail
