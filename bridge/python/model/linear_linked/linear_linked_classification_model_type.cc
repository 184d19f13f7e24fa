/*
 * Implements the Python LogisticRegressionModel. The module function parses the constructor
 * keywords into descriptor options and wraps a new state in a native object. Registration attaches
 * one of two method tables. fit and predict come from the shared linear_linked_type templates,
 * while predict_proba and make_objective are specific to this type. make_objective builds the
 * criterion from fresh data and the state's penalty and leaves the fitted model untouched.
 */
#include "linear_linked_classification_model_type.h"

#include <cmath>
#include <memory>
#include <utility>

#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "initializer_bridge.h"
#include "interpreter_lock.h"
#include "linear_linked_model_type.h"
#include "model/linear_linked/detail/aloocv_objective.h"
#include "model_optimizer.h"
#include "native_object.h"
#include "objective.h"
#include "python_error.h"

namespace norla::python_bridge {

namespace {

using state_type = logistic_regression_model_state;

// An n x 2 matrix: column 1 the probability of the larger training label,
// column 0 its complement.
PyObject* predict_proba(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    // read_features checks X's column count against the fitted model and returns a shared handle
    // to it, so a refit from another thread cannot free the model while the lock is released.
    const auto [features, model] = linear_linked_type::read_features<state_type>(
        self, arguments, keywords, "O:predict_proba");
    const index_t n = features.rows();
    n_array<double, 2> probabilities(n, 2);
    // The lock goes only for at least 2^15 elements; for example 1000 x 40 = 40000 releases it,
    // while 100 x 40 keeps it.
    without_interpreter_lock_if_large(features.num_elements(), [&] {
      // The model writes only column 1, and column 0 is derived afterwards with the lock held
      // again.
      model->predict_proba(features.view(), probabilities.view().col(1));
    });
    // For example, a probability of 0.8 in column 1 gives 0.2 in column 0.
    for (index_t i = 0; i < n; ++i) probabilities(i, 0) = 1.0 - probabilities(i, 1);
    return to_numpy_matrix(probabilities);
  });
}

// The approximate leave-one-out criterion of (X, y) as a function of the
// penalty's hyperparameters; neither the data nor the model are stored.
PyObject* make_objective(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    const auto [x_object, y_object] =
        parse_objects(arguments, keywords, "OO:make_objective", "X", "y");
    const training_data data = read_training_data(x_object, y_object);
    const state_type& state = native_state<state_type>(self);
    const std::shared_ptr<const model::regularizer> regularizer =
        linear_linked_type::make_regularizer(state, data.features.cols(), x_object, y_object);
    // The dimension is read before the regularizer is shared into the objective.
    const index_t dimension = regularizer->num_hyperparameters();
    std::unique_ptr<second_order_objective> objective =
        state.descriptor.make_objective(data.targets.view(), regularizer, data.features.view());
    return make_objective_object(std::move(objective), dimension);
  });
}

// The null entry ends the table, as the interpreter requires.
PyMethodDef methods_with_make_objective[] = {
    {"fit", as_py_cfunction(&linear_linked_type::fit<state_type>), METH_VARARGS | METH_KEYWORDS,
     "fit the model"},
    {"predict_proba", as_py_cfunction(&predict_proba), METH_VARARGS | METH_KEYWORDS,
     "make predictions"},
    {"predict", as_py_cfunction(&linear_linked_type::predict<state_type>),
     METH_VARARGS | METH_KEYWORDS, "make predictions"},
    {"make_objective", as_py_cfunction(&make_objective), METH_VARARGS | METH_KEYWORDS,
     "return the optimization objective"},
    {nullptr, nullptr, 0, nullptr},
};

// These entries copy fit, predict_proba and predict, so both tables expose the same functions and
// differ only in make_objective.
PyMethodDef methods_without_make_objective[] = {
    methods_with_make_objective[0],
    methods_with_make_objective[1],
    methods_with_make_objective[2],
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* make_logistic_regression_model(PyObject*, PyObject* arguments,
                                         PyObject* keywords) noexcept {
  return run_entry_point([&] {
    // All keywords are optional, in the order init0, fit_intercept, normalize, penalty, grouper,
    // tolerance, and a tolerance not above 0 is rejected.
    const linear_linked_keywords parsed =
        parse_linear_linked_keywords(arguments, keywords, "|OiisOd:LogisticRegressionModel");
    grouper_bridge grouper = make_grouper(parsed.grouper);

    model::linear_linked_classification_model_options options;
    // The inner weight solve uses the same tolerances as the search: a
    // criterion value change of `tolerance` and a scaled gradient of its root.
    options.hyperparameter_optimizer =
        make_optimizer(parsed.tolerance, std::sqrt(parsed.tolerance));
    options.weight_optimizer = make_optimizer(parsed.tolerance, std::sqrt(parsed.tolerance));
    // fit_intercept drives both centering and the intercept column, and any nonzero integer counts
    // as true.
    options.normalizer_options.center_features = parsed.fit_intercept != 0;
    options.normalizer_options.fit_intercept = parsed.fit_intercept != 0;
    options.normalizer_options.scale_features = parsed.normalize != 0;
    options.normalizer_options.num_labels = 2;
    options.regularize_intercept = false;
    // An absent or None init0 keeps the options' own initializer.
    if (parsed.init0 != nullptr && parsed.init0 != Py_None)
      options.initializer = initializer_bridge(parsed.init0);
    const penalty_mode penalty = parse_penalty(parsed.penalty);

    // The new state has no fit yet, with empty data and a null model.
    auto state = std::make_unique<state_type>(state_type{
        model::linear_linked_classification_model_descriptor(std::move(options)),
        std::move(grouper), penalty, n_array<double, 2>(), n_array<double, 1>(), nullptr});
    return make_native_object(std::move(state));
  });
}

void register_logistic_regression_model(std::string_view module_name, PyObject* module,
                                        bool without_make_objective) {
  // The table is chosen once, at registration.
  PyMethodDef* methods =
      without_make_objective ? methods_without_make_objective : methods_with_make_objective;
  register_type<state_type>(module_name, module, "_LogisticRegressionModel",
                            type_tables{methods, linear_linked_type::attributes<state_type>});
}

}  // namespace norla::python_bridge
