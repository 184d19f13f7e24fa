// Default components of the linear-linked models, shared by the
// classification and regression descriptors.
#pragma once

#include <functional>
#include <memory>

#include "model/linear_linked/linear_loss_link.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"
#include "optimization/trust_region_optimizer_options.h"

namespace norla::model {

// Fills the start point of the hyperparameter search (every entry of the
// view). The same type as the ridge model's initializer.
using hyperparameter_initializer = std::function<void(n_array_view<double, 1>)>;

// The hyperparameter search stops at a scaled gradient of 0.1: the criterion
// is flat near its optimum, and every evaluation costs an inner solve.
trust_region_optimizer_options default_hyperparameter_optimizer_options();

// The inner weight solve is held to a scaled gradient of 1e-4, since the
// criterion's derivatives assume the weights are at the inner optimum.
trust_region_optimizer_options default_weight_optimizer_options();

}  // namespace norla::model
