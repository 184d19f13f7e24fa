// Settings of a ridge regression model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "model/regression_model_normalizer.h"
#include "model/variable_grouping.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model {

// The criterion that chooses the ridge hyperparameters. Any other value
// behaves as loocv.
enum class ridge_regression_score : std::int32_t {
  loocv = 0,       // exact leave-one-out cross-validation
  gcv = 1,         // generalised cross-validation
  range_risk = 2,  // unbiased estimate of the risk in the range of the design
};

// Fills the start point of the hyperparameter search (every entry of the view).
using hyperparameter_initializer = std::function<void(n_array_view<double, 1>)>;

struct ridge_regression_model_options {
  ridge_regression_score score = ridge_regression_score::gcv;
  // The grouping of the hyperparameters when a fit is given none. Any other
  // value behaves as all.
  variable_grouping_mode grouping_mode = variable_grouping_mode::all;
  regression_model_normalizer_options normalizer_options;
  // Whether the intercept column carries a hyperparameter; read only with
  // normalizer_options.fit_intercept.
  bool regularize_intercept = false;
  // Empty: the descriptor builds one with its default settings.
  std::unique_ptr<trust_region_optimizer> optimizer;
  // Empty: every start value is 0.1.
  hyperparameter_initializer initializer;
};

}  // namespace norla::model
