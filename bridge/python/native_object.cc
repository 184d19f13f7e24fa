/*
 * Readies a bridge type object and returns a reference to it.
 */
#include "native_object.h"

namespace norla::python_bridge {

python_reference ready_type(PyTypeObject* type) {
  if (PyType_Ready(type) < 0) throw python_error();
  return borrow_reference(reinterpret_cast<PyObject*>(type));
}

}  // namespace norla::python_bridge
