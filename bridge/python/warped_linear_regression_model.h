// The Python type _WarpedLinearRegressionModel and its module function
// WarpedLinearRegressionModel.
#pragma once

#include <memory>
#include <string_view>

#include "model_callables.h"
#include "model/warped_linear_regression/warped_linear_regression_model.h"
#include "model/warped_linear_regression/warped_linear_regression_model_descriptor.h"
#include "n_array/n_array.h"
#include "python_api.h"

namespace norla::python_bridge {

// The native state behind a _WarpedLinearRegressionModel.
struct warped_linear_regression_model_state {
  model::warped_linear_regression_model_descriptor descriptor;
  // The data and the model of the last successful fit. The model is shared
  // with the predictions under way, which keep it whole through a refit.
  n_array<double, 2> feature_matrix;
  n_array<double, 1> target_vector;
  std::shared_ptr<const model::warped_linear_regression_model> model;

  // The callable init0, for the cyclic collector.
  int visit(visitproc visit, void* arg) const {
    return visit_model_callables(descriptor.initializer(), nullptr, visit, arg);
  }
  void clear() { clear_model_callables(descriptor.initializer(), nullptr); }
};

// WarpedLinearRegressionModel(init0=None, fit_intercept=1, normalize=1,
// num_steps=1, tolerance=1e-4).
PyObject* make_warped_linear_regression_model(PyObject* module, PyObject* arguments,
                                              PyObject* keywords) noexcept;

// Registers _WarpedLinearRegressionModel in the module, with fit,
// make_warper, predict_latent_with_stddev and predict, and make_objective
// (after fit) unless without_make_objective.
void register_warped_linear_regression_model(std::string_view module_name, PyObject* module,
                                             bool without_make_objective);

}  // namespace norla::python_bridge
