// The module's entry: veltra_impl with its model functions and types.
#include <string_view>

#include "common/blas_threads.h"
#include "conversions.h"
#include "entry_point.h"
#include "interpreter_lock.h"
#include "model/linear_linked/linear_linked_classification_model_type.h"
#include "model/linear_linked/linear_linked_regression_model_type.h"
#include "objective.h"
#include "python_api.h"
#include "python_reference.h"
#include "ridge_regression_model.h"
#include "target_warper.h"
#include "warped_linear_regression_model.h"

namespace norla::python_bridge {

namespace {

constexpr std::string_view module_name = "veltra_impl";

PyMethodDef module_methods[] = {
    {"RidgeRegressionModel", as_py_cfunction(&make_ridge_regression_model),
     METH_VARARGS | METH_KEYWORDS, "Constructs a ridge regression model"},
    {"LogisticRegressionModel", as_py_cfunction(&make_logistic_regression_model),
     METH_VARARGS | METH_KEYWORDS, "Constructs a logistic regression model"},
    {"LinearLinkedRegressionModel", as_py_cfunction(&make_linear_linked_regression_model),
     METH_VARARGS | METH_KEYWORDS, "Constructs a linear-linked regression model"},
    {"WarpedLinearRegressionModel", as_py_cfunction(&make_warped_linear_regression_model),
     METH_VARARGS | METH_KEYWORDS, "Constructs a warped linear regression model"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "veltra_impl",
    "Machine Learning Toolkit",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The exit's wait for native work (wait_for_native_work_at_exit), once per
// process. It must run once the exit has begun, when threads that ask for the
// lock are no longer served, and before the libraries are torn down: among
// the interpreter's exit functions only the low-level ones (Py_AtExit) run
// then; those of the atexit module run before, and other threads could start
// new native work after them. Without the wait an exit while other threads
// fit may crash or hang, so when the low-level table (32 places) is full the
// import is refused.
void register_wait_at_exit() {
  static const bool registered = Py_AtExit(&wait_for_native_work_at_exit) == 0;
  if (!registered)
    raise_error(PyExc_ImportError,
                "veltra_impl cannot register its wait for native work at exit: the "
                "interpreter's table of low-level exit functions (Py_AtExit) is full");
}

// A child made by os.fork() has none of its parent's other threads, whose
// fits may have held the BLAS at one thread: it gets the count back before it
// runs Python code of its own.
PyObject* give_back_blas_count_in_child(PyObject*, PyObject*) noexcept {
  return run_entry_point([] {
    give_back_count_after_fork();
    return none_reference();
  });
}

PyMethodDef after_fork_in_child = {"_give_back_blas_count_in_child",
                                   &give_back_blas_count_in_child, METH_NOARGS,
                                   "Gives back the BLAS thread count after a fork"};

void register_after_fork_in_child() {
  [[maybe_unused]] static const bool registered = [] {
    const python_reference hook(PyCFunction_New(&after_fork_in_child, nullptr));
    const python_reference register_at_fork = import_attribute("os", "register_at_fork");
    const python_reference no_arguments(PyTuple_New(0));
    const python_reference keywords(Py_BuildValue("{s:O}", "after_in_child", hook.get()));
    const python_reference ignored(
        PyObject_Call(register_at_fork.get(), no_arguments.get(), keywords.get()));
    return true;
  }();
}

python_reference init_module(PyModuleDef* definition) {
  return python_reference(create_module(definition));
}

// The module with its types registered, or python_error. Types register in
// the order _TargetWarper, _RidgeRegressionModel, _LogisticRegressionModel,
// _LinearLinkedRegressionModelModel, _WarpedLinearRegressionModel,
// _Objective; each model family adds its module function to module_methods.
python_reference make_module() {
  register_wait_at_exit();
  register_after_fork_in_child();
  python_reference module = init_module(&module_definition);
  register_target_warper(module_name, module.get());
  register_ridge_regression_model(module_name, module.get());
  register_logistic_regression_model(module_name, module.get(), false);
  register_linear_linked_regression_model(module_name, module.get(), true);
  register_warped_linear_regression_model(module_name, module.get(), true);
  register_objective(module.get());
  return module;
}

}  // namespace

}  // namespace norla::python_bridge

// A failure leaves null with the Python exception set: the import fails, the
// interpreter goes on.
PyMODINIT_FUNC PyInit_veltra_impl() {
  return norla::python_bridge::run_entry_point([] { return norla::python_bridge::make_module(); });
}
