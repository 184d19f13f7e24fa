// The steps a linear-linked fit shares between its classification and
// regression forms: input checks, the default penalty, the hyperparameter
// search and the weights at its result.
#pragma once

#include <memory>

#include "model/linear_linked/detail/aloocv_objective.h"
#include "model/linear_linked/detail/fit_components.h"
#include "model/linear_linked/linear_linked_model_defaults.h"
#include "model/linear_linked/regularizer.h"
#include "n_array/n_array.h"
#include "optimization/optimization_result.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model::linear_linked_detail {

// std::runtime_error "feature_matrix and target_vector are empty" without
// rows: no inner problem and no leave-one-out loss exist.
void check_not_empty(n_array_view<const double, 2> features);

// The given regularizer, or the default ridge penalty over num_columns
// normalized columns of which num_features are features: one hyperparameter
// shared by every feature weight and, with regularize_intercept, the
// intercept column's; otherwise the intercept column's is fixed at 0.
std::shared_ptr<const regularizer> regularizer_or_default(
    const std::shared_ptr<const regularizer>& given, index_t num_columns, index_t num_features,
    bool regularize_intercept);

// The outcome of a search: its result and the inner weights (normalized
// scale, default resource) at exactly result.x.
struct hyperparameter_fit {
  n_array<double, 1> weights;
  optimization_result result;
};

// Minimises the objective over its num_hyperparameters() hyperparameters
// from the initializer's start point (the regularizer's
// initial_hyperparameters when the initializer is empty), then solves the
// inner problem again at the point returned: the optimiser may have ended on
// a rejected trial, or by an error, after evaluating elsewhere, and the
// weights must belong to the hyperparameters reported. A failed solve there
// is std::runtime_error "failed to fit weight vector".
hyperparameter_fit search_hyperparameters(aloocv_objective& objective,
                                          const regularizer& penalty,
                                          const hyperparameter_initializer& initializer,
                                          const trust_region_optimizer& optimizer);

// The penalty of a descriptor's fit: regularizer_or_default of the given
// regularizer over the normalizer's columns, of which num_features are
// features.
std::shared_ptr<const regularizer> fit_penalty(const model_normalizer& normalizer,
                                               const fit_components& components,
                                               const std::shared_ptr<const regularizer>& given,
                                               index_t num_features);

// The approximate leave-one-out objective of the data under penalty, with the
// components' link, weight optimizer and intercept setting.
std::unique_ptr<aloocv_objective> make_fit_objective(const model_normalizer& normalizer,
                                                     const fit_components& components,
                                                     std::shared_ptr<const regularizer> penalty,
                                                     n_array_view<const double, 2> features,
                                                     n_array_view<const double, 1> targets);

// A descriptor's fit of checked data: fit_penalty, then
// search_hyperparameters over make_fit_objective.
struct penalized_fit {
  std::shared_ptr<const regularizer> penalty;
  n_array<double, 1> weights;
  optimization_result result;
};

penalized_fit fit_penalized(const model_normalizer& normalizer, const fit_components& components,
                            const std::shared_ptr<const regularizer>& regularizer,
                            n_array_view<const double, 2> features,
                            n_array_view<const double, 1> targets);

}  // namespace norla::model::linear_linked_detail
