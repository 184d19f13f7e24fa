// The Python type _RidgeRegressionModel and its module function
// RidgeRegressionModel.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "grouper_bridge.h"
#include "model_callables.h"
#include "model/ridge_regression/ridge_regression_model.h"
#include "model/ridge_regression/ridge_regression_model_descriptor.h"
#include "n_array/n_array.h"
#include "python_api.h"

namespace norla::python_bridge {

// The native state behind a _RidgeRegressionModel.
struct ridge_regression_model_state {
  model::ridge_regression_model_descriptor descriptor;
  // The num_groups keyword (0 to 2^32 - 1); 0 leaves the grouping
  // to the grouping mode.
  index_t num_groups = 0;
  std::optional<grouper_bridge> grouper;
  // The data and the model of the last successful fit. The model is shared
  // with the predictions under way, which keep it whole through a refit.
  n_array<double, 2> feature_matrix;
  n_array<double, 1> target_vector;
  std::shared_ptr<const model::ridge_regression_model> model;

  // The callables init0 and grouper, for the cyclic collector.
  int visit(visitproc visit, void* arg) const {
    return visit_model_callables(descriptor.initializer(), grouper ? &*grouper : nullptr, visit,
                                 arg);
  }
  void clear() { clear_model_callables(descriptor.initializer(), grouper ? &*grouper : nullptr); }
};

// RidgeRegressionModel(init0=None, fit_intercept=1, normalize=1, score="gcv",
// grouping_mode="all", num_groups=0, grouper=None, tolerance=1e-4).
PyObject* make_ridge_regression_model(PyObject* module, PyObject* arguments,
                                      PyObject* keywords) noexcept;

// Registers _RidgeRegressionModel (with fit and predict) in the module.
void register_ridge_regression_model(std::string_view module_name, PyObject* module);

}  // namespace norla::python_bridge
