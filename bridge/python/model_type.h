// What the model types share over their native states, each of the shape
//
//   struct State {
//     ...                                 // descriptor and keywords
//     n_array<double, 2> feature_matrix;  // the data of the last successful fit
//     n_array<double, 1> target_vector;
//     std::shared_ptr<const FittedModel> model;  // FittedModel has result()
//   };
//
// the fitted model behind "model not fit", the training data of fit and
// make_objective, the fit entry point with its own failure report, and the
// `within_tolerance` attribute.
//
// Fits and large predictions run without the interpreter lock, so several
// threads may use one object at once: a fit works on local data and stores
// its model with the lock held, and a prediction works on its own share of
// the model it started with.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "arguments.h"
#include "common/blas_threads.h"
#include "conversions.h"
#include "entry_point.h"
#include "interpreter_lock.h"
#include "n_array/n_array.h"
#include "native_object.h"
#include "python_api.h"
#include "python_error.h"
#include "python_reference.h"

namespace norla::python_bridge {

// The fitted model; RuntimeError "model not fit" before the first success.
// Python code may replace it, so callers must not hold it across such code.
template <class State>
const auto& fitted_model(PyObject* self) {
  const State& state = native_state<State>(self);
  if (!state.model) raise_error(PyExc_RuntimeError, "model not fit");
  return *state.model;
}

// X of a prediction with the fitted model it is for: a share of the model,
// which stays whole while the caller works without the interpreter lock,
// whatever other threads store meanwhile.
template <class Model>
struct prediction_input {
  n_array<double, 2> features;
  std::shared_ptr<const Model> model;
};

// X of a prediction, parsed with `format` ("O:name"), as a matrix with
// columns(model) columns (RuntimeError "X is incorrect shape"), and the model
// it was checked against. "model not fit" comes before any argument is read,
// and the model is looked up again after the conversion, which may have run
// Python code or let another thread store a new fit.
template <class State, class Columns>
auto read_prediction_features(PyObject* self, PyObject* arguments, PyObject* keywords,
                              const char* format, Columns columns) {
  fitted_model<State>(self);
  n_array<double, 2> features = to_matrix(parse_object(arguments, keywords, format, "X"));
  fitted_model<State>(self);
  auto model = native_state<State>(self).model;
  if (features.cols() != columns(*model)) raise_error(PyExc_RuntimeError, "X is incorrect shape");
  using model_type = std::remove_const_t<typename decltype(model)::element_type>;
  return prediction_input<model_type>{std::move(features), std::move(model)};
}

// The training data of a fit or make_objective, converted; X's rows must
// match y's length (std::runtime_error "feature_matrix and target_vector are
// mismatched"); the models reject the other unusable data.
struct training_data {
  n_array<double, 2> features;
  n_array<double, 1> targets;
};
training_data read_training_data(PyObject* x_object, PyObject* y_object);

// Runs a fit's native work without the interpreter lock, counted among the
// fits that run side by side (concurrent_fit).
template <class Work>
decltype(auto) fit_without_interpreter_lock(Work&& work) {
  return without_interpreter_lock([&]() -> decltype(auto) {
    const concurrent_fit counted;
    return std::forward<Work>(work)();
  });
}

// Makes a successful fit the state's: its data and its model. Called with the
// interpreter lock held, which orders the stores of concurrent fits.
template <class State, class FittedModel>
void keep_fit(State& state, training_data&& data, FittedModel&& fitted) {
  auto model = std::make_shared<const std::remove_cvref_t<FittedModel>>(
      std::forward<FittedModel>(fitted));
  state.feature_matrix = std::move(data.features);
  state.target_vector = std::move(data.targets);
  state.model = std::move(model);
}

// Copies the values before numpy runs: Python code run by it could refit the
// model and free the originals.
python_reference to_numpy_copy(n_array_view<const double, 1> values);

// Where a failed fit is told besides the RuntimeError.
enum class fit_failure_report {
  exception_only,
  also_standard_error,  // what() and a line break on standard error first
};

// RuntimeError `failure` whose __cause__ carries `what`, the text of the
// native failure.
void report_failed_fit(const char* failure, const char* what, fit_failure_report report) noexcept;

// The `within_tolerance` attribute: whether the fit's search met its
// tolerance.
template <class State>
PyObject* get_within_tolerance(PyObject* self, void*) noexcept {
  return run_entry_point([&] {
    const bool within_tolerance = fitted_model<State>(self).result().within_tolerance;
    return python_reference(PyBool_FromLong(within_tolerance));
  });
}

// The entry point of a model's fit(X, y): `fit` (X, y) runs on the objects
// parsed with "OO:fit" and returns None. A python_error passes (init0's or the
// grouper's own exception, a conversion's TypeError); any other failure is
// RuntimeError `failure` and leaves the state as the fit found it.
template <class Fit>
PyObject* run_fit(PyObject* arguments, PyObject* keywords, const char* failure,
                  fit_failure_report report, Fit&& fit) noexcept {
  try {
    run_or_sleep_at_exit([&] {
      const auto [x_object, y_object] = parse_objects(arguments, keywords, "OO:fit", "X", "y");
      fit(x_object, y_object);
    });
    return none_reference().release();
  } catch (const python_error&) {
    return nullptr;
  } catch (const std::exception& error) {
    report_failed_fit(failure, error.what(), report);
    return nullptr;
  } catch (...) {
    report_failed_fit(failure, "unknown native error", report);
    return nullptr;
  }
}

}  // namespace norla::python_bridge
