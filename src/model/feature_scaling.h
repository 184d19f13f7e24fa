// Column statistics shared by the regression and classification normalizers.
#pragma once

#include "n_array/n_array.h"

namespace norla::model {

// One mean and one scale per normalized column: with center, the
// compensated column mean (else 0); with scale, the Euclidean norm of the
// column minus that mean, 1 when the norm is exactly 0 (else 1); with
// fit_intercept, a last column of mean 0 and scale sqrt(rows), so that the
// constant column normalizes to 1 / sqrt(rows).
struct feature_scaling {
  n_array<double, 1> means;
  n_array<double, 1> scales;
};

feature_scaling compute_feature_scaling(n_array_view<const double, 2> features, bool center,
                                        bool scale, bool fit_intercept);

// normalized(i, j) = (features(i, j) - means[j]) / scales[j] for the feature
// columns and, when there is one more scale than feature columns, the
// constant 1 / scales[p] in the last column. Throws std::invalid_argument
// when the shapes do not match.
void apply_feature_scaling(n_array_view<const double, 1> means,
                           n_array_view<const double, 1> scales,
                           n_array_view<const double, 2> features,
                           n_array_view<double, 2> normalized);

}  // namespace norla::model
