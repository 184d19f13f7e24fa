#include "model/linear_linked/linear_linked_regression_model_descriptor.h"

#include <utility>

#include "model/linear_linked/detail/aloocv_objective.h"
#include "model/linear_linked/detail/hyperparameter_search.h"

namespace norla::model {

using linear_linked_detail::aloocv_objective;
using linear_linked_detail::make_aloocv_objective;
using linear_linked_detail::regularizer_or_default;

linear_linked_regression_model_descriptor::linear_linked_regression_model_descriptor(
    linear_linked_regression_model_options&& options)
    : normalizer_options_(options.normalizer_options),
      regularize_intercept_(options.regularize_intercept),
      loss_link_(std::move(options.loss_link)),
      hyperparameter_optimizer_(std::move(options.hyperparameter_optimizer)),
      weight_optimizer_(std::move(options.weight_optimizer)),
      initializer_(std::move(options.initializer)) {
  options.initializer = nullptr;
  if (!hyperparameter_optimizer_)
    hyperparameter_optimizer_ =
        make_trust_region_optimizer(default_hyperparameter_optimizer_options());
  if (!weight_optimizer_)
    weight_optimizer_ = make_trust_region_optimizer(default_weight_optimizer_options());
  if (!loss_link_) loss_link_ = make_linear_loss_link(loss_link_kind::l2);
}

linear_linked_regression_model linear_linked_regression_model_descriptor::fit(
    n_array_view<const double, 1> targets, const std::shared_ptr<const regularizer>& regularizer,
    n_array_view<const double, 2> features) const {
  linear_linked_detail::check_matching_sizes(targets, features);
  linear_linked_detail::check_not_empty(features);
  linear_linked_detail::check_finite_features(features);
  linear_linked_detail::check_finite_targets(targets);

  regression_model_normalizer normalizer(normalizer_options_, targets, features);
  std::shared_ptr<const model::regularizer> penalty =
      regularizer_or_default(regularizer, normalizer.num_normalized_features(), features.cols(),
                             regularize_intercept_);
  std::unique_ptr<aloocv_objective> objective =
      make_aloocv_objective(normalizer, regularize_intercept_, weight_optimizer_, loss_link_,
                            penalty, features, targets);
  linear_linked_detail::hyperparameter_fit fit = linear_linked_detail::search_hyperparameters(
      *objective, *penalty, initializer_, *hyperparameter_optimizer_);
  return linear_linked_regression_model(std::move(normalizer), loss_link_, std::move(penalty),
                                        std::move(fit.weights), std::move(fit.result));
}

}  // namespace norla::model
