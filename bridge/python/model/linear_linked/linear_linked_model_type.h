// What the two linear-linked model types share: the constructor's keywords,
// fit, predict and the attributes, over a state type of this shape:
//
//   struct State {
//     Descriptor descriptor;             // normalizer_options(), fit(y, r, X)
//     grouper_bridge grouper;
//     penalty_mode penalty;
//     n_array<double, 2> feature_matrix;  // the data of the last successful fit
//     n_array<double, 1> target_vector;
//     std::shared_ptr<const FittedModel> model;
//     static constexpr const char* fit_failure;  // "failed to fit <Model>"
//   };
#pragma once

#include <memory>
#include <utility>

#include "conversions.h"
#include "entry_point.h"
#include "grouper_bridge.h"
#include "interpreter_lock.h"
#include "model_type.h"
#include "n_array/n_array.h"
#include "native_object.h"
#include "penalty.h"
#include "python_api.h"
#include "python_error.h"
#include "python_reference.h"

namespace norla::python_bridge {

// The keywords common to LogisticRegressionModel and
// LinearLinkedRegressionModel, format "|OiisOd".
struct linear_linked_keywords {
  PyObject* init0 = nullptr;
  int fit_intercept = 1;
  int normalize = 1;
  const char* penalty = "l2";
  PyObject* grouper = nullptr;
  double tolerance = 1e-4;
};

// Parses the keywords with `format` (which names the function); a tolerance
// not greater than 0 (NaN included) is RuntimeError "tolerance must be
// greater than 0". Throws python_error.
linear_linked_keywords parse_linear_linked_keywords(PyObject* arguments, PyObject* keywords,
                                                    const char* format);

// The grouper keyword: a grouper holding the callable, or an empty one.
grouper_bridge make_grouper(PyObject* grouper);

namespace linear_linked_type {

// The penalty of a fit or make_objective on p feature columns, from the
// state's penalty keyword, its grouper's answer for (X, y) and its intercept.
template <class State>
std::shared_ptr<const model::regularizer> make_regularizer(const State& state, index_t p,
                                                           PyObject* x_object,
                                                           PyObject* y_object) {
  return python_bridge::make_regularizer(state.grouper, state.penalty,
                                         state.descriptor.normalizer_options().fit_intercept, p,
                                         x_object, y_object);
}

template <class State>
PyObject* fit(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_fit(
      arguments, keywords, State::fit_failure, fit_failure_report::also_standard_error,
      [&](PyObject* x_object, PyObject* y_object) {
        // Everything happens on local data: the grouper and init0 run Python
        // code, which may refit this very object. The state changes only once
        // the fit has succeeded, so a failed fit leaves the previous one in
        // place.
        training_data data = read_training_data(x_object, y_object);
        State& state = native_state<State>(self);
        const std::shared_ptr<const model::regularizer> regularizer =
            make_regularizer(state, data.features.cols(), x_object, y_object);
        auto fitted = fit_without_interpreter_lock([&] {
          return state.descriptor.fit(data.targets.view(), regularizer, data.features.view());
        });
        keep_fit(state, std::move(data), std::move(fitted));
      });
}

// X as a matrix with one column per feature of the fitted model
// (RuntimeError "X is incorrect shape"), with that model.
template <class State>
auto read_features(PyObject* self, PyObject* arguments, PyObject* keywords,
                                 const char* format) {
  return read_prediction_features<State>(
      self, arguments, keywords, format, [](const auto& model) {
        const auto& normalizer = model.normalizer();
        return normalizer.num_normalized_features() - (normalizer.fit_intercept() ? 1 : 0);
      });
}

template <class State>
PyObject* predict(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    const auto [features, model] = read_features<State>(self, arguments, keywords, "O:predict");
    n_array<double, 1> predictions(features.rows());
    without_interpreter_lock_if_large(features.num_elements(), [&] {
      model->predict(features.view(), predictions.view());
    });
    return to_numpy_vector(predictions.data(), predictions.size());
  });
}

template <class State>
PyObject* get_weights(PyObject* self, void*) noexcept {
  return run_entry_point([&] { return to_numpy_copy(fitted_model<State>(self).weights()); });
}

template <class State>
PyObject* get_hyperparameters(PyObject* self, void*) noexcept {
  return run_entry_point(
      [&] { return to_numpy_copy(fitted_model<State>(self).result().x.view()); });
}

// The attribute table of both types.
template <class State>
inline PyGetSetDef attributes[] = {
    {"weights", &get_weights<State>, nullptr, "Return the weight vector", nullptr},
    {"hyperparameters", &get_hyperparameters<State>, nullptr, "Return the regularization vector",
     nullptr},
    {"within_tolerance", &get_within_tolerance<State>, nullptr, "Whether the tolerance was met",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace linear_linked_type

}  // namespace norla::python_bridge
