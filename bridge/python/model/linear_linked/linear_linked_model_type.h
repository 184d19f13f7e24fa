// What the two linear-linked model types share: the constructor's keywords,
// fit, predict and the attributes, over a state type of this shape:
//
//   struct State {
//     Descriptor descriptor;             // normalizer_options(), fit(y, r, X)
//     grouper_bridge grouper;
//     penalty_mode penalty;
//     n_array<double, 2> feature_matrix;  // the data of the last successful fit
//     n_array<double, 1> target_vector;
//     std::optional<FittedModel> model;
//     static constexpr const char* fit_failure;  // "failed to fit <Model>"
//   };
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "conversions.h"
#include "entry_point.h"
#include "grouper_bridge.h"
#include "n_array/n_array.h"
#include "native_object.h"
#include "optimization/trust_region_optimizer.h"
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

// A trust-region optimizer with the given tolerances and the settings every
// model type uses.
std::shared_ptr<trust_region_optimizer> make_search_optimizer(double value_tolerance,
                                                              double gradient_tolerance);

// The training data of a fit or make_objective, converted; X's rows must
// match y's length (std::runtime_error "feature_matrix and target_vector are
// mismatched"); the models reject the other unusable data.
struct training_data {
  n_array<double, 2> features;
  n_array<double, 1> targets;
};
training_data read_training_data(PyObject* x_object, PyObject* y_object);

// Handler of a failed fit: what() and a line break on standard error, then
// RuntimeError `failure` whose __cause__ carries what().
void report_failed_fit(const char* failure, const char* what) noexcept;

// Copies the values before numpy runs: Python code run by it could refit the
// model and free the originals.
python_reference to_numpy_copy(n_array_view<const double, 1> values);

namespace linear_linked_type {

// The fitted model; RuntimeError "model not fit" before the first success.
// Python code may replace it, so callers must not hold it across such code.
template <class State>
const auto& fitted_model(PyObject* self) {
  const State& state = native_state<State>(self);
  if (!state.model) raise_error(PyExc_RuntimeError, "model not fit");
  return *state.model;
}

template <class State>
PyObject* fit(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  static const char* keyword_list[] = {"X", "y", nullptr};
  PyObject* x_object = nullptr;
  PyObject* y_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(arguments, keywords, "OO:fit",
                                   const_cast<char**>(keyword_list), &x_object, &y_object))
    return nullptr;
  try {
    // Everything happens on local data: the grouper and init0 run Python
    // code, which may refit this very object. The state changes only once
    // the fit has succeeded, so a failed fit leaves the previous one in place.
    training_data data = read_training_data(x_object, y_object);
    State& state = native_state<State>(self);
    const std::shared_ptr<const model::regularizer> regularizer =
        make_regularizer(state.grouper, state.penalty,
                         state.descriptor.normalizer_options().fit_intercept,
                         data.features.cols(), x_object, y_object);
    auto fitted = state.descriptor.fit(data.targets.view(), regularizer, data.features.view());
    state.feature_matrix = std::move(data.features);
    state.target_vector = std::move(data.targets);
    state.model.emplace(std::move(fitted));
    return none_reference().release();
  } catch (const python_error&) {
    return nullptr;
  } catch (const std::exception& error) {
    report_failed_fit(State::fit_failure, error.what());
    return nullptr;
  } catch (...) {
    report_failed_fit(State::fit_failure, "unknown native error");
    return nullptr;
  }
}

// X as a matrix with one column per feature of the fitted model
// (RuntimeError "X is incorrect shape"); "model not fit" comes before any
// argument is read.
template <class State>
n_array<double, 2> read_features(PyObject* self, PyObject* arguments, PyObject* keywords,
                                 const char* format) {
  fitted_model<State>(self);
  static const char* keyword_list[] = {"X", nullptr};
  PyObject* x_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(arguments, keywords, format,
                                   const_cast<char**>(keyword_list), &x_object))
    throw python_error();
  n_array<double, 2> features = to_matrix(x_object);
  const auto& normalizer = fitted_model<State>(self).normalizer();  // after Python code ran
  const index_t feature_columns =
      normalizer.num_normalized_features() - (normalizer.fit_intercept() ? 1 : 0);
  if (features.cols() != feature_columns) raise_error(PyExc_RuntimeError, "X is incorrect shape");
  return features;
}

template <class State>
PyObject* predict(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    const n_array<double, 2> features =
        read_features<State>(self, arguments, keywords, "O:predict");
    n_array<double, 1> predictions(features.rows());
    fitted_model<State>(self).predict(features.view(), predictions.view());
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

template <class State>
PyObject* get_within_tolerance(PyObject* self, void*) noexcept {
  return run_entry_point([&] {
    return python_reference(PyBool_FromLong(fitted_model<State>(self).result().within_tolerance));
  });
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
