// The Python type _TargetWarper: one fitted target warping, shared with the
// model that made it.
#pragma once

#include <memory>
#include <string_view>

#include "model/warped_linear_regression/target_warper.h"
#include "python_api.h"
#include "python_reference.h"

namespace norla::python_bridge {

// The native state behind a _TargetWarper: its share of the warper, which
// stays alive after the model that made it is refitted or freed.
using target_warper_state = std::shared_ptr<model::target_warper>;

// A new _TargetWarper sharing `warper`. Throws python_error.
python_reference make_target_warper(std::shared_ptr<model::target_warper> warper);

// Registers _TargetWarper in the module.
void register_target_warper(std::string_view module_name, PyObject* module);

}  // namespace norla::python_bridge
