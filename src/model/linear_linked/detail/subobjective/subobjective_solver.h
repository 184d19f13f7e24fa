// Solves the inner problem min_w sum_i l(y_i, x_i.w) + r(w; h) for given
// hyperparameters and describes the solution to the leave-one-out machinery.
#pragma once

#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_operator.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

class subobjective_solver {
 public:
  subobjective_solver() = default;
  subobjective_solver(const subobjective_solver&) = delete;
  subobjective_solver& operator=(const subobjective_solver&) = delete;
  virtual ~subobjective_solver() = default;

  // After a successful solve: the solved weights w (p), u = X w (n),
  // l'(y, u) and l''(y, u) (n each) and H^-1 at w all describe the same point.
  // After a failed one they must not be read. The views stay valid until the
  // next solve.
  virtual n_array_view<const double, 1> weights() const = 0;
  virtual n_array_view<const double, 1> linear_predictor() const = 0;
  virtual n_array_view<const double, 1> loss_derivative1() const = 0;
  virtual n_array_view<const double, 1> loss_derivative2() const = 0;
  virtual inverse_subobjective_hessian_operator& hessian_operator() = 0;

  // Solves at h from the warm start w0 (p entries). False when no solution
  // was obtained; never lets an optimizer_error escape.
  virtual bool solve(n_array_view<const double, 1> hyperparameters,
                     n_array_view<const double, 1> initial_weights) = 0;
};

}  // namespace norla::model::linear_linked_detail
