// Builds the hyperparameter criterion of a ridge fit from the training data.
#pragma once

#include <memory>

#include "model/regression_model_normalizer.h"
#include "model/ridge_regression/ridge_regression_model_options.h"
#include "model/ridge_regression/ridge_regression_objective.h"
#include "n_array/n_array.h"

namespace norla::model::ridge_regression_detail {

// Rejects training data that no ridge criterion can judge, with
// std::runtime_error:
//   "feature_matrix and target_vector are mismatched"  (targets != rows);
//   "feature_matrix has non-finite entries";
//   "target_vector has non-finite entries";
//   "number of features must be less than the number of data points"  (no
//     rows, or more normalized columns, intercept column included, than
//     rows: the penalized problem would have no QR factor of full height).
void check_training_data(n_array_view<const double, 1> targets,
                         n_array_view<const double, 2> features, bool fit_intercept);

// The criterion chosen by score over the normalized design X' and targets y'
// built by the normalizer; the leave-one-out criterion takes both arrays
// over, the others keep only what they derive from them. Expects data that
// passed check_training_data. The range-risk criterion throws
// std::runtime_error "feature_matrix has linear dependent columns" for a
// rank-deficient design.
std::unique_ptr<ridge_regression_objective> make_ridge_objective(
    ridge_regression_score score, const regression_model_normalizer& normalizer,
    n_array_view<const double, 1> targets, n_array_view<const double, 2> features);

}  // namespace norla::model::ridge_regression_detail
