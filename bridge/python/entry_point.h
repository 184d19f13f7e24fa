// The exception barrier of every function the interpreter calls.
#pragma once

#include <exception>

#include "interpreter_lock.h"
#include "python_api.h"
#include "python_error.h"
#include "python_reference.h"

namespace norla::python_bridge {

// Runs `operation` (returning a python_reference) and hands its reference to
// the interpreter. No exception leaves: python_error returns null with its
// exception pending; any other failure becomes RuntimeError with its what()
// text. A thread that the interpreter's exit ends meanwhile sleeps until
// the process ends.
template <class Operation>
PyObject* run_entry_point(Operation&& operation) noexcept {
  try {
    PyObject* result = nullptr;
    run_or_sleep_at_exit([&] { result = operation().release(); });
    return result;
  } catch (const python_error&) {
    return nullptr;
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_RuntimeError, "%s", error.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
    return nullptr;
  }
}

// None, with one more count.
inline python_reference none_reference() { return borrow_reference(Py_None); }

}  // namespace norla::python_bridge
