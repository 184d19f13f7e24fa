/*
 * Holds a fitted two-class linear model in input units and predicts with it. The constructor
 * checks that the weights, the normalizer's means and its scales have one length, and that there
 * are labels and a loss link. It then turns the weights learned on normalized columns into
 * input-unit weights and a separate intercept, and rejects a non-finite result. predict_proba
 * applies the intercept and feature weights and maps the predictor through the link's inverse in
 * place; predict thresholds those values at 0.5 into the normalizer's labels.
 */
#include "model/linear_linked/linear_linked_classification_model.h"

#include <stdexcept>
#include <utility>

#include "model/fitted_model_checks.h"
#include "model/linear_linked/detail/input_units.h"

namespace norla::model {

using linear_linked_detail::centring_offset;
using linear_linked_detail::feature_weights_of;
using linear_linked_detail::linear_predictor;

linear_linked_classification_model::linear_linked_classification_model(
    classification_model_normalizer&& normalizer, std::shared_ptr<const linear_loss_link> loss_link,
    std::shared_ptr<const model::regularizer> regularizer, n_array<double, 1>&& weights,
    optimization_result&& result)
    : normalizer_(std::move(normalizer)),
      loss_link_(std::move(loss_link)),
      regularizer_(std::move(regularizer)),
      weights_(std::move(weights)),
      result_(std::move(result)) {
  const auto means = normalizer_.means();
  const auto scales = normalizer_.scales();
  if (weights_.size() != means.size() || scales.size() != means.size())
    throw std::invalid_argument("weights do not match the normalizer");
  if (normalizer_.labels().empty()) throw std::invalid_argument("normalizer has no labels");
  if (!loss_link_) throw std::invalid_argument("loss link is empty");

  // The normalized predictor is sum_i w_i (x_i - mu_i) / s_i, plus w_last / s_last
  // from the intercept column, which holds the constant 1 / s_last (mean 0).
  for (index_t i = 0; i < weights_.size(); ++i) weights_[i] = weights_[i] / scales[i];
  const double offset = centring_offset(weights_, means);
  intercept_ = -offset;
  // With fit_intercept, the last scaled weight is the constant w_last / s_last that the intercept
  // column contributes, and it goes into the intercept directly.
  if (normalizer_.fit_intercept()) intercept_ = weights_[weights_.size() - 1] - offset;
  // Throws when any weight or the intercept is not finite, so a model that is constructed holds a
  // finite fit.
  check_finite_fit(weights_, {intercept_});
}

n_array_view<const double, 1> linear_linked_classification_model::feature_weights() const {
  // With fit_intercept, weights_ still ends with the intercept column's weight, which is why the
  // flag is passed along with it.
  return feature_weights_of(weights_, normalizer_.fit_intercept());
}

void linear_linked_classification_model::predict_proba(n_array_view<const double, 2> features,
                                                       n_array_view<double, 1> out) const {
  linear_predictor(intercept_, feature_weights(), features, out);
  // In place: out first holds the linear predictor and then the link's inverse of it.
  loss_link_->inverse_link(out, out);
}

void linear_linked_classification_model::predict(n_array_view<const double, 2> features,
                                                 n_array_view<double, 1> out) const {
  predict_proba(features, out);
  // The normalizer mapped the smallest label to -1 and the others to +1.
  const std::vector<double>& labels = normalizer_.labels();
  const double negative = labels.front();
  const double positive = labels.size() > 1 ? labels[1] : labels.front();
  // A value of exactly 0.5 goes to the positive label, and a NaN, which fails the comparison, goes
  // to the negative one; with a single label, both cases map to that label.
  for (double& p : out) p = p >= 0.5 ? positive : negative;
}

}  // namespace norla::model
