// The Python type _Objective: the value, gradient and Hessian of a model's
// hyperparameter criterion at any point.
#pragma once

#include <memory>
#include <string_view>

#include "n_array/n_array.h"
#include "optimization/second_order_objective.h"
#include "python_api.h"
#include "python_reference.h"

namespace norla::python_bridge {

// The native state behind an _Objective.
struct objective_state {
  std::unique_ptr<second_order_objective> objective;
  // The number of variables of the objective.
  index_t dimension = 0;
};

// A new _Objective owning `objective`, a function of `dimension` variables.
// Throws python_error.
python_reference make_objective_object(std::unique_ptr<second_order_objective> objective,
                                       index_t dimension);

// Registers _Objective (full type name "norla._Objective") in the module.
void register_objective(PyObject* module);

}  // namespace norla::python_bridge
