// Pieces shared by the leave-one-out computation helpers.
#pragma once

#include "model/linear_linked/detail/regularizer_derivatives.h"
#include "model/linear_linked/regularizer.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

class inverse_subobjective_hessian_operator;
class inverse_subobjective_hessian_general_operator;

// Calls visit(column, value) for every stored entry of row `row`.
template <class Visit>
void for_each_row_entry(const sparse_matrix& matrix, index_t row, Visit&& visit) {
  const index_t end = matrix.row_pointers[row + 1];
  for (index_t k = matrix.row_pointers[row]; k < end; ++k)
    visit(matrix.column_indices[k], matrix.values[k]);
}

// The terms of W2_ab that do not involve the loss:
//   W2_ab -= (d2r/dw^2)_{h_a} W1_b + (d2r/dw^2)_{h_b} W1_a + (dr/dw)_{h_a h_b}
//            + r''' W1_a W1_b.
void subtract_regularizer_weight_terms(const regularizer_derivatives& derivatives,
                                       n_array_view<const double, 2> weight_derivative1,
                                       n_array_view<double, 2> weight_derivative2);

// W2 = -H^-1 [X^T (l''' U_a U_b) + regularizer terms] for a loss with a
// third derivative (the general and special2 helpers).
void compute_weight_second_derivatives_with_loss(
    n_array_view<const double, 2> features,
    inverse_subobjective_hessian_operator& hessian_operator,
    n_array_view<const double, 1> loss_derivative3, const regularizer_derivatives& derivatives,
    n_array_view<const double, 2> weight_derivative1,
    n_array_view<const double, 2> prediction_derivative1,
    n_array_view<double, 2> weight_derivative2);

// out = d_a = (d2r/dw^2)_{h_a} + r''' W1_a, the diagonal part of dH/dh_a.
void hessian_derivative1_diagonal(const regularizer_derivatives& derivatives,
                                  n_array_view<const double, 2> weight_derivative1, index_t a,
                                  n_array_view<double, 1> out);

// out = dd_ab, the diagonal part of d2H/dh_a dh_b:
//   (d2r/dw^2)_{h_a h_b} + (d3r/dw^3)_{h_a} W1_b + (d3r/dw^3)_{h_b} W1_a
//   + r''' W2_ab + r'''' W1_a W1_b.
void hessian_derivative2_diagonal(const regularizer_derivatives& derivatives,
                                  n_array_view<const double, 2> weight_derivative1,
                                  n_array_view<const double, 2> weight_derivative2, index_t a,
                                  index_t b, n_array_view<double, 1> out);

// q_ab = l'''' U_a U_b + l''' U2_ab, the loss weights of X^T diag(.) X in
// d2H/dh_a dh_b.
void loss_derivative2_weights(n_array_view<const double, 1> loss_derivative3,
                              n_array_view<const double, 1> loss_derivative4,
                              n_array_view<const double, 2> prediction_derivative1,
                              n_array_view<const double, 2> prediction_derivative2, index_t a,
                              index_t b, n_array_view<double, 1> out);

// out(j, j) += diagonal[j] for the p x p matrix out (leading dimension p).
void add_to_diagonal(n_array_view<const double, 1> diagonal, double* out);

// The lower Cholesky factor L (H = L L^T) of a general operator; any other
// operator is a broken invariant and ends in panic at the given source line.
n_array_view<const double, 2> cholesky_factor_of(
    const inverse_subobjective_hessian_operator& hessian_operator, int line, const char* file);

// The operator as the general one, under the same rule.
inverse_subobjective_hessian_general_operator& general_operator_of(
    inverse_subobjective_hessian_operator& hessian_operator, int line, const char* file);

// T(i, a) = -sum_j Z(j, i) R_a(j, i), R holding the m blocks R_a = M_a Z
// (p x n each) side by side: dt_i/dh_a = -z_i^T M_a z_i.
void leverage_first_derivatives(n_array_view<const double, 2> design_solve,
                                n_array_view<const double, 2> blocks,
                                n_array_view<double, 2> leverage_derivative1);

// For the helpers that hold the Cholesky factor L (H = L L^T): fills
// leverage_derivative1 from the blocks R_a = M_a Z as above, then R <- L^-1 R
// in place and leverage_derivative2(i, ab) = 2 (L^-1 R_a e_i)^T (L^-1 R_b e_i)
// = 2 z_i^T M_a H^-1 M_b z_i. The M_ab term is left to the caller.
void leverage_derivatives_through_factor(n_array_view<const double, 2> design_solve,
                                         n_array_view<const double, 2> factor,
                                         n_array_view<double, 2> blocks,
                                         n_array_view<double, 2> leverage_derivative1,
                                         n_array_view<double, 2> leverage_derivative2);

// T2(i, ab) = 2 sum_j A_a(j, i) B_b(j, i) for every pair a <= b of the m
// hyperparameters, A and B holding m blocks of p x n side by side (A = B
// allowed): the term 2 z_i^T M_a H^-1 M_b z_i.
void leverage_second_derivative_products(n_array_view<const double, 2> left_blocks,
                                         n_array_view<const double, 2> right_blocks, index_t m,
                                         n_array_view<double, 2> leverage_derivative2);

}  // namespace norla::model::linear_linked_detail
