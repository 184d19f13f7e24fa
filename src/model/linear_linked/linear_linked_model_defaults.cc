#include "model/linear_linked/linear_linked_model_defaults.h"

namespace norla::model {
namespace {

// The options' own defaults, but for the gradient tolerance.
trust_region_optimizer_options with_gradient_tolerance(double gradient_tolerance) {
  trust_region_optimizer_options options;
  options.gradient_tolerance = gradient_tolerance;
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
