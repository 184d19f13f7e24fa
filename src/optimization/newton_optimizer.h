// Newton's method with Armijo backtracking on a newton_objective.
#pragma once

#include "n_array/n_array.h"
#include "optimization/newton_objective.h"
#include "optimization/optimizer_error.h"

namespace norla {

// Arrays live on the process-wide default memory resource.
struct newton_optimization_result {
  bool within_tolerance = false;
  n_array<double, 1> x;
  double value = 0;
  n_array<double, 1> gradient;
};

class newton_optimizer {
 public:
  newton_optimizer(double value_tolerance, double gradient_tolerance)
      : value_tolerance_(value_tolerance), gradient_tolerance_(gradient_tolerance) {}

  // Minimises f from x0 until |f_new - f| / (|f| + 1) <= value_tolerance and
  // max |g_i| <= gradient_tolerance. Throws optimizer_undefined_error when f
  // or its Newton step is undefined at x0, optimizer_line_search_error when
  // backtracking finds no acceptable point, or none that moves x before the
  // run has converged.
  newton_optimization_result optimize(newton_objective& f,
                                      n_array_view<const double, 1> x0) const;

  double value_tolerance() const { return value_tolerance_; }
  double gradient_tolerance() const { return gradient_tolerance_; }

 private:
  double value_tolerance_;
  double gradient_tolerance_;
};

}  // namespace norla
