// Shared steps of the fitted linear-linked models: the back-conversion of
// normalized weights to input units and the linear predictor.
#pragma once

#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

// sum_i weights_i means_i, a plain sum from 0.0 in index order: the part of
// the normalized predictor that centring moved out of the features.
double centring_offset(n_array_view<const double, 1> weights, n_array_view<const double, 1> means);

// The feature weights: all weights but the last one with fit_intercept.
n_array_view<const double, 1> feature_weights_of(n_array_view<const double, 1> weights,
                                                 bool fit_intercept);

// out = intercept + X feature_weights. Throws std::invalid_argument when X
// does not have one column per feature weight or out one entry per row.
void linear_predictor(double intercept, n_array_view<const double, 1> feature_weights,
                      n_array_view<const double, 2> features, n_array_view<double, 1> out);

}  // namespace norla::model::linear_linked_detail
