// Safeguarded Halley iteration for f(u) = z inside a bracket.
#pragma once

#include "model/warped_linear_regression/root_bracket.h"
#include "model/warped_linear_regression/root_solver_options.h"
#include "model/warped_linear_regression/tanh_warping.h"

namespace norla {

// The root u of f(u) − z in the bracket, which must hold it with residual
// signs (−1, +1) at its ends. Starts from x0 (the midpoint when x0 is outside
// or within a relative 2.2e-13 of an end) and takes Halley steps
//   u ← u − 2 r f' / (2 f'² − r f''),   r = f(u) − z,
// kept inside the shrinking bracket. Throws solver_zero_derivative_error when
// |f'| < 2^-52 and solver_max_iterations_exceeded_error when the budget of
// evaluations runs out (always for a NaN z).
double solve_halley(const root_solver_options& options, double x0, double z,
                    const model::tanh_warper_detail::tanh_warping& warping,
                    root_bracket bracket);

}  // namespace norla
