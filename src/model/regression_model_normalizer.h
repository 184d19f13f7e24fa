// Normalization of regression data: centred and scaled columns and targets.
#pragma once

#include "model/model_normalizer.h"
#include "n_array/n_array.h"

namespace norla::model {

struct regression_model_normalizer_options {
  bool center_target = true;
  bool center_features = true;
  bool fit_intercept = true;
  bool scale_target = true;
  bool scale_features = true;
};

struct target_scaling {
  double mean = 0.0;
  double scale = 1.0;
};

// mean: the compensated mean of the targets with center_target, else 0.
// scale: with scale_target the Euclidean norm of the targets minus the mean,
// 1 when that norm is exactly 0; else 1.
target_scaling compute_target_scaling(const regression_model_normalizer_options& options,
                                      n_array_view<const double, 1> targets);

// Accepts any data: non-finite values propagate into the statistics, and no
// rows give NaN means.
class regression_model_normalizer final : public model_normalizer {
 public:
  regression_model_normalizer(const regression_model_normalizer_options& options,
                              n_array_view<const double, 1> targets,
                              n_array_view<const double, 2> features);

  index_t num_normalized_features() const override { return means_.size(); }
  void normalize_features(n_array_view<const double, 2> features,
                          n_array_view<double, 2> normalized) const override;
  // normalized_i = (targets_i - target_mean()) / target_scale().
  void normalize_targets(n_array_view<const double, 1> targets,
                         n_array_view<double, 1> normalized) const override;

  const regression_model_normalizer_options& options() const { return options_; }
  bool fit_intercept() const { return options_.fit_intercept; }
  // One per normalized column; the intercept column's are 0 and sqrt(rows).
  n_array_view<const double, 1> means() const { return means_.view(); }
  n_array_view<const double, 1> scales() const { return scales_.view(); }
  double target_mean() const { return target_mean_; }
  double target_scale() const { return target_scale_; }

 private:
  regression_model_normalizer_options options_;
  n_array<double, 1> means_;
  n_array<double, 1> scales_;
  double target_mean_;
  double target_scale_;
};

}  // namespace norla::model
