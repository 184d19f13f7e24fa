/*
 * Builds the regression normalizer from training data and then applies it. The constructor
 * computes the per-column feature means and scales, including the intercept handling, and the
 * target's mean and scale. Both normalize methods are const and only read those stored statistics.
 */
#include "model/regression_model_normalizer.h"

#include <stdexcept>
#include <utility>

#include "common/neumaier_sum.h"
#include "model/feature_scaling.h"

namespace norla::model {

target_scaling compute_target_scaling(const regression_model_normalizer_options& options,
                                      n_array_view<const double, 1> targets) {
  target_scaling result;
  if (options.center_target) result.mean = neumaier_mean(targets);
  // The scale is taken around result.mean, so the mean has to be set first; without center_target
  // it stays 0 and this becomes the plain norm. Example: targets {1, 3} with both options give
  // mean 2 and scale √2, so 1 maps to -0.707.
  if (options.scale_target) result.scale = centred_norm_or_one(targets, result.mean);
  return result;
}

regression_model_normalizer::regression_model_normalizer(
    const regression_model_normalizer_options& options, n_array_view<const double, 1> targets,
    n_array_view<const double, 2> features)
    : options_(options) {
  feature_scaling scaling = compute_feature_scaling(
      features, options.center_features, options.scale_features, options.fit_intercept);
  means_ = std::move(scaling.means);
  scales_ = std::move(scaling.scales);
  const target_scaling target = compute_target_scaling(options, targets);
  target_mean_ = target.mean;
  target_scale_ = target.scale;
}

void regression_model_normalizer::normalize_features(n_array_view<const double, 2> features,
                                                     n_array_view<double, 2> normalized) const {
  apply_feature_scaling(means_, scales_, options_.fit_intercept, features, normalized);
}

void regression_model_normalizer::normalize_targets(n_array_view<const double, 1> targets,
                                                    n_array_view<double, 1> normalized) const {
  // The check runs before the loop, so a mismatched output is left unwritten.
  if (normalized.size() != targets.size())
    throw std::invalid_argument("target vectors of different sizes");
  for (index_t i = 0; i < targets.size(); ++i)
    normalized[i] = (targets[i] - target_mean_) / target_scale_;
}

}  // namespace norla::model
