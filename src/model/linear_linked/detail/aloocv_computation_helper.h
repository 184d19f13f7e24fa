// Second derivatives of the solved weights and first and second derivatives
// of the leverages along the hyperparameter path of the inner problem.
//
// With H = X^T diag(l'') X + diag(r'') at the solved weights w(h), W1 = dw/dh
// (p x m) and U = X W1, the derivatives of H are
//   M_a  = X^T diag(l''' U_a) X + diag(d_a),
//          d_a = (d2r/dw^2)_{h_a} + r''' W1_a,
//   M_ab = X^T diag(l'''' U_a U_b + l''' U2_ab) X + diag(dd_ab),
//          dd_ab = (d2r/dw^2)_{h_a h_b} + (d3r/dw^3)_{h_a} W1_b
//                  + (d3r/dw^3)_{h_b} W1_a + r''' W2_ab + r'''' W1_a W1_b,
// and with z_i = H^-1 x_i the leverages t_i = x_i^T H^-1 x_i move as
//   dt_i/dh_a        = -z_i^T M_a z_i,
//   d2t_i/dh_a dh_b  = 2 z_i^T M_a H^-1 M_b z_i - z_i^T M_ab z_i.
// Products are element-wise; pairs (a, b) are packed by
// hyperparameter_pair_index.
#pragma once

#include <memory>

#include "model/linear_linked/detail/regularizer_derivatives.h"
#include "model/linear_linked/linear_loss_link.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

class inverse_subobjective_hessian_operator;

struct leverage_derivative_inputs {
  n_array_view<const double, 1> loss_derivative3;  // n: l'''
  n_array_view<const double, 1> loss_derivative4;  // n: l''''
  inverse_subobjective_hessian_operator* hessian_operator = nullptr;
  n_array_view<const double, 2> weight_derivative1;                 // p x m: W1
  n_array_view<const double, 2> weight_derivative2;                 // p x P: W2
  n_array_view<const double, 2> prediction_derivative1;             // n x m: U
  n_array_view<const double, 2> prediction_derivative2;             // n x P: U2
  const linear_linked_detail::regularizer_derivatives* regularizer_derivatives = nullptr;
};

class aloocv_computation_helper {
 public:
  virtual ~aloocv_computation_helper() = default;

  // weight_derivative2(:, ab) = d2w/dh_a dh_b, obtained by differentiating the
  // optimality condition H dw/dh_a + d(grad_w r)/dh_a = 0 once more:
  //   W2_ab = -H^-1 [X^T (l''' U_a U_b) + (d2r/dw^2)_{h_a} W1_b
  //                  + (d2r/dw^2)_{h_b} W1_a + (dr/dw)_{h_a h_b} + r''' W1_a W1_b].
  // Always true; non-finite inputs propagate into the output.
  virtual bool compute_weight_second_derivatives(
      inverse_subobjective_hessian_operator& hessian_operator,
      n_array_view<const double, 1> loss_derivative3, const regularizer_derivatives& derivatives,
      n_array_view<const double, 2> weight_derivative1,
      n_array_view<const double, 2> prediction_derivative1,
      n_array_view<double, 2> weight_derivative2) = 0;

  // leverage_derivative1 (n x m) = dt/dh, leverage_derivative2 (n x P) =
  // d2t/dh dh. Always true; non-finite inputs propagate.
  virtual bool compute_leverage_derivatives(const leverage_derivative_inputs& inputs,
                                            n_array_view<double, 2> leverage_derivative1,
                                            n_array_view<double, 2> leverage_derivative2) = 0;

  // leverage_derivative1 (n x m) = dt/dh as above, and for n sample weights q
  // weighted_leverage_derivative2 (P) = T2^T q, entry ab = sum_i q_i
  // d2t_i/dh_a dh_b: all that a criterion whose Hessian is linear in T2 needs
  // of it. By default T2 is formed in full and summed; a helper may instead
  // sum the pairs' terms without forming it. Always true; non-finite inputs
  // propagate.
  virtual bool compute_weighted_leverage_derivatives(
      const leverage_derivative_inputs& inputs, n_array_view<const double, 1> sample_weights,
      n_array_view<double, 2> leverage_derivative1,
      n_array_view<double, 1> weighted_leverage_derivative2);
};

// For a loss of degree above 2: the special2 helper when there are fewer rows
// than columns, else the general one; for degree at most 2 (constant l'') the
// special1 helper. The features view must outlive the helper.
std::unique_ptr<aloocv_computation_helper> make_aloocv_computation_helper(
    const linear_loss_link& loss_link, n_array_view<const double, 2> features);

// Whether make_aloocv_computation_helper picks the general helper, whose work
// over the rows runs on parallel_for's threads.
bool picks_general_helper(const linear_loss_link& loss_link,
                          n_array_view<const double, 2> features);

}  // namespace norla::model::linear_linked_detail
