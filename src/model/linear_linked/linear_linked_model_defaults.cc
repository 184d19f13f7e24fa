#include "model/linear_linked/linear_linked_model_defaults.h"

namespace norla::model {
namespace {

trust_region_optimizer_options with_gradient_tolerance(double gradient_tolerance) {
  trust_region_optimizer_options options;
  options.value_tolerance = 1e-4;
  options.gradient_tolerance = gradient_tolerance;
  options.acceptance_threshold = 0.0;
  options.shrink_threshold = 0.25;
  options.expand_threshold = 0.75;
  options.shrink_factor = 0.25;
  options.expand_factor = 2.0;
  options.diagonal_scaling = true;
  options.epsilon = 2.220446049250313e-16;
  return options;
}

}  // namespace

trust_region_optimizer_options default_hyperparameter_optimizer_options() {
  return with_gradient_tolerance(0.1);
}

trust_region_optimizer_options default_weight_optimizer_options() {
  return with_gradient_tolerance(1e-4);
}

}  // namespace norla::model
