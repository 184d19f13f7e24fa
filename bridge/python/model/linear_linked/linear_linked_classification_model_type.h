// The Python type _LogisticRegressionModel and its module function
// LogisticRegressionModel.
#pragma once

#include <memory>
#include <string_view>

#include "grouper_bridge.h"
#include "model_callables.h"
#include "model/linear_linked/linear_linked_classification_model.h"
#include "model/linear_linked/linear_linked_classification_model_descriptor.h"
#include "n_array/n_array.h"
#include "penalty.h"
#include "python_api.h"

namespace norla::python_bridge {

// The native state behind a _LogisticRegressionModel.
struct logistic_regression_model_state {
  static constexpr const char* fit_failure = "failed to fit LogisticRegressionModel";

  model::linear_linked_classification_model_descriptor descriptor;
  // Without a callable every feature shares one hyperparameter.
  grouper_bridge grouper;
  penalty_mode penalty = penalty_mode::l2;
  // The data and the model of the last successful fit. The model is shared
  // with the predictions under way, which keep it whole through a refit.
  n_array<double, 2> feature_matrix;
  n_array<double, 1> target_vector;
  std::shared_ptr<const model::linear_linked_classification_model> model;
  // The callables init0 and grouper, for the cyclic collector.
  int visit(visitproc visit, void* arg) const {
    return visit_model_callables(descriptor.initializer(), &grouper, visit, arg);
  }
  void clear() { clear_model_callables(descriptor.initializer(), &grouper); }
};

// LogisticRegressionModel(init0=None, fit_intercept=1, normalize=1,
// penalty="l2", grouper=None, tolerance=1e-4).
PyObject* make_logistic_regression_model(PyObject* module, PyObject* arguments,
                                         PyObject* keywords) noexcept;

// Registers _LogisticRegressionModel in the module: fit, predict_proba and
// predict, plus make_objective unless without_make_objective.
void register_logistic_regression_model(std::string_view module_name, PyObject* module,
                                        bool without_make_objective);

}  // namespace norla::python_bridge
