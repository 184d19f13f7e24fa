/*
 * Configures the fitting of two-class linear-linked models and runs it. The constructor copies the
 * normalizer options and takes the fit components, with the logistic log-likelihood as the default
 * link. fit and make_objective both run the same data checks through checked_normalizer and then
 * pass the normalizer, components and regularizer to the shared fit code. fit returns a model that
 * holds the weights, the penalty actually used and the optimizer result, while make_objective
 * returns only the approximate leave-one-out criterion.
 */
#include "model/linear_linked/linear_linked_classification_model_descriptor.h"

#include <utility>

#include "common/blas_threads.h"
#include "model/linear_linked/detail/aloocv_objective.h"
#include "model/linear_linked/detail/hyperparameter_search.h"
#include "model/training_data_checks.h"

namespace norla::model {
namespace {

using linear_linked_detail::aloocv_objective;
using linear_linked_detail::check_not_empty;
using linear_linked_detail::fit_penalty;
using linear_linked_detail::make_fit_objective;

// The checks of fit and make_objective; the labels are checked by the
// normalizer, which is built first.
classification_model_normalizer checked_normalizer(
    const classification_model_normalizer_options& options, n_array_view<const double, 1> targets,
    n_array_view<const double, 2> features) {
  // Checked before the normalizer is built, so that mismatched lengths are reported as such and
  // the normalizer only ever sees matching rows.
  check_matching_sizes(targets, features);
  classification_model_normalizer normalizer(options, targets, features);
  // Runs after the normalizer, whose label check already rejects data with no rows, so a caller
  // with empty data sees the target error.
  check_not_empty(features);
  check_finite_features(features);
  return normalizer;
}

}  // namespace

linear_linked_classification_model_descriptor::linear_linked_classification_model_descriptor(
    linear_linked_classification_model_options&& options)
    : normalizer_options_(options.normalizer_options),
      components_(linear_linked_detail::take_fit_components(
          options, loss_link_kind::logistic_log_likelihood)) {}

linear_linked_classification_model linear_linked_classification_model_descriptor::fit(
    n_array_view<const double, 1> targets, const std::shared_ptr<const regularizer>& regularizer,
    n_array_view<const double, 2> features) const {
  // Held for the whole call, from before normalization to the end of the fit, and chosen from the
  // number of feature columns.
  const reproducible_fit_blas hold(features.cols());
  classification_model_normalizer normalizer =
      checked_normalizer(normalizer_options_, targets, features);
  linear_linked_detail::penalized_fit fit = linear_linked_detail::fit_penalized(
      normalizer, components_, regularizer, features, targets);
  // The model stores fit.penalty, the penalty the fit actually used (the default ridge when
  // regularizer is empty), and shares the components' loss link.
  return linear_linked_classification_model(std::move(normalizer), components_.loss_link,
                                            std::move(fit.penalty), std::move(fit.weights),
                                            std::move(fit.result));
}

std::unique_ptr<aloocv_objective> linear_linked_classification_model_descriptor::make_objective(
    n_array_view<const double, 1> targets, const std::shared_ptr<const regularizer>& regularizer,
    n_array_view<const double, 2> features) const {
  const classification_model_normalizer normalizer =
      checked_normalizer(normalizer_options_, targets, features);
  // Unlike fit, this holds no reproducible_fit_blas; the penalty is built by fit_penalty from the
  // column count before the objective is made.
  return make_fit_objective(normalizer, components_,
                            fit_penalty(normalizer, components_, regularizer, features.cols()),
                            features, targets);
}

}  // namespace norla::model
