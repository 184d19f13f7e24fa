/*
 * Binds the warped linear regression model to Python. WarpedLinearRegressionModel turns keywords
 * into options with a tanh target warper. fit converts X and y and runs the descriptor's fit
 * without the interpreter lock. predict, predict_latent_with_stddev and the attributes work on the
 * stored fitted model. make_warper and make_objective use only the descriptor, so they need no
 * prior fit. Registration picks one of two method tables, which differ only in make_objective.
 */
#include "warped_linear_regression_model.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "initializer_bridge.h"
#include "interpreter_lock.h"
#include "model/warped_linear_regression/tanh_target_warper_descriptor.h"
#include "model_optimizer.h"
#include "model_type.h"
#include "native_object.h"
#include "objective.h"
#include "python_error.h"
#include "target_warper.h"

namespace norla::python_bridge {

namespace {

using state_type = warped_linear_regression_model_state;

// Predictions integrate the inverse warping over the latent predictive
// distribution with this many Gauss-Hermite points, inverting each node to
// this relative latent tolerance.
constexpr std::int32_t prediction_quadrature_points = 21;
constexpr double prediction_inversion_tolerance = 1e-5;

// Successful re-draws of degenerate warping steps allowed in one fit.
constexpr std::int64_t fit_max_rebases = 25;

// The column count X of a prediction must have.
index_t feature_count(const model::warped_linear_regression_model& model) {
  return model.regressors().size();
}

PyObject* fit(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_fit(
      arguments, keywords, "failed to fit WarpedLinearRegressionModel",
      fit_failure_report::exception_only, [&](PyObject* x_object, PyObject* y_object) {
        // Everything happens on local data: init0 runs Python code, which may
        // refit this very object. The state changes only once the fit has
        // succeeded, so a failed fit leaves the previous one in place.
        training_data data = read_training_data(x_object, y_object);
        // The fit needs more rows than columns: 10 data points allow at most 9 features, and 10 by
        // 10 is refused before any fitting.
        if (data.features.cols() >= data.targets.size())
          throw std::runtime_error(
              "number of features must be less than the number of data points");
        state_type& state = native_state<state_type>(self);
        model::warped_linear_regression_model fitted = fit_without_interpreter_lock(
            [&] { return state.descriptor.fit(data.targets.view(), data.features.view()); });
        keep_fit(state, std::move(data), std::move(fitted));
      });
}

PyObject* make_warper(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    const auto [theta_object, y_object] =
        parse_objects(arguments, keywords, "OO:make_warper", "theta", "y");
    const n_array<double, 1> theta = to_double_array(theta_object);
    const n_array<double, 1> targets = to_double_array(y_object, "y");
    // The warper is built from the descriptor with the given theta and y alone, so it needs no
    // prior fit.
    std::shared_ptr<model::target_warper> warper =
        native_state<state_type>(self).descriptor.make_warper(theta.view(), targets.view());
    return make_target_warper(std::move(warper));
  });
}

// Only in the method table of an unregistered variant of the type (the
// module registers the type without it).
PyObject* make_objective(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    const auto [x_object, y_object] =
        parse_objects(arguments, keywords, "OO:make_objective", "X", "y");
    // Unlike fit, this path does not check that the features are fewer than the rows.
    const training_data data = read_training_data(x_object, y_object);
    const model::warped_linear_regression_model_descriptor& descriptor =
        native_state<state_type>(self).descriptor;
    // The objective is a function of num_parameters() variables, which becomes its dimension in
    // the _Objective.
    return make_objective_object(
        descriptor.make_objective(data.targets.view(), data.features.view()),
        descriptor.num_parameters());
  });
}

PyObject* predict_latent_with_stddev(PyObject* self, PyObject* arguments,
                                     PyObject* keywords) noexcept {
  return run_entry_point([&] {
    const auto [features, model] = read_prediction_features<state_type>(
        self, arguments, keywords, "O:predict_latent", feature_count);
    n_array<double, 1> means(features.rows());
    n_array<double, 1> deviations(features.rows());
    // Here the lock is released by element count, rows times columns.
    without_interpreter_lock_if_large(features.num_elements(), [&] {
      model->predict_latent(means.view(), deviations.view(), features.view());
    });
    // Each value predict_latent wrote into deviations is replaced by its square root in place
    // before returning.
    for (double& variance : deviations) variance = std::sqrt(variance);
    return to_numpy_vector_pair(means, deviations);
  });
}

PyObject* predict(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    const auto [features, model] = read_prediction_features<state_type>(
        self, arguments, keywords, "O:predict", feature_count);
    n_array<double, 1> predictions(features.rows());
    // Every row inverts the warping at each quadrature point.
    without_interpreter_lock_if_large(features.rows() * prediction_quadrature_points, [&] {
      model->predict(prediction_quadrature_points, predictions.view(),
                     prediction_inversion_tolerance, features.view());
    });
    return to_numpy_vector(predictions.data(), predictions.size());
  });
}

PyObject* get_regressors(PyObject* self, void*) noexcept {
  return run_entry_point(
      [&] { return to_numpy_copy(fitted_model<state_type>(self).regressors()); });
}

