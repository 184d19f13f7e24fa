/*
 * The constructor fits the per-column scaling and collects the distinct training labels.
 * normalize_features reuses the stored means and scales, and normalize_targets maps each value to
 * -1 or +1 by comparing it with the smallest label.
 */
#include "model/classification_model_normalizer.h"

#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

#include "model/feature_scaling.h"

namespace norla::model {

namespace {

// The distinct targets, ascending; every target must be finite.
std::vector<double> distinct_labels(n_array_view<const double, 1> targets) {
  // The set sorts the values and drops duplicates; -0.0 and 0.0 compare equal, so they count as
  // one label.
  std::set<double> labels;
  for (const double y : targets) {
    if (!std::isfinite(y)) throw invalid_target_error();
    labels.insert(y);
  }
  return {labels.begin(), labels.end()};
}

}  // namespace

classification_model_normalizer::classification_model_normalizer(
    const classification_model_normalizer_options& options,
    n_array_view<const double, 1> targets, n_array_view<const double, 2> features)
    : options_(options) {
  feature_scaling scaling = compute_feature_scaling(
      features, options.center_features, options.scale_features, options.fit_intercept);
  means_ = std::move(scaling.means);
  scales_ = std::move(scaling.scales);
  labels_ = distinct_labels(targets);
  // Example: targets {3, 7, 3} give labels {3, 7}, which matches the default num_labels of 2;
  // targets {3, 3} would throw.
  if (static_cast<index_t>(labels_.size()) != options.num_labels) throw invalid_target_error();
}

void classification_model_normalizer::normalize_features(
    n_array_view<const double, 2> features, n_array_view<double, 2> normalized) const {
  apply_feature_scaling(means_, scales_, options_.fit_intercept, features, normalized);
}

void classification_model_normalizer::normalize_targets(n_array_view<const double, 1> targets,
                                                        n_array_view<double, 1> normalized) const {
  // With labels {3, 7}, targets {3, 7, 5} become {-1, +1, +1}, because only equality with the
  // smallest label gives -1.
  if (normalized.size() != targets.size())
    throw std::invalid_argument("target vectors of different sizes");
  // Without labels (no training targets) no value is the smallest label.
  for (index_t i = 0; i < targets.size(); ++i)
    normalized[i] = !labels_.empty() && targets[i] == labels_.front() ? -1.0 : 1.0;
}

}  // namespace norla::model
