// Normalization of a model's training data.
#pragma once

#include "n_array/n_array.h"

namespace norla::model {

// Computed once from the training targets and feature matrix; then maps
// feature matrices (rows x p) to normalized ones (rows x
// num_normalized_features(), the intercept column last when there is one)
// and targets to normalized targets. Views of mismatched sizes throw
// std::invalid_argument.
class model_normalizer {
 public:
  virtual ~model_normalizer() = default;

  virtual index_t num_normalized_features() const = 0;
  virtual void normalize_features(n_array_view<const double, 2> features,
                                  n_array_view<double, 2> normalized) const = 0;
  virtual void normalize_targets(n_array_view<const double, 1> targets,
                                 n_array_view<double, 1> normalized) const = 0;
};

}  // namespace norla::model
