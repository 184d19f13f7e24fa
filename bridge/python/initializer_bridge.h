// The `init0` keyword: a Python callable that supplies the start point of a
// hyperparameter search.
#pragma once

#include <memory>

#include "n_array/n_array.h"
#include "python_api.h"
#include "python_reference.h"

namespace norla::python_bridge {

// The target of a model's hyperparameter initializer (a std::function over a
// writable vector view). The copies share one count of the callable: copying
// touches no interpreter count, so native code may copy the function without
// the interpreter lock, and the owning model object can show the count to
// the cyclic collector and drop it through the descriptor's read-only view
// of its initializer.
struct initializer_bridge {
  explicit initializer_bridge(PyObject* init0)
      : callable(std::make_shared<python_reference>(borrow_reference(init0))) {}

  std::shared_ptr<python_reference> callable;

  // out = init0(n) for n = out.size(); the answer must be a sized iterable of
  // exactly n numbers (RuntimeError "initialization incorrect size"). Failures
  // throw python_error; init0's own exception passes through. Takes the
  // interpreter lock for the call: fits run without it.
  void operator()(n_array_view<double, 1> out) const;

  // tp_traverse and tp_clear of the owning object.
  int visit(visitproc visit, void* arg) const;
  void clear() const { *callable = python_reference(); }
};

}  // namespace norla::python_bridge
