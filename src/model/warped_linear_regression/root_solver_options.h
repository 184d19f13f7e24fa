// Settings of the one-dimensional root solver.
#pragma once

#include <cstdint>

namespace norla {

struct root_solver_options {
  // Converged when |r| / |z| < tolerance (|r| < tolerance for z = 0), or
  // when |r| is down to the rounding error of evaluating the function.
  double tolerance = 1e-5;
  // Function evaluations before solver_max_iterations_exceeded_error.
  std::int64_t max_iterations = 10000;
};

}  // namespace norla
