/*
 * Builds the trust-region optimizer every model type uses: the caller supplies only the two
 * tolerances, and all other settings are fixed.
 */
#include "model_optimizer.h"

#include "interpreter_lock.h"

namespace norla::python_bridge {

std::unique_ptr<trust_region_optimizer> make_optimizer(double value_tolerance,
                                                       double gradient_tolerance) {
  trust_region_optimizer_options options;
  // The linear-linked regression passes one keyword for both tolerances.
  options.value_tolerance = value_tolerance;
  options.gradient_tolerance = gradient_tolerance;
  options.acceptance_threshold = 0.0;
  options.shrink_threshold = 0.25;
  options.expand_threshold = 0.75;
  options.shrink_factor = 0.25;
  options.expand_factor = 2.0;
  options.diagonal_scaling = true;
  options.epsilon = 2.220446049250313e-16;  // 2^-52
  // Ctrl-C ends a fit between iterations with KeyboardInterrupt.
  options.interruption_check = &check_for_interruption;
  return make_trust_region_optimizer(options);
}

}  // namespace norla::python_bridge
