// The `penalty` keyword of the linear-linked model types and the regularizer
// each fit builds from it and the grouper's answer.
#pragma once

#include <cstdint>
#include <memory>

#include "grouper_bridge.h"
#include "model/linear_linked/regularizer.h"
#include "n_array/n_array.h"
#include "python_api.h"

namespace norla::python_bridge {

enum class penalty_mode : std::int32_t {
  l2 = 0,          // ridge
  l1 = 1,          // lasso
  elasticnet = 2,  // elastic net
  bridge = 3,      // bridge
};

// "l2", "l1", "elasticnet" or "bridge", exactly; otherwise RuntimeError
// "unknown penalty mode %s" (python_error).
penalty_mode parse_penalty(const char* text);

// The penalty of a fit on p feature columns: the grouper's grouping of the
// features (Python objects X and y are what the caller received), plus, with
// fit_intercept, the intercept column fixed at 0.0 so that it is never
// penalized. The smoothed penalties use the threshold 0.01.
std::shared_ptr<const model::regularizer> make_regularizer(const grouper_bridge& grouper,
                                                           penalty_mode penalty,
                                                           bool fit_intercept, index_t p,
                                                           PyObject* features, PyObject* targets);

}  // namespace norla::python_bridge
