/*
 * Binds the ridge regression model to Python. RidgeRegressionModel parses keywords into descriptor
 * options and a state object. fit converts X and y, runs the optional grouper under the
 * interpreter lock and the fit without it, then stores the result. predict and the read-only
 * attributes read that stored model. Score and grouping-mode strings map to enums here, and an
 * unknown one raises RuntimeError. Every entry point runs through run_entry_point or run_fit, so a
 * thrown python_error becomes a null return with the exception pending.
 */
#include "ridge_regression_model.h"

#include <cstring>
#include <memory>
#include <utility>

#include "conversions.h"
#include "entry_point.h"
#include "initializer_bridge.h"
#include "interpreter_lock.h"
#include "model_optimizer.h"
#include "model_type.h"
#include "native_object.h"
#include "python_error.h"

namespace norla::python_bridge {

namespace {

using state_type = ridge_regression_model_state;

// Matches the score keyword exactly and case-sensitively. For example "GCV" matches nothing and
// raises RuntimeError after the other keywords have been parsed.
model::ridge_regression_score parse_score(const char* text) {
  if (std::strcmp(text, "loocv") == 0) return model::ridge_regression_score::loocv;
  if (std::strcmp(text, "gcv") == 0) return model::ridge_regression_score::gcv;
  if (std::strcmp(text, "range_risk") == 0) return model::ridge_regression_score::range_risk;
  raise_error(PyExc_RuntimeError, "unknown score %s", text);
}

// Same exact matching for grouping_mode: "none", "all" and "feature_bias" are the only accepted
// spellings.
model::variable_grouping_mode parse_grouping_mode(const char* text) {
  if (std::strcmp(text, "none") == 0) return model::variable_grouping_mode::none;
  if (std::strcmp(text, "all") == 0) return model::variable_grouping_mode::all;
  if (std::strcmp(text, "feature_bias") == 0) return model::variable_grouping_mode::feature_bias;
  raise_error(PyExc_RuntimeError, "unknown grouping mode %s", text);
}

// The "O&" converter of the num_groups keyword: an integer (or an object
// with __index__) within the keyword's unsigned 32-bit range. Other types
// raise the interpreter's TypeError; values out of range raise instead of
// wrapping around. Called from the interpreter's parser, it throws nothing;
// it is not noexcept, so that the unwind which ends a thread at interpreter
// exit (inside an __index__ that runs Python code) passes through it.
int parse_num_groups(PyObject* object, void* destination) {
  constexpr long long max_num_groups = 4294967295;  // 2^32 - 1
  // PyNumber_Index rejects a float such as 3.0 with TypeError and returns null, so returning 0
  // makes the parser fail with that exception.
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return 0;
  int overflow = 0;
  // A value too large for long long, such as 2**70, sets overflow rather than an exception. That
  // case, negatives such as -1, and 2**32 = 4294967296 all fail in_range and get the RuntimeError
  // below.
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  const bool in_range = overflow == 0 && value >= 0 && value <= max_num_groups;
  if (!in_range)
    PyErr_Format(PyExc_RuntimeError, "num_groups must be from 0 to %lld, got %R", max_num_groups,
                 index);
  else
    *static_cast<index_t*>(destination) = value;
  // The index object is released on both paths, and the destination is written only when the value
  // fits.
  Py_DECREF(index);
  return in_range ? 1 : 0;
}

// The grouper runs with the interpreter lock, the fit itself without it.
model::ridge_regression_model fit_model(const state_type& state, PyObject* x_object,
                                        PyObject* y_object, const n_array<double, 2>& features,
                                        const n_array<double, 1>& targets) {
  const model::ridge_regression_model_descriptor& descriptor = state.descriptor;
  n_array<index_t, 1> groups;
  if (state.grouper) {
    const bool intercept_regularized =
        descriptor.normalizer_options().fit_intercept && descriptor.regularize_intercept();
    // There is one group entry per feature column, plus one for a regularized fitted intercept: 5
    // columns give 6 entries, or 5 without it. make_ridge_regression_model sets
    // regularize_intercept to false in the options.
    groups = n_array<index_t, 1>(features.cols() + (intercept_regularized ? 1 : 0));
    state.grouper->compute_groups(groups.view(), x_object, y_object);
  }
  return fit_without_interpreter_lock([&] {
    // A grouper takes precedence. num_groups is used only when no grouper was given and it is
    // nonzero. Otherwise fit receives the grouper's groups, or an empty vector when neither
    // applies.
    if (!state.grouper && state.num_groups != 0)
      return descriptor.fit_with_num_groups(targets.view(), state.num_groups, features.view());
    return descriptor.fit(targets.view(), groups.view(), features.view());
  });
}

PyObject* fit(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_fit(arguments, keywords, "failed to fit RidgeRegressionModel",
                 fit_failure_report::exception_only, [&](PyObject* x_object, PyObject* y_object) {
                   // Everything happens on local data: the grouper and init0
                   // run Python code, which may refit this very object. The
                   // state changes only once the fit has succeeded, so a
                   // failed fit leaves the previous one in place.
                   training_data data = read_training_data(x_object, y_object);
                   // The state is looked up after the data is read. fit_model only reads it, and
                   // keep_fit is the one place it is written.
                   state_type& state = native_state<state_type>(self);
                   model::ridge_regression_model fitted = fit_model(
                       state, x_object, y_object, data.features, data.targets);
                   keep_fit(state, std::move(data), std::move(fitted));
                 });
}

PyObject* predict(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    const auto [features, model] = read_prediction_features<state_type>(
        self, arguments, keywords, "O:predict",
        [](const model::ridge_regression_model& model) { return model.num_feature_weights(); });
    // One prediction per row of X. read_prediction_features was given num_feature_weights as the
    // column count X must have.
    n_array<double, 1> predictions(features.rows());
    // The lock is dropped only when the element count of X makes the work large enough.
    without_interpreter_lock_if_large(features.num_elements(), [&] {
      model->predict(features.view(), predictions.view());
    });
    return to_numpy_vector(predictions.data(), predictions.size());
  });
}

