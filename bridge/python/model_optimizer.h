// The trust-region search every model type runs over its hyperparameters
// (and the logistic model over its weights too).
#pragma once

#include <memory>

#include "optimization/trust_region_optimizer.h"

namespace norla::python_bridge {

// A trust-region optimizer that stops at the given value and scaled-gradient
// tolerances, with the settings of every model type: no acceptance
// threshold, the radius shrunk by 4 below a reduction ratio of 1/4 and
// doubled above 3/4, steps scaled by the Hessian diagonal; pending signals
// are handled before every iteration, and a handler's exception ends the run.
std::unique_ptr<trust_region_optimizer> make_optimizer(double value_tolerance,
                                                       double gradient_tolerance);

}  // namespace norla::python_bridge
