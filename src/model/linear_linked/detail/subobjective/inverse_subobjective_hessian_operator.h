// The inverse of the inner problem's Hessian, applied without exposing it.
//
// At the solved weights of F(w) = sum_i l(y_i, x_i.w) + r(w; h) the Hessian is
// H = X^T D X + diag(Lambda), D = diag(l''(y_i, u_i)), Lambda = r''(w; h).
// The leave-one-out machinery needs only H^-1 B, the leverages
// t_i = x_i^T H^-1 x_i and the p x n product H^-1 X^T.
#pragma once

#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

class inverse_subobjective_hessian_operator {
 public:
  inverse_subobjective_hessian_operator() = default;
  inverse_subobjective_hessian_operator(const inverse_subobjective_hessian_operator&) = delete;
  inverse_subobjective_hessian_operator& operator=(const inverse_subobjective_hessian_operator&) =
      delete;
  virtual ~inverse_subobjective_hessian_operator() = default;

  // block <- H^-1 block for a p x k block (leading dimension p), in place.
  virtual void apply(n_array_view<double, 2> block) const = 0;

  // out_i = x_i^T H^-1 x_i for each of the n samples.
  virtual void leverages(n_array_view<double, 1> out) = 0;

  // H^-1 X^T, p x n (leading dimension p); valid until the operator changes.
  virtual n_array_view<const double, 2> inverse_hessian_times_transposed_design() = 0;
};

}  // namespace norla::model::linear_linked_detail
