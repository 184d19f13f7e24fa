/*
 * Wraps a second_order_objective and its dimension in a bridge object for Python. Each method
 * parses one argument x, checks that it has exactly the stored dimension, and then calls the
 * objective. A false result from value, gradient or hessian becomes RuntimeError, while rebase has
 * no result and returns None. The objective and the dimension are fixed when the object is made,
 * and the type is registered under a fixed full name.
 */
#include "objective.h"

#include <utility>

#include "arguments.h"
#include "conversions.h"
#include "entry_point.h"
#include "native_object.h"
#include "python_error.h"

namespace norla::python_bridge {

namespace {

using state_type = objective_state;

// The point x of a call, of exactly `dimension` entries ("dimensionality
// error"); read before the objective runs.
n_array<double, 1> read_point(PyObject* arguments, PyObject* keywords, index_t dimension,
                              const char* format) {
  // The format "O:name" takes exactly one argument, x, by position or keyword. The name after the
  // colon appears in Python's argument errors.
  n_array<double, 1> point = to_double_array(parse_object(arguments, keywords, format, "x"));
  // For example, with dimension 3 an x of 4 entries raises here and the objective is never called.
  if (point.size() != dimension) raise_error(PyExc_RuntimeError, "dimensionality error");
  return point;
}

// Converting x may run Python code, but nothing in Python can reach this
// object's state: the state is looked up once and used after the conversion
// by the objective alone.
PyObject* compute_value(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    state_type& state = native_state<state_type>(self);
    const n_array<double, 1> point =
        read_point(arguments, keywords, state.dimension, "O:compute_value");
    // Only a true return puts the objective's value into Python; a false one raises, so this 0.0
    // never reaches the caller.
    double value = 0.0;
    if (!state.objective->compute_value(point.view(), value))
      raise_error(PyExc_RuntimeError, "value not defined");
    return python_reference(PyFloat_FromDouble(value));
  });
}

PyObject* compute_gradient(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    state_type& state = native_state<state_type>(self);
    const n_array<double, 1> point =
        read_point(arguments, keywords, state.dimension, "O:compute_gradient");
    // Sized to the dimension so the objective can write the gradient in place.
    n_array<double, 1> gradient(state.dimension);
    if (!state.objective->compute_gradient(point.view(), gradient.view()))
      raise_error(PyExc_RuntimeError, "gradient not defined");
    return to_numpy_vector(gradient.data(), gradient.size());
  });
}

PyObject* compute_hessian(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    state_type& state = native_state<state_type>(self);
    const n_array<double, 1> point =
        read_point(arguments, keywords, state.dimension, "O:compute_hessian");
    // A dimension-by-dimension buffer with symmetric structure, filled in place by the objective.
    n_array<double, 2, symmetric_structure> hessian(state.dimension, state.dimension);
    if (!state.objective->compute_hessian(point.view(), hessian.view()))
      raise_error(PyExc_RuntimeError, "hessian not defined");
    return to_numpy_matrix(hessian);  // mirrored from the lower triangle
  });
}

PyObject* rebase(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry_point([&] {
    state_type& state = native_state<state_type>(self);
    const n_array<double, 1> point = read_point(arguments, keywords, state.dimension, "O:rebase");
    // rebase reports no failure flag, so the call always returns None unless something throws.
    state.objective->rebase(point.view());
    return none_reference();
  });
}

// The all-null entry ends the table; rebase has an empty docstring.
PyMethodDef methods[] = {
    {"compute_value", as_py_cfunction(&compute_value), METH_VARARGS | METH_KEYWORDS,
     "compute the value of an objective at a given point"},
    {"compute_gradient", as_py_cfunction(&compute_gradient), METH_VARARGS | METH_KEYWORDS,
     "compute the gradient of an objective at a given point"},
    {"compute_hessian", as_py_cfunction(&compute_hessian), METH_VARARGS | METH_KEYWORDS,
     "compute the hessian of an objective at a given point"},
    {"rebase", as_py_cfunction(&rebase), METH_VARARGS | METH_KEYWORDS, ""},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The objective's ownership moves into the new state, and dimension becomes the length every
// call's x must have.
python_reference make_objective_object(std::unique_ptr<second_order_objective> objective,
                                       index_t dimension) {
  auto state = std::make_unique<state_type>(state_type{std::move(objective), dimension});
  return make_native_object(std::move(state));
}

// Objects of this type come only from make_objective_object, because register_type forbids
// instantiation from Python.
void register_objective(PyObject* module) {
  // The full name is fixed: it does not follow the module's name.
  register_type<state_type>("norla", module, "_Objective", type_tables{methods, nullptr});
}

}  // namespace norla::python_bridge
