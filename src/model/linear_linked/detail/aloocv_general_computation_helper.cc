#include "model/linear_linked/detail/aloocv_general_computation_helper.h"

#include <algorithm>

#include "common/blas.h"
#include "common/panic.h"
#include "common/parallel_for.h"
#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/aloocv_computation_support.h"
#include "model/linear_linked/detail/kept_work_array.h"
#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_general_operator.h"
#include "model/linear_linked/regularizer.h"

namespace norla::model::linear_linked_detail {
namespace {

constexpr const char* source_path =
    "src/model/linear_linked/detail/aloocv_general_computation_helper.cc";
constexpr int operator_check_line = 236;

// M <- L^-1 M L^-T for the p x p symmetric M given by its lower triangle
// (leading dimension p); the result fills both triangles.
void congruence_with_inverse_factor(n_array_view<const double, 2> factor, double* matrix) {
  const index_t p = factor.rows();
  for (index_t c = 0; c < p; ++c)
    for (index_t r = 0; r < c; ++r) matrix[r + c * p] = matrix[c + r * p];
  blas::trsm(blas::left, blas::lower, blas::no_transpose, blas::non_unit, p, p, 1.0,
             factor.data(), p, matrix, p);
  blas::trsm(blas::right, blas::lower, blas::transpose, blas::non_unit, p, p, 1.0,
             factor.data(), p, matrix, p);
}

// L (H = L L^T) and W = X L^-T of the general operator, which must hold the
// factor of a p x p H. Row i of W is v_i^T, v_i = L^-1 x_i.
struct factor_products {
  n_array_view<const double, 2> factor;
  n_array_view<const double, 2> solved_design;
};

factor_products factor_products_of(inverse_subobjective_hessian_operator& hessian_operator,
                                   index_t p) {
  inverse_subobjective_hessian_general_operator& general =
      general_operator_of(hessian_operator, operator_check_line, source_path);
  if (general.factor().rows() != p) panic("inverse Hessian is not factorized", __LINE__, __FILE__);
  return {general.factor(), general.factor_solved_design()};
}

// out[i] = sum_j A(i, j) B(i, j) for the rows x cols column-major matrices A
// and B (leading dimensions lda and ldb), a column at a time so that the
// products run along contiguous memory.
void row_dot_products(index_t rows, index_t cols, const double* a, index_t lda, const double* b,
                      index_t ldb, double* out) {
  std::fill_n(out, rows, 0.0);
  for (index_t j = 0; j < cols; ++j) {
    const double* a_j = a + j * lda;
    const double* b_j = b + j * ldb;
    for (index_t i = 0; i < rows; ++i) out[i] += a_j[i] * b_j[i];
  }
}

}  // namespace

bool aloocv_general_computation_helper::compute_weight_second_derivatives(
    inverse_subobjective_hessian_operator& hessian_operator,
    n_array_view<const double, 1> loss_derivative3, const regularizer_derivatives& derivatives,
    n_array_view<const double, 2> weight_derivative1,
    n_array_view<const double, 2> prediction_derivative1,
    n_array_view<double, 2> weight_derivative2) {
  compute_weight_second_derivatives_with_loss(features_, hessian_operator, loss_derivative3,
                                              derivatives, weight_derivative1,
                                              prediction_derivative1, weight_derivative2);
  return true;
}

// K_a = L^-1 M_a L^-T from the Gram part X^T diag(l''' U_a) X held in k_a.
void aloocv_general_computation_helper::finish_first_derivative(
    const leverage_derivative_inputs& inputs, n_array_view<const double, 2> factor, index_t a,
    double* k_a) {
  const n_array_view<double, 1> diagonal = kept_vector(diagonal_, features_.cols());
  hessian_derivative1_diagonal(*inputs.regularizer_derivatives, inputs.weight_derivative1, a,
                               diagonal);
  add_to_diagonal(diagonal, k_a);
  congruence_with_inverse_factor(factor, k_a);
}

// K_ab = L^-1 M_ab L^-T from the Gram part X^T diag(l'''' U_a U_b + l''' U2_ab)
// X held in k_ab.
void aloocv_general_computation_helper::finish_second_derivative(
    const leverage_derivative_inputs& inputs, n_array_view<const double, 2> factor, index_t a,
    index_t b, double* k_ab) {
  const n_array_view<double, 1> diagonal = kept_vector(diagonal_, features_.cols());
  hessian_derivative2_diagonal(*inputs.regularizer_derivatives, inputs.weight_derivative1,
                               inputs.weight_derivative2, a, b, diagonal);
  add_to_diagonal(diagonal, k_ab);
  congruence_with_inverse_factor(factor, k_ab);
}

// dt_i/dh_a = -v_i^T K_a v_i = -2 v_i^T T_a v_i with T_a the lower triangle of
// K_a and its diagonal halved: the triangular product W T_a^T costs half the
// symmetric product W K_a. It runs on copies of blocks of rows of W small
// enough to stay in cache until their dot products have read them, the blocks
// spread over threads. K_a side by side in first (both triangles).
void aloocv_general_computation_helper::form_first_derivatives(
    n_array_view<const double, 2> first, n_array_view<const double, 2> solved_design,
    n_array_view<double, 2> leverage_derivative1) {
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  if (n == 0 || p == 0) {
    std::fill_n(leverage_derivative1.data(), leverage_derivative1.num_elements(), 0.0);
    return;
  }
  const index_t m = leverage_derivative1.cols();
  const n_array_view<double, 2> triangles = kept_matrix(triangles_, p, p * m);
  for (index_t a = 0; a < m; ++a) {
    const double* k_a = first.data() + a * p * p;
    double* const t_a = triangles.data() + a * p * p;
    for (index_t c = 0; c < p; ++c) {
      t_a[c + c * p] = 0.5 * k_a[c + c * p];
      for (index_t r = c + 1; r < p; ++r) t_a[r + c * p] = k_a[r + c * p];
    }
  }
  const index_t block_rows = std::min(n, cache_block_rows(p));
  const index_t num_blocks = (n + block_rows - 1) / block_rows;
  const index_t workers = std::min(parallel_worker_count(n * p * p * m), num_blocks);
  const n_array_view<double, 2> blocks = kept_matrix(blocks_, block_rows, p * workers);
  parallel_for(num_blocks, workers, [&](index_t block_index, index_t worker) {
    const index_t first_row = block_index * block_rows;
    const index_t count = std::min(block_rows, n - first_row);
    double* const block = blocks.data() + worker * block_rows * p;
    for (index_t a = 0; a < m; ++a) {
      for (index_t j = 0; j < p; ++j)
        std::copy_n(solved_design.data() + first_row + j * n, count, block + j * block_rows);
      blas::trmm(blas::right, blas::lower, blas::transpose, blas::non_unit, count, p, -2.0,
                 triangles.data() + a * p * p, p, block, block_rows);
      row_dot_products(count, p, solved_design.data() + first_row, n, block, block_rows,
                       leverage_derivative1.col(a).data() + first_row);
    }
  });
}

// With W = X L^-T (v_i = L^-1 x_i, z_i = L^-T v_i) and K = L^-1 M L^-T for
// each Hessian derivative M, z_i^T M z_i = v_i^T K v_i and L^-1 M_a z_i =
// K_a v_i: every term comes from the products W K, and neither X H^-1 nor
// L^-1 M_a Z is formed.
bool aloocv_general_computation_helper::compute_leverage_derivatives(
    const leverage_derivative_inputs& inputs, n_array_view<double, 2> leverage_derivative1,
    n_array_view<double, 2> leverage_derivative2) {
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  const index_t m = leverage_derivative1.cols();
  const auto& u = inputs.prediction_derivative1;
  const auto& l3 = inputs.loss_derivative3;
  if (m == 0) return true;
  const auto [factor, solved_design] = factor_products_of(*inputs.hessian_operator, p);

  scoped_allocator scratch;
  n_array<double, 1> loss_weights(n, &scratch);
  n_array<double, 1> sums(n, &scratch);
  n_array<double, 2> first(p, p * m, &scratch);
  for (index_t a = 0; a < m; ++a) {
    double* k_a = first.data() + a * p * p;
    for (index_t k = 0; k < n; ++k) loss_weights[k] = u(k, a) * l3[k];
    gram_.lower(features_, loss_weights, 0.0, k_a);
    finish_first_derivative(inputs, factor, a, k_a);
  }
  // The same numbers as the weighted sums give.
  form_first_derivatives(first, solved_design, leverage_derivative1);

  // Y_a = W K_a side by side: 2 z_i^T M_a H^-1 M_b z_i = 2 (Y_a^T e_i)^T
  // (Y_b^T e_i).
  const n_array_view<double, 2> blocks = kept_matrix(blocks_, n, p * m);
  for (index_t a = 0; a < m; ++a)
    blas::symm(blas::right, blas::lower, n, p, 1.0, first.data() + a * p * p, p,
               solved_design.data(), n, 0.0, blocks.data() + a * n * p, n);
  for (index_t a = 0; a < m; ++a) {
    for (index_t b = a; b < m; ++b) {
      row_dot_products(n, p, blocks.data() + a * n * p, n, blocks.data() + b * n * p, n,
                       sums.data());
      const index_t ab = hyperparameter_pair_index(a, b, m);
      for (index_t i = 0; i < n; ++i) leverage_derivative2(i, ab) = 2.0 * sums[i];
    }
  }

  // - v_i^T K_ab v_i, one pair at a time: holding all m(m + 1)/2 matrices
  // at once would cost O(m^2 p^2) memory for nothing.
  n_array<double, 2> second(p, p, &scratch);
  const n_array_view<double, 2> product = kept_matrix(product_, n, p);
  for (index_t a = 0; a < m; ++a) {
    for (index_t b = a; b < m; ++b) {
      loss_derivative2_weights(l3, inputs.loss_derivative4, u, inputs.prediction_derivative2, a,
                               b, loss_weights);
      gram_.lower(features_, loss_weights, 0.0, second.data());
      finish_second_derivative(inputs, factor, a, b, second.data());
      blas::symm(blas::right, blas::lower, n, p, 1.0, second.data(), p, solved_design.data(), n,
                 0.0, product.data(), n);
      row_dot_products(n, p, solved_design.data(), n, product.data(), n, sums.data());
      const index_t ab = hyperparameter_pair_index(a, b, m);
      for (index_t i = 0; i < n; ++i) leverage_derivative2(i, ab) -= sums[i];
    }
  }
  return true;
}

// The Gram matrices of the sums, m + 1 + P of them (K_a, C, K_ab in this
// order), go through X in passes of at most fused_grams each: every block of
// X read from memory serves them all, while the p x p results held at once
// stay few whatever m is.
bool aloocv_general_computation_helper::compute_weighted_leverage_derivatives(
    const leverage_derivative_inputs& inputs, n_array_view<const double, 1> sample_weights,
    n_array_view<double, 2> leverage_derivative1,
    n_array_view<double, 1> weighted_leverage_derivative2) {
  constexpr index_t fused_grams = 8;
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  const index_t m = leverage_derivative1.cols();
  const index_t num_pairs = weighted_leverage_derivative2.size();
  const auto& u = inputs.prediction_derivative1;
  const auto& l3 = inputs.loss_derivative3;
  if (m == 0) return true;
  const auto [factor, solved_design] = factor_products_of(*inputs.hessian_operator, p);

  scoped_allocator scratch;
  n_array<double, 2> first(p, p * m, &scratch);
  // C = V diag(q) V^T = L^-1 X^T diag(q) X L^-T (V = W^T): sum_i q_i
  // v_i^T K_ab v_i = <K_ab, C> and sum_i q_i (K_a v_i)^T (K_b v_i) =
  // tr(K_a K_b C) = <K_a C, K_b>.
  n_array<double, 2> weighted(p, p, &scratch);
  n_array<double, 2> second(p, p * std::min(fused_grams, num_pairs), &scratch);
  n_array<double, 1> second_sums(num_pairs, &scratch);
  n_array<index_t, 1> pair_first(num_pairs, &scratch);
  n_array<index_t, 1> pair_second(num_pairs, &scratch);
  for (index_t a = 0; a < m; ++a) {
    for (index_t b = a; b < m; ++b) {
      pair_first[hyperparameter_pair_index(a, b, m)] = a;
      pair_second[hyperparameter_pair_index(a, b, m)] = b;
    }
  }

  const index_t num_grams = m + 1 + num_pairs;
  double* outs[fused_grams];
  for (index_t start = 0; start < num_grams; start += fused_grams) {
    const index_t count = std::min(fused_grams, num_grams - start);
    const n_array_view<double, 2> loss_weights = kept_matrix(gram_weights_, n, count);
    for (index_t c = 0; c < count; ++c) {
      const index_t g = start + c;
      const n_array_view<double, 1> column = loss_weights.col(c);
      if (g < m) {
        for (index_t k = 0; k < n; ++k) column[k] = u(k, g) * l3[k];
        outs[c] = first.data() + g * p * p;
      } else if (g == m) {
        std::copy(sample_weights.begin(), sample_weights.end(), column.begin());
        outs[c] = weighted.data();
      } else {
        const index_t ab = g - m - 1;
        loss_derivative2_weights(l3, inputs.loss_derivative4, u, inputs.prediction_derivative2,
                                 pair_first[ab], pair_second[ab], column);
        outs[c] = second.data() + (g - std::max(start, m + 1)) * p * p;  // pairs in this pass
      }
    }
    gram_.lower_each(features_, loss_weights, 0.0, {outs, static_cast<std::size_t>(count)});
    for (index_t c = 0; c < count; ++c) {
      const index_t g = start + c;
      if (g < m) {
        finish_first_derivative(inputs, factor, g, outs[c]);
      } else if (g == m) {
        congruence_with_inverse_factor(factor, outs[c]);
      } else {
        const index_t ab = g - m - 1;
        finish_second_derivative(inputs, factor, pair_first[ab], pair_second[ab], outs[c]);
        double sum = 0.0;
        for (index_t k = 0; k < p * p; ++k) sum += outs[c][k] * weighted.data()[k];
        second_sums[ab] = sum;
      }
    }
  }

  form_first_derivatives(first, solved_design, leverage_derivative1);
  // 2 <K_a C, K_b> - <K_ab, C>.
  n_array<double, 2> times_weighted(p, p, &scratch);
  for (index_t a = 0; a < m; ++a) {
    const double* k_a = first.data() + a * p * p;
    blas::gemm(blas::no_transpose, blas::no_transpose, p, p, p, 1.0, k_a, p, weighted.data(), p,
               0.0, times_weighted.data(), p);
    for (index_t b = a; b < m; ++b) {
      const double* k_b = first.data() + b * p * p;
      double sum = 0.0;
      for (index_t k = 0; k < p * p; ++k) sum += times_weighted.data()[k] * k_b[k];
      const index_t ab = hyperparameter_pair_index(a, b, m);
      weighted_leverage_derivative2[ab] = 2.0 * sum - second_sums[ab];
    }
  }
  return true;
}

}  // namespace norla::model::linear_linked_detail
