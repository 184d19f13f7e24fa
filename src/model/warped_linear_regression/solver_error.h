// Errors of the one-dimensional root solver. They carry no data; what() names
// the class.
#pragma once

#include <exception>

namespace norla {

class solver_error : public virtual std::exception {
 public:
  const char* what() const noexcept override { return "solver_error"; }
};

// The derivative vanished, so no Newton-type step can be formed.
class solver_zero_derivative_error : public virtual solver_error {
 public:
  const char* what() const noexcept override { return "solver_zero_derivative_error"; }
};

// The iteration budget ran out before the residual met the tolerance.
class solver_max_iterations_exceeded_error : public virtual solver_error {
 public:
  const char* what() const noexcept override {
    return "solver_max_iterations_exceeded_error";
  }
};

}  // namespace norla