PyObject* get_weights(PyObject* self, void*) noexcept {
  return run_entry_point(
      [&] { return to_numpy_copy(fitted_model<state_type>(self).weights()); });
}

PyObject* get_regularization(PyObject* self, void*) noexcept {
  return run_entry_point(
      [&] { return to_numpy_copy(fitted_model<state_type>(self).hyperparameters()); });
}

PyObject* get_regularization_groups(PyObject* self, void*) noexcept {
  return run_entry_point([&] {
    const n_array_view<const index_t, 1> groups = fitted_model<state_type>(self).groups();
    n_array<double, 1> values(groups.size());
    // Group indices become doubles so Python receives a float vector; integers up to 2^53 convert
    // exactly.
    for (index_t i = 0; i < groups.size(); ++i) values[i] = static_cast<double>(groups[i]);
    return to_numpy_vector(values.data(), values.size());
  });
}

PyObject* get_score(PyObject* self, void*) noexcept {
  return run_entry_point([&] {
    // A null from PyFloat_FromDouble makes python_reference throw python_error with the exception
    // already set.
    return python_reference(PyFloat_FromDouble(fitted_model<state_type>(self).score()));
  });
}

// The null row ends the table for the interpreter.
PyMethodDef methods[] = {
    {"fit", as_py_cfunction(&fit), METH_VARARGS | METH_KEYWORDS, "fit the model"},
    {"predict", as_py_cfunction(&predict), METH_VARARGS | METH_KEYWORDS, "make predictions"},
    {nullptr, nullptr, 0, nullptr},
};

// Getters come with null setters, so every attribute is read-only. regularization and
// hyperparameters are two names for the same getter.
PyGetSetDef attributes[] = {
    {"weights", &get_weights, nullptr, "Return the weight vector", nullptr},
    {"regularization", &get_regularization, nullptr, "Return the regularization vector",
     nullptr},
    {"hyperparameters", &get_regularization, nullptr, "Return the regularization vector",
     nullptr},
    {"regularization_groups", &get_regularization_groups, nullptr,
     "Return the regularization groups", nullptr},
    {"score", &get_score, nullptr, "Return the score that used to fit the model", nullptr},
    {"within_tolerance", &get_within_tolerance<state_type>, nullptr,
     "Whether the tolerance was met", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* make_ridge_regression_model(PyObject*, PyObject* arguments,
                                      PyObject* keywords) noexcept {
  return run_entry_point([&] {
    // The names follow the format's order: init0 O, fit_intercept i, normalize i, score s,
    // grouping_mode s, num_groups O& (converter and destination), grouper O, tolerance d. The
    // leading "|" makes all of them optional.
    static const char* keyword_list[] = {"init0",         "fit_intercept", "normalize",
                                         "score",         "grouping_mode", "num_groups",
                                         "grouper",       "tolerance",     nullptr};
    PyObject* init0 = nullptr;
    int fit_intercept = 1;
    int normalize = 1;
    const char* score = "gcv";
    const char* grouping_mode = "all";
    index_t num_groups = 0;
    PyObject* grouper = nullptr;
    double tolerance = 1e-4;
    if (!PyArg_ParseTupleAndKeywords(arguments, keywords, "|OiissO&Od:RidgeRegressionModel",
                                     const_cast<char**>(keyword_list), &init0, &fit_intercept,
                                     &normalize, &score, &grouping_mode, &parse_num_groups,
                                     &num_groups, &grouper, &tolerance))
      throw python_error();
    // Written as !(tolerance > 0) so that NaN is refused along with zero and negatives.
    if (!(tolerance > 0)) raise_error(PyExc_RuntimeError, "tolerance must be greater than 0");

    std::optional<grouper_bridge> grouper_holder;
    // Passing grouper=None is the same as leaving it out.
    if (grouper != nullptr && grouper != Py_None)
      grouper_holder = grouper_bridge{borrow_reference(grouper), false};

    model::ridge_regression_model_options options;
    options.optimizer = make_optimizer(tolerance, tolerance);
    // The target is never centred here, while the features are centred exactly when an intercept
    // is fitted.
    options.normalizer_options.center_target = false;
    options.normalizer_options.center_features = fit_intercept != 0;
    options.normalizer_options.fit_intercept = fit_intercept != 0;
    options.normalizer_options.scale_target = normalize != 0;
    options.normalizer_options.scale_features = normalize != 0;
    options.regularize_intercept = false;
    options.score = parse_score(score);
    options.grouping_mode = parse_grouping_mode(grouping_mode);
    // init0=None, like an absent init0, leaves options.initializer unset.
    if (init0 != nullptr && init0 != Py_None)
      options.initializer = initializer_bridge(init0);

    // The new state has empty training data and a null model: no fit exists until fit succeeds.
    auto state = std::make_unique<state_type>(state_type{
        model::ridge_regression_model_descriptor(std::move(options)),
        num_groups, std::move(grouper_holder), n_array<double, 2>(),
        n_array<double, 1>(), nullptr});
    return make_native_object(std::move(state));
  });
}

void register_ridge_regression_model(std::string_view module_name, PyObject* module) {
  register_type<state_type>(module_name, module, "_RidgeRegressionModel",
                            type_tables{methods, attributes});
}

}  // namespace norla::python_bridge
