// Normalization of two-class data: scaled columns, targets mapped to -1/+1.
#pragma once

#include <vector>

#include "model/invalid_target_error.h"
#include "model/model_normalizer.h"
#include "n_array/n_array.h"

namespace norla::model {

struct classification_model_normalizer_options {
  bool center_features = true;
  bool scale_features = true;
  bool fit_intercept = true;
  // The number of distinct target values the training targets must have.
  index_t num_labels = 2;
};

class classification_model_normalizer final : public model_normalizer {
 public:
  // Throws invalid_target_error when a target is not finite or the targets
  // do not have exactly options.num_labels distinct values.
  classification_model_normalizer(const classification_model_normalizer_options& options,
                                  n_array_view<const double, 1> targets,
                                  n_array_view<const double, 2> features);

  index_t num_normalized_features() const override { return means_.size(); }
  void normalize_features(n_array_view<const double, 2> features,
                          n_array_view<double, 2> normalized) const override;
  // -1 for the smallest label, +1 for any other value (NaN included).
  void normalize_targets(n_array_view<const double, 1> targets,
                         n_array_view<double, 1> normalized) const override;

  const classification_model_normalizer_options& options() const { return options_; }
  bool fit_intercept() const { return options_.fit_intercept; }
  n_array_view<const double, 1> means() const { return means_.view(); }
  n_array_view<const double, 1> scales() const { return scales_.view(); }
  // The distinct training targets, ascending.
  const std::vector<double>& labels() const { return labels_; }

 private:
  classification_model_normalizer_options options_;
  n_array<double, 1> means_;
  n_array<double, 1> scales_;
  std::vector<double> labels_;
};

}  // namespace norla::model
