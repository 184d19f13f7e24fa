// The two ways a ridge fit searches its hyperparameters.
#pragma once

#include <memory>

#include "model/regression_model_normalizer.h"
#include "model/ridge_regression/ridge_regression_model.h"
#include "model/ridge_regression/ridge_regression_model_options.h"
#include "model/ridge_regression/ridge_regression_objective.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model::ridge_regression_detail {

// One hyperparameter per penalized column: the initializer fills the start
// point of num_hyperparameters entries, the optimizer minimises the criterion
// from there, and the weights are fitted at the optimum.
//
// Throws std::bad_function_call for an empty initializer,
// optimizer_undefined_error when the criterion is undefined at the start
// point (a start value that is zero or not finite among them) and
// std::runtime_error "failed to fit weight vector" when the weights at the
// optimum are not defined.
ridge_regression_model fit_ungrouped(index_t num_hyperparameters,
                                     const regression_model_normalizer& normalizer,
                                     const hyperparameter_initializer& initializer,
                                     const trust_region_optimizer& optimizer,
                                     ridge_regression_objective& objective);

// One hyperparameter per group: groups holds the group of every
// hyperparameter variable, numbers 0 to k - 1 each in use. The initializer
// fills k start values; the fitted model records the per-variable
// hyperparameters and the groups. Errors as fit_ungrouped.
ridge_regression_model fit_grouped(const regression_model_normalizer& normalizer,
                                   const hyperparameter_initializer& initializer,
                                   const trust_region_optimizer& optimizer,
                                   const std::shared_ptr<ridge_regression_objective>& objective,
                                   n_array_view<const index_t, 1> groups);

// The optimum over the group values from x0, and the per-variable
// hyperparameters it expands to (on the resource). A single group, one
// penalty shared by every penalized column, is searched in the criterion's
// shared-penalty form when it has one, other groupings in its grouped form
// when it has one.
struct grouped_optimum {
  optimization_result result;
  n_array<double, 1> expanded;
};
grouped_optimum optimize_grouped(const trust_region_optimizer& optimizer,
                                 const std::shared_ptr<ridge_regression_objective>& objective,
                                 n_array_view<const index_t, 1> groups,
                                 n_array_view<const double, 1> x0,
                                 std::pmr::memory_resource* resource);

// The penalized fit for the per-variable hyperparameters (p entries, one per
// normalized column), on the default resource. Throws std::runtime_error
// "failed to fit weight vector" when it is not defined.
n_array<double, 1> fit_weights(const ridge_regression_objective& objective,
                               n_array_view<const double, 1> hyperparameters,
                               index_t num_weights,
                               std::pmr::memory_resource* resource);

}  // namespace norla::model::ridge_regression_detail
