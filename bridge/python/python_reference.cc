/*
 * Out-of-line members of python_reference: the null-checking constructor, and borrow_reference,
 * which adds the count the holder later drops.
 */
#include "python_reference.h"

#include "python_error.h"

namespace norla::python_bridge {

python_reference::python_reference(PyObject* new_reference) : object_(new_reference) {
  if (object_ == nullptr) throw python_error();
}

python_reference borrow_reference(PyObject* object) {
  Py_INCREF(object);
  return python_reference(object);
}

}  // namespace norla::python_bridge
