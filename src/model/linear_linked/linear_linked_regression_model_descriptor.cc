/*
 * Configures and runs linear-linked regression fits. The constructor keeps the normalizer options
 * and takes the fit components, with l2 as the link kind when none is given. fit validates the
 * data, builds the normalizer, runs the penalized fit on it and hands the normalizer, the penalty,
 * the weights and the search result to the model, which converts them to input units.
 */
#include "model/linear_linked/linear_linked_regression_model_descriptor.h"

#include <utility>

#include "common/blas_threads.h"
#include "model/linear_linked/detail/hyperparameter_search.h"
#include "model/training_data_checks.h"

namespace norla::model {

linear_linked_regression_model_descriptor::linear_linked_regression_model_descriptor(
    linear_linked_regression_model_options&& options)
    : normalizer_options_(options.normalizer_options),
      components_(linear_linked_detail::take_fit_components(options, loss_link_kind::l2)) {}

linear_linked_regression_model linear_linked_regression_model_descriptor::fit(
    n_array_view<const double, 1> targets, const std::shared_ptr<const regularizer>& regularizer,
    n_array_view<const double, 2> features) const {
  // The order of these checks decides which error is reported when the data fails more than one of
  // them.
  check_matching_sizes(targets, features);
  linear_linked_detail::check_not_empty(features);
  check_finite_features(features);
  check_finite_targets(targets);

  // The guard lives until fit returns, so it covers the normalization and both optimizations.
  const reproducible_fit_blas hold(features.cols());
  regression_model_normalizer normalizer(normalizer_options_, targets, features);
  linear_linked_detail::penalized_fit fit = linear_linked_detail::fit_penalized(
      normalizer, components_, regularizer, features, targets);
  // The normalizer is moved only after fit_penalized no longer uses it. fit.penalty is the penalty
  // actually used, which may differ from the regularizer argument when that argument is empty.
  return linear_linked_regression_model(std::move(normalizer), components_.loss_link,
                                        std::move(fit.penalty), std::move(fit.weights),
                                        std::move(fit.result));
}

}  // namespace norla::model
