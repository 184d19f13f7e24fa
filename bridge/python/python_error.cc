/*
 * Turns native failures into pending Python exceptions. raise_error sets one and throws
 * python_error. set_error_with_cause builds an exception whose __cause__ is a RuntimeError, and it
 * never throws.
 */
#include "python_error.h"

#include <cstring>

namespace norla::python_bridge {

const char* python_error::what() const noexcept { return "python_error"; }

void raise_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw python_error();
}

// The format goes to PyErr_Format with exactly one argument, so it must hold a single %s
// directive.
void raise_error(PyObject* type, const char* format, const char* argument) {
  PyErr_Format(type, format, argument);
  throw python_error();
}

namespace {

// A new exception instance of `type` with `text` (invalid UTF-8 replaced).
PyObject* make_exception(PyObject* type, const char* text) {
  PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                           "replace");
  if (message == nullptr) return nullptr;
  PyObject* exception = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  return exception;
}

}  // namespace

void set_error_with_cause(PyObject* type, const char* message, const char* cause) noexcept {
  PyObject* cause_exception = make_exception(PyExc_RuntimeError, cause);
  // A cause that cannot be built is dropped and its error cleared, so the main exception is still
  // raised, just without __cause__.
  if (cause_exception == nullptr) PyErr_Clear();
  PyObject* exception = make_exception(type, message);
  if (exception == nullptr) {
    Py_XDECREF(cause_exception);
    return;  // the failure to build it is the pending exception
  }
  if (cause_exception != nullptr) PyException_SetCause(exception, cause_exception);
  PyErr_SetObject(type, exception);
  Py_DECREF(exception);
}

}  // namespace norla::python_bridge
