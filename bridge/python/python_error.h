// Native failures that stand for a Python exception already set.
#pragma once

#include <exception>

#include "python_api.h"

namespace norla::python_bridge {

// Thrown right after an interpreter call reported failure, or after the
// bridge set an exception itself; the Python exception is pending. Passes
// unchanged through the model code to the entry point, which returns null.
class python_error : public virtual std::exception {
 public:
  const char* what() const noexcept override;
};

// Sets `type` with the message and throws python_error.
[[noreturn]] void raise_error(PyObject* type, const char* message);
// Sets `type` with the message format (a single %s) and its argument, and
// throws python_error.
[[noreturn]] void raise_error(PyObject* type, const char* format, const char* argument);

// Sets `type` with `message`, its __cause__ a RuntimeError carrying
// `cause` (the text of the native failure behind it). Never throws.
void set_error_with_cause(PyObject* type, const char* message, const char* cause) noexcept;

// Throws python_error when an interpreter call reported failure through the
// pending exception.
inline void throw_if_error_set() {
  if (PyErr_Occurred() != nullptr) throw python_error();
}

}  // namespace norla::python_bridge
