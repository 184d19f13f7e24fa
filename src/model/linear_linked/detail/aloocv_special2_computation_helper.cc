/*
 * For a loss with nonzero l''', computes the same weight and leverage derivatives while forming
 * nothing larger than n x n or p x n. Weight second derivatives go to
 * compute_weight_second_derivatives_with_loss. For leverages, it forms G = X Z once and builds
 * each block M_a Z from a loss part X^T diag(l''' U_a) G plus a regularizer part diag(d_a) Z.
 * First derivatives come from those blocks. Second derivatives come from products of the blocks
 * with H^-1 applied to a copy. Finally, per pair and per sample, it subtracts the loss-curvature
 * and regularizer-diagonal terms.
 */
#include "model/linear_linked/detail/aloocv_special2_computation_helper.h"

#include <algorithm>

#include "common/blas.h"
#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/aloocv_computation_support.h"
#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_operator.h"
#include "model/linear_linked/regularizer.h"

namespace norla::model::linear_linked_detail {

bool aloocv_special2_computation_helper::compute_weight_second_derivatives(
    inverse_subobjective_hessian_operator& hessian_operator,
    n_array_view<const double, 1> loss_derivative3, const regularizer_derivatives& derivatives,
    n_array_view<const double, 2> weight_derivative1,
    n_array_view<const double, 2> prediction_derivative1,
    n_array_view<double, 2> weight_derivative2) {
  // Any failure would have to surface from the shared routine, since this path always reports
  // success.
  compute_weight_second_derivatives_with_loss(features_, hessian_operator, loss_derivative3,
                                              derivatives, weight_derivative1,
                                              prediction_derivative1, weight_derivative2);
  return true;
}

// With G = X Z (G(k, i) = x_k^T H^-1 x_i), M_a Z = X^T diag(l''' U_a) G +
// diag(d_a) Z and z_i^T X^T diag(q) X z_i = sum_k G(k, i)^2 q_k, so nothing
// larger than p x n is formed.
bool aloocv_special2_computation_helper::compute_leverage_derivatives(
    const leverage_derivative_inputs& inputs, n_array_view<double, 2> leverage_derivative1,
    n_array_view<double, 2> leverage_derivative2) {
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  const index_t m = leverage_derivative1.cols();
  const auto& derivatives = *inputs.regularizer_derivatives;
  const auto& w1 = inputs.weight_derivative1;
  const auto& u = inputs.prediction_derivative1;
  const auto& l3 = inputs.loss_derivative3;
  // With no hyperparameters it returns before requesting Z from the operator.
  if (m == 0) return true;
  const n_array_view<const double, 2> design_solve =
      inputs.hessian_operator->inverse_hessian_times_transposed_design();  // Z = H^-1 X^T

  scoped_allocator scratch;
  // G is n x n with G(k, i) = x_k^T z_i, built by one gemm of X (n x p) and Z (p x n).
  n_array<double, 2> gram(n, n, &scratch);
  blas::gemm(blas::no_transpose, blas::no_transpose, n, n, p, 1.0, features_.data(), n,
             design_solve.data(), p, 0.0, gram.data(), n);

  // S_a = diag(l''' U_a) G, then R = X^T [S_1 ... S_m].
  n_array<double, 2> blocks(p, n * m, &scratch);
  {
    scoped_allocator inner;
    // scaled lives in its own allocator scope, so this n x n*m buffer is released before the rest
    // of the work. Column i + a*n holds column i of G with row k scaled by l'''_k U(k, a).
    n_array<double, 2> scaled(n, n * m, &inner);
    for (index_t a = 0; a < m; ++a) {
      for (index_t i = 0; i < n; ++i) {
        for (index_t k = 0; k < n; ++k) scaled(k, i + a * n) = gram(k, i) * (u(k, a) * l3[k]);
      }
    }
    // One gemm computes X^T (p x n) times scaled (n x n*m), filling every block's loss part at
    // once.
    blas::gemm(blas::transpose, blas::no_transpose, p, n * m, n, 1.0, features_.data(), n,
               scaled.data(), n, 0.0, blocks.data(), p);
  }
  n_array<double, 1> diagonal(p, &scratch);
  for (index_t a = 0; a < m; ++a) {
    // The single diagonal buffer is refilled for each a. Adding diag(d_a) Z completes M_a Z in the
    // same block columns.
    hessian_derivative1_diagonal(derivatives, w1, a, diagonal);
    for (index_t i = 0; i < n; ++i)
      for (index_t j = 0; j < p; ++j) blocks(j, i + a * n) += design_solve(j, i) * diagonal[j];
  }
  // First derivatives are read from blocks before any solve.
  leverage_first_derivatives(design_solve, blocks, leverage_derivative1);

  // Q_a = H^-1 M_a Z, all blocks in one application.
  n_array<double, 2> solved(blocks, &scratch);
  // apply works in place, so it runs on the copy and blocks keeps M_a Z for the products.
  inputs.hessian_operator->apply(solved);
  leverage_second_derivative_products(solved, blocks, m, leverage_derivative2);

  n_array<double, 1> loss_weights(n, &scratch);
  for (index_t a = 0; a < m; ++a) {
    for (index_t b = a; b < m; ++b) {
      const index_t ab = hyperparameter_pair_index(a, b, m);
      loss_derivative2_weights(l3, inputs.loss_derivative4, u, inputs.prediction_derivative2, a,
                               b, loss_weights);
      hessian_derivative2_diagonal(derivatives, w1, inputs.weight_derivative2, a, b, diagonal);
      for (index_t i = 0; i < n; ++i) {
        double loss_sum = 0.0;
        // This is the identity z_i^T X^T diag(q) X z_i = sum_k G(k, i)^2 q_k. For example, G(0, i)
        // = 2 and q_0 = 0.5 contribute 2.
        for (index_t k = 0; k < n; ++k) loss_sum += gram(k, i) * gram(k, i) * loss_weights[k];
        leverage_derivative2(i, ab) -= loss_sum;
        double diagonal_sum = 0.0;
        for (index_t j = 0; j < p; ++j) {
          const double z = design_solve(j, i);
          diagonal_sum += z * z * diagonal[j];
        }
        leverage_derivative2(i, ab) -= diagonal_sum;
      }
    }
  }
  return true;
}

}  // namespace norla::model::linear_linked_detail
