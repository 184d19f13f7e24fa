// The one way the bridge includes the interpreter's C interface, plus the few
// calls the bridge needs that differ between interpreter generations.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030A0000
#error "veltra_impl needs Python 3.10 or newer"
#endif

namespace norla::python_bridge {

// A new reference to the module described by `definition`, or null with the
// exception set. The definition must outlive the module (give it static
// storage).
inline PyObject* create_module(PyModuleDef* definition) { return PyModule_Create(definition); }

// The object as a C long; -1 with an exception set on failure (a genuine -1
// leaves no exception). Integers and objects with __index__ pass; floats are
// refused.
inline long int_as_long(PyObject* object) { return PyLong_AsLong(object); }

// Whether the object is an integer to Python (it has __index__).
inline bool is_integer(PyObject* object) { return PyIndex_Check(object) != 0; }

// Whether the object converts to a float through __float__: floats, numpy's
// floating scalars, decimals, fractions.
inline bool has_float_conversion(PyObject* object) {
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  return PyFloat_Check(object) || (number != nullptr && number->nb_float != nullptr);
}

// Whether this thread holds the interpreter lock. It does not while an unwind
// that ends the thread at interpreter exit runs its destructors.
inline bool holds_interpreter_lock() { return PyGILState_Check() != 0; }

// Whether the interpreter's exit has begun; only then does it end threads
// that ask for the lock. A single load, where holds_interpreter_lock() looks
// up the thread's state.
inline bool interpreter_is_exiting() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

inline bool is_tuple(PyObject* object) { return PyTuple_Check(object); }

// Iterators (map, zip, generators, iter(list), ...) as opposed to re-iterable
// sequences.
inline bool is_iterator(PyObject* object) { return PyIter_Check(object) != 0; }

// Functions with keywords are registered through the generic PyCFunction
// pointer type; the cast goes through void(*)() so that the compiler knows
// it is deliberate.
template <class Function>
PyCFunction as_py_cfunction(Function* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace norla::python_bridge
