// Checks of the training data every model makes before any work.
#pragma once

#include "n_array/n_array.h"

namespace norla::model {

// std::runtime_error "feature_matrix and target_vector are mismatched" when
// the targets are not one per row.
void check_matching_sizes(n_array_view<const double, 1> targets,
                          n_array_view<const double, 2> features);

// std::runtime_error "feature_matrix has non-finite entries".
void check_finite_features(n_array_view<const double, 2> features);

// std::runtime_error "target_vector has non-finite entries".
void check_finite_targets(n_array_view<const double, 1> targets);

}  // namespace norla::model
