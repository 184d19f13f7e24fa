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

// sqrt(sum_i (values_i - mean)^2) without overflow or underflow of the
// squares (deviations beyond about 1e154 or below about 1e-154): every
// deviation is divided by the power of two of the largest one before it is
// squared. That division is exact, so wherever the plain sum neither
// overflows nor underflows the result is bitwise the same.
double centred_norm(n_array_view<const double, 1> values, double mean);

// The centred norm, 1 when it is exactly 0 so that the values can be divided
// by it.
double centred_norm_or_one(n_array_view<const double, 1> values, double mean);

feature_scaling compute_feature_scaling(n_array_view<const double, 2> features, bool center,
                                        bool scale, bool fit_intercept);

// normalized(i, j) = (features(i, j) - means[j]) / scales[j] for the p
// feature columns and, with fit_intercept, the constant 1 / scales[p] in the
// last column. Throws std::invalid_argument when the shapes do not match.
void apply_feature_scaling(n_array_view<const double, 1> means,
                           n_array_view<const double, 1> scales, bool fit_intercept,
                           n_array_view<const double, 2> features,
                           n_array_view<double, 2> normalized);

}  // namespace norla::model
