/*
 * Builds the fitted regression model from a fit on the normalized scale. The constructor checks
 * the weights against the normalizer, rescales them into input units, folds the target mean, the
 * centring offset and the intercept column's weight into intercept_, and then checks that
 * everything is finite. feature_weights drops the intercept column's weight, and predict applies
 * the intercept and those weights to raw rows.
 */
#include "model/linear_linked/linear_linked_regression_model.h"

#include <stdexcept>
#include <utility>

#include "model/fitted_model_checks.h"
#include "model/linear_linked/detail/input_units.h"

namespace norla::model {

using linear_linked_detail::centring_offset;
using linear_linked_detail::feature_weights_of;
using linear_linked_detail::linear_predictor;

linear_linked_regression_model::linear_linked_regression_model(
    regression_model_normalizer&& normalizer, std::shared_ptr<const linear_loss_link> loss_link,
    std::shared_ptr<const model::regularizer> regularizer, n_array<double, 1>&& weights,
    optimization_result&& result)
    : normalizer_(std::move(normalizer)),
      loss_link_(std::move(loss_link)),
      regularizer_(std::move(regularizer)),
      weights_(std::move(weights)),
      result_(std::move(result)) {
  // The weights must be checked against the means and scales before the loop below, because it
  // reads scales[i] for every weight index.
  const auto means = normalizer_.means();
  const auto scales = normalizer_.scales();
  if (weights_.size() != means.size() || scales.size() != means.size())
    throw std::invalid_argument("weights do not match the normalizer");
  if (!loss_link_) throw std::invalid_argument("loss link is empty");

  // The normalized model predicts (y - t_mean) / t_scale from (x_i - mu_i) / s_i,
  // so in input units w_i -> (t_scale / s_i) w_i and the centring moves into
  // the intercept; the intercept column holds the constant 1 / s_last.
  const double target_scale = normalizer_.target_scale();
  // Each weight gets the factor target_scale / scale_i; for example, a target scale of 2, a column
  // scale of 4 and a weight of 0.5 give 0.25.
  for (index_t i = 0; i < weights_.size(); ++i)
    weights_[i] = (target_scale / scales[i]) * weights_[i];
  // The offset is computed from the already rescaled weights, so it must come after the loop;
  // subtracting it from the target mean moves the centring into the intercept.
  const double offset = centring_offset(weights_, means);
  intercept_ = normalizer_.target_mean() - offset;
  // The intercept column's rescaled weight is its constant contribution. It is added here only
  // when an intercept was fitted, and it also stays as the last entry of weights_.
  if (normalizer_.fit_intercept()) intercept_ += weights_[weights_.size() - 1];
  // The check runs on the converted values, because dividing by a small column scale can overflow
  // a weight that was finite on the normalized scale.
  check_finite_fit(weights_, {intercept_});
}

n_array_view<const double, 1> linear_linked_regression_model::feature_weights() const {
  return feature_weights_of(weights_, normalizer_.fit_intercept());
}

void linear_linked_regression_model::predict(n_array_view<const double, 2> features,
                                             n_array_view<double, 1> out) const {
  linear_predictor(intercept_, feature_weights(), features, out);
}

}  // namespace norla::model