PyObject* get_noise_variance(PyObject* self, void*) noexcept {
  return run_entry_point([&] {
    // A null from PyFloat_FromDouble becomes a thrown python_error through python_reference.
    return python_reference(PyFloat_FromDouble(fitted_model<state_type>(self).noise_variance()));
  });
}

PyObject* get_warper(PyObject* self, void*) noexcept {
  // Each read makes a new Python object, so two reads give distinct _TargetWarper objects over one
  // warper.
  return run_entry_point(
      [&] { return make_target_warper(fitted_model<state_type>(self).warper()); });
}

// Order matters: the table below copies entries by index, so inserting or moving a row here
// changes which methods it picks.
PyMethodDef methods_with_make_objective[] = {
    {"fit", as_py_cfunction(&fit), METH_VARARGS | METH_KEYWORDS, "fit the model"},
    {"make_objective", as_py_cfunction(&make_objective), METH_VARARGS | METH_KEYWORDS,
     "make the objective for the model"},
    {"make_warper", as_py_cfunction(&make_warper), METH_VARARGS | METH_KEYWORDS,
     "make a warper for the given parameters"},
    {"predict_latent_with_stddev", as_py_cfunction(&predict_latent_with_stddev),
     METH_VARARGS | METH_KEYWORDS, "make predictions for latent targets"},
    {"predict", as_py_cfunction(&predict), METH_VARARGS | METH_KEYWORDS, "make predictions"},
    {nullptr, nullptr, 0, nullptr},
};

// Entries 0, 2, 3 and 4 are fit, make_warper, predict_latent_with_stddev and predict: everything
// but make_objective. The null row ends the table.
PyMethodDef methods_without_make_objective[] = {
    methods_with_make_objective[0],
    methods_with_make_objective[2],
    methods_with_make_objective[3],
    methods_with_make_objective[4],
    {nullptr, nullptr, 0, nullptr},
};

// Getters come with null setters, so the attributes are read-only.
PyGetSetDef attributes[] = {
    {"regressors", &get_regressors, nullptr,
     "Return the regressors of the underlying linear model", nullptr},
    {"noise_variance", &get_noise_variance, nullptr,
     "Return the noise variance of the underlying linear model", nullptr},
    {"warper", &get_warper, nullptr, "Return the warper for the model", nullptr},
    {"within_tolerance", &get_within_tolerance<state_type>, nullptr,
     "Whether the tolerance was met", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* make_warped_linear_regression_model(PyObject*, PyObject* arguments,
                                              PyObject* keywords) noexcept {
  return run_entry_point([&] {
    // Format "|Oiiid": init0 O, then fit_intercept, normalize and num_steps as ints, and tolerance
    // as a double; all are optional.
    static const char* keyword_list[] = {"init0",     "fit_intercept", "normalize",
                                         "num_steps", "tolerance",     nullptr};
    PyObject* init0 = nullptr;
    int fit_intercept = 1;
    int normalize = 1;
    int num_steps = 1;
    double tolerance = 1e-4;
    if (!PyArg_ParseTupleAndKeywords(arguments, keywords, "|Oiiid:WarpedLinearRegressionModel",
                                     const_cast<char**>(keyword_list), &init0, &fit_intercept,
                                     &normalize, &num_steps, &tolerance))
      throw python_error();
    // !(tolerance > 0) refuses NaN too. num_steps is checked separately because the parser accepts
    // any int, including 0 and negatives.
    if (!(tolerance > 0)) raise_error(PyExc_RuntimeError, "tolerance must be greater than 0");
    if (num_steps <= 0) raise_error(PyExc_RuntimeError, "num_steps must be greater than 0");

    model::warped_linear_regression_model_options options;
    options.optimizer = make_optimizer(tolerance, tolerance);
    // num_steps, at least 1 after the check above, is handed to the tanh warper descriptor.
    options.warper_descriptor = model::make_tanh_target_warper_descriptor(num_steps);
    if (init0 != nullptr && init0 != Py_None)
      options.initializer = initializer_bridge(init0);
    // The model's constant is carried by centring, never by an intercept
    // column.
    options.normalizer_options.center_target = fit_intercept != 0;
    options.normalizer_options.center_features = fit_intercept != 0;
    options.normalizer_options.fit_intercept = false;
    options.normalizer_options.scale_target = normalize != 0;
    options.normalizer_options.scale_features = normalize != 0;
    options.max_rebases = fit_max_rebases;

    // Starts with empty training data and a null model until a fit succeeds.
    auto state = std::make_unique<state_type>(
        state_type{model::warped_linear_regression_model_descriptor(std::move(options)),
                   n_array<double, 2>(), n_array<double, 1>(), nullptr});
    return make_native_object(std::move(state));
  });
}

void register_warped_linear_regression_model(std::string_view module_name, PyObject* module,
                                             bool without_make_objective) {
  // The caller's flag picks the table: true drops make_objective from the registered type.
  PyMethodDef* methods =
      without_make_objective ? methods_without_make_objective : methods_with_make_objective;
  register_type<state_type>(module_name, module, "_WarpedLinearRegressionModel",
                            type_tables{methods, attributes});
}

}  // namespace norla::python_bridge
