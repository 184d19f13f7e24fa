// Settings of a warped linear regression model.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "model/regression_model_normalizer.h"
#include "model/warped_linear_regression/target_warper_descriptor.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model {

// Fills the start point of the search over the warping parameters (every
// entry of the view).
using warping_initializer = std::function<void(n_array_view<double, 1>)>;

struct warped_linear_regression_model_options {
  // The model's constant is carried by centring: fit_intercept must stay
  // false (the normalized matrix keeps exactly the input's columns).
  regression_model_normalizer_options normalizer_options{.center_target = true,
                                                         .center_features = true,
                                                         .fit_intercept = false,
                                                         .scale_target = true,
                                                         .scale_features = true};
  // Re-draws of degenerate warping steps the criterion may make during a fit.
  std::int64_t max_rebases = std::numeric_limits<std::int64_t>::max();
  // Empty: the descriptor builds one with its default settings.
  std::unique_ptr<trust_region_optimizer> optimizer;
  // Empty: uniform draws on [-1, 1) from a generator seeded with 0, the same
  // on every call.
  warping_initializer initializer;
  // The warping family; must be set.
  std::unique_ptr<target_warper_descriptor> warper_descriptor;
};

}  // namespace norla::model
