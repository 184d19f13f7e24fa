#include "initializer_bridge.h"

#include <algorithm>

#include "conversions.h"
#include "interpreter_lock.h"
#include "python_error.h"

namespace norla::python_bridge {

void initializer_bridge::operator()(n_array_view<double, 1> out) const {
  const index_t n = out.size();
  // Fits call it without the interpreter lock.
  interpreter_lock_hold hold;
  // Only a collected model loses its callable, and nothing fits it then.
  if (callable->empty()) raise_error(PyExc_RuntimeError, "init0 was cleared");
  python_reference method(PyObject_GetAttrString(callable->get(), "__call__"));
  python_reference arguments(Py_BuildValue("(L)", static_cast<long long>(n)));
  python_reference answer(PyObject_CallObject(method.get(), arguments.get()));
  const n_array<double, 1> values = to_double_array(answer.get());
  if (values.size() != n) raise_error(PyExc_RuntimeError, "initialization incorrect size");
  std::copy(values.begin(), values.end(), out.begin());
}

int initializer_bridge::visit(visitproc visit, void* arg) const {
  Py_VISIT(callable->get());
  return 0;
}

}  // namespace norla::python_bridge
