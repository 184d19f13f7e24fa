// The `init0` keyword: a Python callable that supplies the start point of a
// hyperparameter search.
#pragma once

#include "n_array/n_array.h"
#include "python_reference.h"

namespace norla::python_bridge {

// The target of a model's hyperparameter initializer (a std::function over a
// writable vector view). Each copy holds one count of the callable.
struct initializer_bridge {
  python_reference callable;

  // out = init0(n) for n = out.size(); the answer must be a sized iterable of
  // exactly n numbers (RuntimeError "initialization incorrect size"). Failures
  // throw python_error; init0's own exception passes through.
  void operator()(n_array_view<double, 1> out) const;
};

}  // namespace norla::python_bridge
