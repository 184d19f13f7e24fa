// Owning holder of one interpreter reference.
#pragma once

#include <utility>

#include "python_api.h"

namespace norla::python_bridge {

class python_reference {
 public:
  python_reference() = default;
  // Takes over a new reference; a null pointer throws python_error (the call
  // that produced it has set the exception).
  explicit python_reference(PyObject* new_reference);

  python_reference(const python_reference& other) : object_(other.object_) {
    Py_XINCREF(object_);
  }
  python_reference(python_reference&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)) {}
  python_reference& operator=(const python_reference& other) {
    python_reference copy(other);
    return *this = std::move(copy);
  }
  python_reference& operator=(python_reference&& other) noexcept {
    if (this != &other) {
      // Detach first: dropping the count may run arbitrary Python code.
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  // An unwind that ends the thread at interpreter exit runs this without the
  // lock: the reference is left behind, as the exit leaves the thread's own.
  // The lock is looked for only once the exit has begun: the destructor runs
  // once per item of a conversion.
  ~python_reference() {
    if (object_ != nullptr && (!interpreter_is_exiting() || holds_interpreter_lock()))
      Py_DECREF(object_);
  }

  PyObject* get() const { return object_; }
  bool empty() const { return object_ == nullptr; }
  // Hands the reference to the caller; the holder becomes empty.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
};

// A holder for a borrowed, non-null object: takes one count of its own.
python_reference borrow_reference(PyObject* object);

}  // namespace norla::python_bridge
