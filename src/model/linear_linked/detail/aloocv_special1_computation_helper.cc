/*
 * For a loss with l''' = 0, computes the second derivatives of the weights and the hyperparameter
 * derivatives of the leverages. Every Hessian derivative it uses comes from the regularizer as a
 * diagonal vector. compute_weight_second_derivatives solves only against the regularizer's pair
 * terms. compute_leverage_derivatives builds d_a per hyperparameter and dd_ab per pair. It scales
 * Z = H^-1 X^T by d_a and hands those blocks, with the operator's Cholesky factor, to
 * leverage_derivatives_through_factor. It then subtracts the dd_ab term per sample.
 */
#include "model/linear_linked/detail/aloocv_special1_computation_helper.h"

#include <algorithm>

#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/aloocv_computation_support.h"
#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_operator.h"
#include "model/linear_linked/regularizer.h"

namespace norla::model::linear_linked_detail {
namespace {

constexpr const char* source_path =
    "src/model/linear_linked/detail/aloocv_special1_computation_helper.cc";
constexpr int operator_check_line = 255;

}  // namespace

// l''' = 0: the pair derivative of the gradient has no loss term.
bool aloocv_special1_computation_helper::compute_weight_second_derivatives(
    inverse_subobjective_hessian_operator& hessian_operator,
    n_array_view<const double, 1> /*loss_derivative3*/, const regularizer_derivatives& derivatives,
    n_array_view<const double, 2> weight_derivative1,
    n_array_view<const double, 2> /*prediction_derivative1*/,
    n_array_view<double, 2> weight_derivative2) {
  // An empty output, for example no pairs, returns success without applying the operator.
  if (weight_derivative2.empty()) return true;
  // The buffer must start at zero, because the regularizer terms are subtracted into it and then
  // form the whole right-hand side of the solve.
  std::fill_n(weight_derivative2.data(), weight_derivative2.num_elements(), 0.0);
  subtract_regularizer_weight_terms(derivatives, weight_derivative1, weight_derivative2);
  hessian_operator.apply(weight_derivative2);
  return true;
}

// M_a = diag(d_a) and M_ab = diag(dd_ab): with l'' constant only the
// regularizer's curvature moves.
bool aloocv_special1_computation_helper::compute_leverage_derivatives(
    const leverage_derivative_inputs& inputs, n_array_view<double, 2> leverage_derivative1,
    n_array_view<double, 2> leverage_derivative2) {
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  const index_t m = leverage_derivative1.cols();
  const index_t num_pairs = leverage_derivative2.cols();
  const auto& derivatives = *inputs.regularizer_derivatives;
  const auto& w1 = inputs.weight_derivative1;
  // With no hyperparameters there is nothing to write, and the operator's design solve is never
  // requested.
  if (m == 0) return true;
  const n_array_view<const double, 2> design_solve =
      inputs.hessian_operator->inverse_hessian_times_transposed_design();  // Z = H^-1 X^T

  scoped_allocator scratch;
  n_array<double, 2> first(p, m, &scratch);
  // Column a of first holds the diagonal d_a for hyperparameter a.
  for (index_t a = 0; a < m; ++a) hessian_derivative1_diagonal(derivatives, w1, a, first.col(a));
  n_array<double, 2> second(p, num_pairs, &scratch);
  // Only pairs with a <= b are filled, in the column given by hyperparameter_pair_index. For
  // example, m = 2 gives 3 columns.
  for (index_t a = 0; a < m; ++a)
    for (index_t b = a; b < m; ++b)
      hessian_derivative2_diagonal(derivatives, w1, inputs.weight_derivative2, a, b,
                                   second.col(hyperparameter_pair_index(a, b, m)));

  // Obtains the Cholesky factor from the operator, passing along operator_check_line and
  // source_path.
  const n_array_view<const double, 2> factor =
      cholesky_factor_of(*inputs.hessian_operator, operator_check_line, source_path);

  // R_a = diag(d_a) Z.
  n_array<double, 2> blocks(p, n * m, &scratch);
  // blocks is p x (n*m), and column i + a*n holds column i of R_a. For example, n = 3, a = 1, i =
  // 2 lands in column 5.
  for (index_t a = 0; a < m; ++a)
    for (index_t i = 0; i < n; ++i)
      for (index_t j = 0; j < p; ++j)
        blocks(j, i + a * n) = design_solve(j, i) * first(j, a);
  leverage_derivatives_through_factor(design_solve, factor, blocks, leverage_derivative1,
                                      leverage_derivative2);

  // - z_i^T diag(dd_ab) z_i.
  for (index_t ab = 0; ab < num_pairs; ++ab) {
    // This runs after leverage_derivatives_through_factor has written leverage_derivative2, so the
    // -= must stay after that call.
    for (index_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (index_t j = 0; j < p; ++j) {
        const double z = design_solve(j, i);
        sum += z * z * second(j, ab);
      }
      leverage_derivative2(i, ab) -= sum;
    }
  }
  return true;
}

}  // namespace norla::model::linear_linked_detail
