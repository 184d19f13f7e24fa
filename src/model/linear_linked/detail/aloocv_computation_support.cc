/*
 * Holds pieces the leverage-derivative helpers share. One group assembles the right-hand sides of
 * W2 and solves them with the inverse Hessian operator. Another forms the diagonal and loss-weight
 * parts of M_a and M_ab. The last turns per-column products into dt/dh and, after a triangular
 * solve with the factor, into the 2 z_i^T M_a H^-1 M_b z_i part of d2t/dh^2. Pair columns are
 * written only for a <= b and addressed through hyperparameter_pair_index. Each regularizer
 * derivative is skipped whenever is_present reports it absent.
 */
#include "model/linear_linked/detail/aloocv_computation_support.h"

#include <algorithm>

#include "common/blas.h"
#include "common/panic.h"
#include "common/row_parallel_products.h"
#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_general_operator.h"
#include "model/linear_linked/regularizer.h"

namespace norla::model::linear_linked_detail {

// Subtracts the regularizer terms of the W2 bracket from weight_derivative2, which must already
// hold the negated loss part; applying H^-1 afterwards then yields -H^-1 [...].
void subtract_regularizer_weight_terms(const regularizer_derivatives& derivatives,
                                       n_array_view<const double, 2> weight_derivative1,
                                       n_array_view<double, 2> weight_derivative2) {
  const index_t m = weight_derivative1.cols();
  const index_t p = weight_derivative1.rows();
  const auto& w1 = weight_derivative1;
  const auto& w2 = weight_derivative2;
  // d/dh_b of d(grad_w r)/dh_a through w: its curvature row times dw/dh_b.
  if (is_present(derivatives.derivative2_hyper1)) {
    for (index_t a = 0; a < m; ++a) {
      // Only b >= a is visited, since each unordered pair has a single packed column.
      for (index_t b = a; b < m; ++b) {
        const index_t ab = hyperparameter_pair_index(a, b, m);
        for_each_row_entry(derivatives.derivative2_hyper1, a,
                           [&](index_t j, double v) { w2(j, ab) -= w1(j, b) * v; });
        for_each_row_entry(derivatives.derivative2_hyper1, b,
                           [&](index_t j, double v) { w2(j, ab) -= w1(j, a) * v; });
      }
    }
  }
  // Rows of derivative1_hyper2 are already indexed by packed pair, so row ab is subtracted
  // straight into column ab.
  if (is_present(derivatives.derivative1_hyper2) && m >= 1) {
    const sparse_matrix& pairs = derivatives.derivative1_hyper2;
    for (index_t ab = 0; ab < pairs.rows; ++ab)
      for_each_row_entry(pairs, ab, [&](index_t j, double v) { w2(j, ab) -= v; });
  }
  if (is_present(derivatives.derivative3)) {
    const auto& r3 = derivatives.derivative3;
    for (index_t a = 0; a < m; ++a) {
      for (index_t b = a; b < m; ++b) {
        const index_t ab = hyperparameter_pair_index(a, b, m);
        // This is the r''' W1_a W1_b term of the bracket.
        for (index_t j = 0; j < p; ++j) w2(j, ab) -= (w1(j, a) * r3[j]) * w1(j, b);
      }
    }
  }
}

void compute_weight_second_derivatives_with_loss(
    n_array_view<const double, 2> features,
    inverse_subobjective_hessian_operator& hessian_operator,
    n_array_view<const double, 1> loss_derivative3, const regularizer_derivatives& derivatives,
    n_array_view<const double, 2> weight_derivative1,
    n_array_view<const double, 2> prediction_derivative1,
    n_array_view<double, 2> weight_derivative2) {
  const index_t n = features.rows();
  const index_t p = features.cols();
  const index_t m = weight_derivative1.cols();
  const index_t num_pairs = weight_derivative2.cols();
  if (num_pairs == 0) return;
  {
    scoped_allocator scratch;
    // S(:, ab) = l''' U_a U_b: the loss part of the pair derivative of the
    // gradient, X^T S.
    n_array<double, 2> loss_weights(n, num_pairs, &scratch);
    const auto& u = prediction_derivative1;
    for (index_t a = 0; a < m; ++a) {
      for (index_t b = a; b < m; ++b) {
        const index_t ab = hyperparameter_pair_index(a, b, m);
        for (index_t k = 0; k < n; ++k)
          loss_weights(k, ab) = (u(k, a) * loss_derivative3[k]) * u(k, b);
      }
    }
    // Because beta is 0, this overwrites weight_derivative2 with -X^T S (p x P), so the
    // regularizer terms must be subtracted after it and never before.
    row_parallel::multiply_transposed_matrix(n, num_pairs, p, -1.0, features.data(), n,
                                             loss_weights.data(), n, 0.0,
                                             weight_derivative2.data(), p);
  }
  subtract_regularizer_weight_terms(derivatives, weight_derivative1, weight_derivative2);
  // H^-1 is applied in place and last, turning the accumulated negated bracket into W2; the
  // scratch for S is already released by then.
  hessian_operator.apply(weight_derivative2);
}

// Writes d_a, the diagonal part of M_a, for the single hyperparameter a.
void hessian_derivative1_diagonal(const regularizer_derivatives& derivatives,
                                  n_array_view<const double, 2> weight_derivative1, index_t a,
                                  n_array_view<double, 1> out) {
  std::fill(out.begin(), out.end(), 0.0);
  if (is_present(derivatives.derivative2_hyper1))
    for_each_row_entry(derivatives.derivative2_hyper1, a,
                       [&](index_t j, double v) { out[j] += v; });
  if (is_present(derivatives.derivative3)) {
    const auto& r3 = derivatives.derivative3;
    for (index_t j = 0; j < out.size(); ++j) out[j] += weight_derivative1(j, a) * r3[j];
  }
}

// Writes dd_ab, the diagonal part of M_ab, by adding each of its parts only when that derivative
// is present.
void hessian_derivative2_diagonal(const regularizer_derivatives& derivatives,
                                  n_array_view<const double, 2> weight_derivative1,
                                  n_array_view<const double, 2> weight_derivative2, index_t a,
                                  index_t b, n_array_view<double, 1> out) {
  const index_t m = weight_derivative1.cols();
  const index_t ab = hyperparameter_pair_index(a, b, m);
  const auto& w1 = weight_derivative1;
  std::fill(out.begin(), out.end(), 0.0);
  if (is_present(derivatives.derivative2_hyper2))
    for_each_row_entry(derivatives.derivative2_hyper2, ab,
                       [&](index_t j, double v) { out[j] += v; });
  if (is_present(derivatives.derivative3_hyper1)) {
    for_each_row_entry(derivatives.derivative3_hyper1, a,
                       [&](index_t j, double v) { out[j] += w1(j, b) * v; });
    for_each_row_entry(derivatives.derivative3_hyper1, b,
                       [&](index_t j, double v) { out[j] += w1(j, a) * v; });
  }
  if (is_present(derivatives.derivative3)) {
    const auto& r3 = derivatives.derivative3;
    for (index_t j = 0; j < out.size(); ++j) out[j] += weight_derivative2(j, ab) * r3[j];
  }
  if (is_present(derivatives.derivative4)) {
    const auto& r4 = derivatives.derivative4;
    for (index_t j = 0; j < out.size(); ++j) out[j] += (w1(j, a) * r4[j]) * w1(j, b);
  }
}

// Writes the per-row weights l'''' U_a U_b + l''' U2_ab of the loss part of M_ab.
void loss_derivative2_weights(n_array_view<const double, 1> loss_derivative3,
                              n_array_view<const double, 1> loss_derivative4,
                              n_array_view<const double, 2> prediction_derivative1,
                              n_array_view<const double, 2> prediction_derivative2, index_t a,
                              index_t b, n_array_view<double, 1> out) {
  const index_t m = prediction_derivative1.cols();
  const index_t ab = hyperparameter_pair_index(a, b, m);
  const auto& u = prediction_derivative1;
  const auto& u2 = prediction_derivative2;
  for (index_t k = 0; k < out.size(); ++k)
    out[k] = (u(k, a) * loss_derivative4[k]) * u(k, b) + u2(k, ab) * loss_derivative3[k];
}

// out is a p x p column-major matrix, so element (j, j) sits at j + j * p. Example: p = 3 gives
// offsets 0, 4 and 8.
void add_to_diagonal(n_array_view<const double, 1> diagonal, double* out) {
  const index_t p = diagonal.size();
  for (index_t j = 0; j < p; ++j) out[j + j * p] += diagonal[j];
}

// Panics with the caller's line and file unless the operator is the general one, since only that
// type exposes a factor.
n_array_view<const double, 2> cholesky_factor_of(
    const inverse_subobjective_hessian_operator& hessian_operator, int line, const char* file) {
  const auto* general =
      dynamic_cast<const inverse_subobjective_hessian_general_operator*>(&hessian_operator);
  if (general == nullptr) panic("unexpected inverse_subobjective_hessian_operator", line, file);
  return general->factor();
}

inverse_subobjective_hessian_general_operator& general_operator_of(
    inverse_subobjective_hessian_operator& hessian_operator, int line, const char* file) {
  auto* general = dynamic_cast<inverse_subobjective_hessian_general_operator*>(&hessian_operator);
  if (general == nullptr) panic("unexpected inverse_subobjective_hessian_operator", line, file);
  return *general;
}

// blocks holds m consecutive p x n blocks. Entry (i, a) is the negated dot product of column i of
// design_solve with column i of block a, which is -z_i^T M_a z_i when those columns hold z_i and
// M_a z_i.
void leverage_first_derivatives(n_array_view<const double, 2> design_solve,
                                n_array_view<const double, 2> blocks,
                                n_array_view<double, 2> leverage_derivative1) {
  const index_t p = design_solve.rows();
  const index_t n = design_solve.cols();
  const index_t m = leverage_derivative1.cols();
  for (index_t a = 0; a < m; ++a) {
    const double* block = blocks.data() + a * n * p;
    for (index_t i = 0; i < n; ++i) {
      double sum = -0.0;
      for (index_t j = 0; j < p; ++j) sum -= design_solve(j, i) * block[j + i * p];
      leverage_derivative1(i, a) = sum;
    }
  }
}

void leverage_derivatives_through_factor(n_array_view<const double, 2> design_solve,
                                         n_array_view<const double, 2> factor,
                                         n_array_view<double, 2> blocks,
                                         n_array_view<double, 2> leverage_derivative1,
                                         n_array_view<double, 2> leverage_derivative2) {
  const index_t p = design_solve.rows();
  const index_t n = design_solve.cols();
  const index_t m = leverage_derivative1.cols();
  // The factor must have p rows; any other row count means no factorization is held.
  if (factor.rows() != p) panic("inverse Hessian is not factorized", __LINE__, __FILE__);
  // First derivatives must be taken before the solve, because trsm overwrites blocks in place.
  leverage_first_derivatives(design_solve, blocks, leverage_derivative1);
  // Column by column the solves are independent: blocks of them on the pool.
  row_parallel::for_each_row_block(n * m, p * p, [&](std::int64_t first, std::int64_t columns) {
    // Each column becomes L^-1 times itself for the lower factor L; if L L^T = H, the dot products
    // below equal z_i^T M_a H^-1 M_b z_i.
    blas::trsm(blas::left, blas::lower, blas::no_transpose, blas::non_unit, p, columns, 1.0,
               factor.data(), factor.rows(), blocks.data() + first * p, p);
  });
  // The same solved array is passed as both sides, so the products pair the solved columns with
  // each other.
  leverage_second_derivative_products(blocks, blocks, m, leverage_derivative2);
}

// Writes, rather than adds, twice the dot product of column i of left block a and right block b
// into (i, ab) for a <= b. Any -z_i^T M_ab z_i term must therefore be added afterwards.
void leverage_second_derivative_products(n_array_view<const double, 2> left_blocks,
                                         n_array_view<const double, 2> right_blocks, index_t m,
                                         n_array_view<double, 2> leverage_derivative2) {
  const index_t p = left_blocks.rows();
  const index_t n = leverage_derivative2.rows();
  for (index_t a = 0; a < m; ++a) {
    const double* left = left_blocks.data() + a * n * p;
    for (index_t b = a; b < m; ++b) {
      const double* right = right_blocks.data() + b * n * p;
      const index_t ab = hyperparameter_pair_index(a, b, m);
      for (index_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (index_t j = 0; j < p; ++j) sum += left[j + i * p] * right[j + i * p];
        // Example: p = 1 with left 3 and right 2 stores 12.
        leverage_derivative2(i, ab) = 2.0 * sum;
      }
    }
  }
}

}  // namespace norla::model::linear_linked_detail
