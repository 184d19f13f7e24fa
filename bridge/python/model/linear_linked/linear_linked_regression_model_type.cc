/*
 * Builds the Python-facing LinearLinkedRegressionModel. Its keywords become the descriptor's
 * options, and the descriptor, the grouper and the parsed penalty are stored with empty training
 * data and no fitted model in a native state owned by a new bridge object. The type's fit and
 * predict are the shared linear_linked_type templates, instantiated for this state. Registration
 * chooses between two method tables, so a module can expose make_objective or leave it out.
 */
#include "linear_linked_regression_model_type.h"

#include <memory>
#include <utility>

#include "common/panic.h"
#include "entry_point.h"
#include "initializer_bridge.h"
#include "linear_linked_model_type.h"
#include "model_optimizer.h"
#include "native_object.h"
#include "python_error.h"

namespace norla::python_bridge {

namespace {

using state_type = linear_linked_regression_model_state;

// The regression descriptor offers no objective of its own; the module never
// registers this entry.
PyObject* make_objective(PyObject*, PyObject*, PyObject*) noexcept {
  panic("not implemented", __LINE__, __FILE__);
}

// Fit and predict come from the shared linear_linked_type templates. The all-null entry ends the
// table, as CPython requires.
PyMethodDef methods_with_make_objective[] = {
    {"fit", as_py_cfunction(&linear_linked_type::fit<state_type>), METH_VARARGS | METH_KEYWORDS,
     "fit the model"},
    {"predict", as_py_cfunction(&linear_linked_type::predict<state_type>),
     METH_VARARGS | METH_KEYWORDS, "make predictions"},
    {"make_objective", as_py_cfunction(&make_objective), METH_VARARGS | METH_KEYWORDS,
     "return the optimization objective"},
    {nullptr, nullptr, 0, nullptr},
};

// Copies entries 0 and 1 of the table above by value, so reordering that table changes which
// methods this one holds.
PyMethodDef methods_without_make_objective[] = {
    methods_with_make_objective[0],
    methods_with_make_objective[1],
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The leading '|' in the format makes every argument optional.
PyObject* make_linear_linked_regression_model(PyObject*, PyObject* arguments,
                                              PyObject* keywords) noexcept {
  return run_entry_point([&] {
    const linear_linked_keywords parsed = parse_linear_linked_keywords(
        arguments, keywords, "|OiisOd:LinearLinkedRegressionModel");
    grouper_bridge grouper = make_grouper(parsed.grouper);

    model::linear_linked_regression_model_options options;
    // The weight optimizer stays the descriptor's default.
    options.hyperparameter_optimizer = make_optimizer(parsed.tolerance, parsed.tolerance);
    // The target is never centered, and features are centered only when an intercept is fitted.
    // For example, fit_intercept=1 with normalize=0 centers the features and scales nothing.
    options.normalizer_options.center_target = false;
    options.normalizer_options.center_features = parsed.fit_intercept != 0;
    options.normalizer_options.fit_intercept = parsed.fit_intercept != 0;
    options.normalizer_options.scale_target = parsed.normalize != 0;
    options.normalizer_options.scale_features = parsed.normalize != 0;
    // The intercept stays unregularized; make_regularizer fixes its group at 0.0.
    options.regularize_intercept = false;
    // An absent or None init0 keeps the descriptor's default initializer.
    if (parsed.init0 != nullptr && parsed.init0 != Py_None)
      options.initializer = initializer_bridge(parsed.init0);
    // An unknown penalty text raises here, before any state exists.
    const penalty_mode penalty = parse_penalty(parsed.penalty);

    // The empty arrays and null model make fitted_model report "model not fit" until a fit
    // succeeds.
    auto state = std::make_unique<state_type>(state_type{
        model::linear_linked_regression_model_descriptor(std::move(options)), std::move(grouper),
        penalty, n_array<double, 2>(), n_array<double, 1>(), nullptr});
    return make_native_object(std::move(state));
  });
}

// make_passes true, so the module leaves out make_objective.
void register_linear_linked_regression_model(std::string_view module_name, PyObject* module,
                                             bool without_make_objective) {
  PyMethodDef* methods =
      without_make_objective ? methods_without_make_objective : methods_with_make_objective;
  register_type<state_type>(module_name, module, "_LinearLinkedRegressionModelModel",
                            type_tables{methods, linear_linked_type::attributes<state_type>});
}

}  // namespace norla::python_bridge
