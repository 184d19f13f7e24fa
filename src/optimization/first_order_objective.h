// Value and gradient of a smooth function of n variables.
#pragma once

#include "n_array/n_array.h"

namespace norla {

// Compute operations return true when the quantity is defined (finite) and
// written; false is not an error, and outputs are unspecified after it.
class first_order_objective {
 public:
  virtual ~first_order_objective() = default;

  virtual bool compute_value(n_array_view<const double, 1> x, double& value) = 0;
  virtual bool compute_gradient(n_array_view<const double, 1> x,
                                n_array_view<double, 1> gradient) = 0;
  virtual bool compute_value_and_gradient(n_array_view<const double, 1> x, double& value,
                                          n_array_view<double, 1> gradient) {
    return compute_value(x, value) && compute_gradient(x, gradient);
  }

  // Called by the step searcher with each trial point before its value.
  virtual void on_trial_point(n_array_view<const double, 1> /*x*/) {}
  // A trial point seen through the grouped-variable adaptor, in group coordinates.
  virtual void on_grouped_trial_point(n_array_view<const index_t, 1> /*groups*/,
                                      n_array_view<const double, 1> /*grouped_x*/) {}
  // Called with the current point at the start of every iteration; an
  // objective may move an internal expansion point.
  virtual void rebase(n_array_view<const double, 1> /*x*/) {}
};

}  // namespace norla
