#include "model/linear_linked/linear_linked_classification_model_descriptor.h"

#include <utility>

#include "model/linear_linked/detail/aloocv_objective.h"
#include "model/linear_linked/detail/hyperparameter_search.h"

namespace norla::model {
namespace {

using linear_linked_detail::aloocv_objective;
using linear_linked_detail::check_finite_features;
using linear_linked_detail::check_matching_sizes;
using linear_linked_detail::check_not_empty;
using linear_linked_detail::make_aloocv_objective;
using linear_linked_detail::regularizer_or_default;

// The checks of fit and make_objective; the labels are checked by the
// normalizer, which is built first.
classification_model_normalizer checked_normalizer(
    const classification_model_normalizer_options& options, n_array_view<const double, 1> targets,
    n_array_view<const double, 2> features) {
  check_matching_sizes(targets, features);
  classification_model_normalizer normalizer(options, targets, features);
  check_not_empty(features);
  check_finite_features(features);
  return normalizer;
}

}  // namespace

linear_linked_classification_model_descriptor::linear_linked_classification_model_descriptor(
    linear_linked_classification_model_options&& options)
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
  if (!loss_link_) loss_link_ = make_linear_loss_link(loss_link_kind::logistic_log_likelihood);
}

linear_linked_classification_model linear_linked_classification_model_descriptor::fit(
    n_array_view<const double, 1> targets, const std::shared_ptr<const regularizer>& regularizer,
    n_array_view<const double, 2> features) const {
  classification_model_normalizer normalizer =
      checked_normalizer(normalizer_options_, targets, features);
  std::shared_ptr<const model::regularizer> penalty =
      regularizer_or_default(regularizer, normalizer.num_normalized_features(), features.cols(),
                             regularize_intercept_);
  std::unique_ptr<aloocv_objective> objective =
      make_aloocv_objective(normalizer, regularize_intercept_, weight_optimizer_, loss_link_,
                            penalty, features, targets);
  linear_linked_detail::hyperparameter_fit fit = linear_linked_detail::search_hyperparameters(
      *objective, *penalty, initializer_, *hyperparameter_optimizer_);
  return linear_linked_classification_model(std::move(normalizer), loss_link_, std::move(penalty),
                                            std::move(fit.weights), std::move(fit.result));
}

std::unique_ptr<aloocv_objective> linear_linked_classification_model_descriptor::make_objective(
    n_array_view<const double, 1> targets, const std::shared_ptr<const regularizer>& regularizer,
    n_array_view<const double, 2> features) const {
  const classification_model_normalizer normalizer =
      checked_normalizer(normalizer_options_, targets, features);
  return make_aloocv_objective(
      normalizer, regularize_intercept_, weight_optimizer_, loss_link_,
      regularizer_or_default(regularizer, normalizer.num_normalized_features(), features.cols(),
                             regularize_intercept_),
      features, targets);
}

}  // namespace norla::model
