// Gradient and Hessian of the approximate leave-one-out loss
//   f(h) = sum_i l(y_i, u~_i),  u~_i = u_i + t_i l'_i / b_i,  b_i = 1 - t_i l''_i,
// with l', l'' taken at (y_i, u_i). With U = du/dh, T = dt/dh and their pair
// derivatives U2, T2, and e_i = l'(y_i, u~_i), c_i = l''(y_i, u~_i):
//   du~_i/dh = alpha_i U_i + beta_i T_i,
//   alpha_i = du~_i/du_i = 1 + t_i l''_i / b_i + t_i^2 l'_i l'''_i / b_i^2,
//   beta_i  = du~_i/dt_i = l'_i / b_i^2,
//   grad f  = U^T (alpha e) + T^T (beta e),
//   Hess f  = sum_i c_i (du~_i/dh)(du~_i/dh)^T + e_i d2u~_i/dh^2,
// where d2u~_i/dh^2 expands into the second partials of u~_i in (u_i, t_i)
// times the outer products of U and T, plus alpha_i U2_i + beta_i T2_i.
#include <algorithm>
#include <cmath>

#include "common/blas.h"
#include "common/panic.h"
#include "common/row_parallel_products.h"
#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/aloocv_computation_helper.h"
#include "model/linear_linked/detail/aloocv_computation_support.h"
#include "model/linear_linked/detail/aloocv_objective.h"
#include "model/linear_linked/detail/regularizer_derivatives.h"
#include "model/linear_linked/detail/weighted_gram_builder.h"
#include "model/linear_linked/detail/subobjective/subobjective_solver.h"

namespace norla::model::linear_linked_detail {

// Intermediate results of one gradient-and-Hessian evaluation, n samples, m
// hyperparameters, P pairs; column-major, leading dimension = rows.
struct aloocv_derivative_pieces {
  n_array_view<const double, 1> loss_derivative1;         // l'(y, u)
  n_array_view<const double, 1> loss_derivative2;         // l''(y, u)
  n_array_view<double, 1> loss_derivative3;               // l'''(y, u)
  n_array_view<double, 1> loss_derivative4;               // l''''(y, u)
  n_array_view<double, 1> alo_loss_derivative1;           // e = l'(y, u~)
  n_array_view<double, 1> alo_loss_derivative2;           // c = l''(y, u~)
  n_array_view<const double, 1> leverages;                // t
  n_array_view<double, 2> leverage_derivative1;           // T, n x m
  n_array_view<double, 1> leverage_weights;               // q = beta e, the weights of T2
  n_array_view<double, 1> weighted_leverage_derivative2;  // T2^T q, P
  n_array_view<double, 2> prediction_derivative1;         // U, n x m
  n_array_view<double, 2> prediction_derivative2;         // U2, n x P
};

namespace {

void check_shape(const sparse_matrix& matrix, index_t rows, index_t cols) {
  if (is_present(matrix) && (matrix.rows != rows || matrix.cols != cols))
    panic("regularizer derivative has the wrong shape", __LINE__, __FILE__);
}

// One sparse mixed derivative; false when undefined. identically_zero leaves
// the member at 0 x 0, whatever the regularizer did to it.
template <class Operation>
bool gather_sparse(Operation&& operation, sparse_matrix& out, index_t rows, index_t cols) {
  const regularizer_status status = operation(out);
  if (status == regularizer_status::undefined) return false;
  if (status == regularizer_status::identically_zero) {
    out = sparse_matrix();
    return true;
  }
  check_shape(out, rows, cols);
  return true;
}

// One dense diagonal derivative into storage; an identically zero one leaves
// out empty.
template <class Operation>
bool gather_dense(Operation&& operation, n_array_view<double, 1> storage,
                  n_array_view<const double, 1>& out) {
  const regularizer_status status = operation(storage);
  if (status == regularizer_status::undefined) return false;
  out = status == regularizer_status::identically_zero ? n_array_view<const double, 1>() : storage;
  return true;
}

bool gather_regularizer_derivatives(const regularizer& penalty,
                                    n_array_view<const double, 1> h,
                                    n_array_view<const double, 1> w,
                                    n_array_view<double, 1> third_storage,
                                    n_array_view<double, 1> fourth_storage,
                                    regularizer_derivatives& out) {
  const index_t m = h.size();
  const index_t num_pairs = num_hyperparameter_pairs(m);
  const index_t p = w.size();
  return gather_sparse([&](sparse_matrix& s) { return penalty.derivative1_hyper1(h, w, s); },
                       out.derivative1_hyper1, m, p) &&
         gather_sparse([&](sparse_matrix& s) { return penalty.derivative1_hyper2(h, w, s); },
                       out.derivative1_hyper2, num_pairs, p) &&
         gather_sparse([&](sparse_matrix& s) { return penalty.derivative2_hyper1(h, w, s); },
                       out.derivative2_hyper1, m, p) &&
         gather_sparse([&](sparse_matrix& s) { return penalty.derivative2_hyper2(h, w, s); },
                       out.derivative2_hyper2, num_pairs, p) &&
         gather_dense([&](n_array_view<double, 1> d) { return penalty.derivative3(h, w, d); },
                      third_storage, out.derivative3) &&
         gather_sparse([&](sparse_matrix& s) { return penalty.derivative3_hyper1(h, w, s); },
                       out.derivative3_hyper1, m, p) &&
         gather_dense([&](n_array_view<double, 1> d) { return penalty.derivative4(h, w, d); },
                      fourth_storage, out.derivative4);
}

// W1 = -H^-1 d(grad_w r)/dh, from H dw/dh_j + d(grad_w r)/dh_j = 0.
void compute_weight_first_derivatives(const regularizer_derivatives& derivatives,
                                      inverse_subobjective_hessian_operator& hessian_operator,
                                      n_array_view<double, 2> weight_derivative1) {
  std::fill_n(weight_derivative1.data(), weight_derivative1.num_elements(), 0.0);
  const sparse_matrix& mixed = derivatives.derivative1_hyper1;
  if (is_present(mixed))
    for (index_t j = 0; j < mixed.rows; ++j)
      for_each_row_entry(mixed, j, [&](index_t i, double v) { weight_derivative1(i, j) = -v; });
  hessian_operator.apply(weight_derivative1);
}

// Adds out(pair(j, k)) to hessian(j, k) for every j >= k.
void add_pair_terms(n_array_view<const double, 1> pair_terms,
                    n_array_view<double, 2, symmetric_structure> hessian) {
  const index_t m = hessian.rows();
  for (index_t k = 0; k < m; ++k)
    for (index_t j = k; j < m; ++j) hessian(j, k) += pair_terms[hyperparameter_pair_index(k, j, m)];
}

void assemble(const aloocv_derivative_pieces& pieces, n_array_view<double, 1> gradient,
              n_array_view<double, 2, symmetric_structure> hessian) {
  const index_t n = pieces.leverages.size();
  const index_t m = gradient.size();
  const index_t num_pairs = num_hyperparameter_pairs(m);
  const auto& u1 = pieces.prediction_derivative1;
  const auto& t1 = pieces.leverage_derivative1;

  scoped_allocator scratch;
  n_array<double, 1> alpha(n, &scratch);
  n_array<double, 1> beta(n, &scratch);
  n_array<double, 1> v(n, &scratch);
  const auto& q = pieces.leverage_weights;
  n_array<double, 1> coefficient(n, &scratch);
  n_array<double, 1> pair_terms(num_pairs, &scratch);
  weighted_gram_builder gram;
  n_array<double, 2> scaled(n, m, &scratch);

  for (index_t i = 0; i < n; ++i) {
    const double t = pieces.leverages[i];
    const double l1 = pieces.loss_derivative1[i];
    const double l2 = pieces.loss_derivative2[i];
    const double l3 = pieces.loss_derivative3[i];
    const double e = pieces.alo_loss_derivative1[i];
    const double b = 1.0 - t * l2;
    alpha[i] = 1.0 + t * l2 / b + t * t * l1 * l3 / (b * b);
    beta[i] = l1 / (b * b);
    v[i] = alpha[i] * e;
  }

  blas::gemv(blas::transpose, n, m, 1.0, u1.data(), n, v.data(), 1, 0.0, gradient.data(), 1);
  blas::gemv(blas::transpose, n, m, 1.0, t1.data(), n, q.data(), 1, 1.0, gradient.data(), 1);

  // U^T diag(c_uu) U, c_uu = e d(alpha)/du + c alpha^2.
  for (index_t i = 0; i < n; ++i) {
    const double t = pieces.leverages[i];
    const double l1 = pieces.loss_derivative1[i];
    const double l2 = pieces.loss_derivative2[i];
    const double l3 = pieces.loss_derivative3[i];
    const double l4 = pieces.loss_derivative4[i];
    const double b = 1.0 - t * l2;
    const double dalpha_du = ((l2 * l3 + l1 * l4) * t * t + t * l3) / (b * b) +
                             2.0 * t * t * t * l1 * l3 * l3 / (b * b * b);
    coefficient[i] = dalpha_du * pieces.alo_loss_derivative1[i] +
                     alpha[i] * alpha[i] * pieces.alo_loss_derivative2[i];
  }
  gram.lower(u1, coefficient, 0.0, hessian.data());

  // e alpha U2.
  blas::gemv(blas::transpose, n, num_pairs, 1.0, pieces.prediction_derivative2.data(), n,
             v.data(), 1, 0.0, pair_terms.data(), 1);
  add_pair_terms(pair_terms, hessian);

  // U^T diag(c_ut) T + T^T diag(c_ut) U, c_ut = e d(alpha)/dt + c alpha beta.
  for (index_t i = 0; i < n; ++i) {
    const double t = pieces.leverages[i];
    const double l1 = pieces.loss_derivative1[i];
    const double l2 = pieces.loss_derivative2[i];
    const double l3 = pieces.loss_derivative3[i];
    const double b = 1.0 - t * l2;
    const double dalpha_dt = 2.0 * t * l1 * l3 / (b * b * b) + l2 / (b * b);
    coefficient[i] = dalpha_dt * pieces.alo_loss_derivative1[i] +
                     pieces.alo_loss_derivative2[i] * alpha[i] * beta[i];
  }
  for (index_t k = 0; k < m; ++k)
    for (index_t i = 0; i < n; ++i) scaled(i, k) = coefficient[i] * u1(i, k);
  blas::syr2k(blas::lower, blas::transpose, m, n, 1.0, scaled.data(), n, t1.data(), n, 1.0,
              hessian.data(), m);

  // e beta T2.
  add_pair_terms(pieces.weighted_leverage_derivative2, hessian);

  // T^T diag(c_tt) T, c_tt = e d(beta)/dt + c beta^2.
  for (index_t i = 0; i < n; ++i) {
    const double t = pieces.leverages[i];
    const double l1 = pieces.loss_derivative1[i];
    const double l2 = pieces.loss_derivative2[i];
    const double b = 1.0 - t * l2;
    const double dbeta_dt = 2.0 * l1 * l2 / (b * b * b);
    coefficient[i] = dbeta_dt * pieces.alo_loss_derivative1[i] +
                     beta[i] * beta[i] * pieces.alo_loss_derivative2[i];
  }
  gram.lower(t1, coefficient, 1.0, hessian.data());
}

// q = beta e, beta = du~/dt = l' / b^2: the weight of each sample's T2 in the
// Hessian.
void compute_leverage_weights(const aloocv_derivative_pieces& pieces) {
  for (index_t i = 0; i < pieces.leverages.size(); ++i) {
    const double b = 1.0 - pieces.leverages[i] * pieces.loss_derivative2[i];
    pieces.leverage_weights[i] =
        (pieces.loss_derivative1[i] / (b * b)) * pieces.alo_loss_derivative1[i];
  }
}

bool all_finite(n_array_view<const double, 1> gradient,
                n_array_view<double, 2, symmetric_structure> hessian) {
  for (const double g : gradient)
    if (!std::isfinite(g)) return false;
  const index_t m = hessian.rows();
  for (index_t k = 0; k < m; ++k)
    for (index_t j = k; j < m; ++j)
      if (!std::isfinite(hessian(j, k))) return false;
  return true;
}

}  // namespace

bool aloocv_objective::compute_derivatives(n_array_view<const double, 1> hyperparameters,
                                           n_array_view<double, 1> gradient,
                                           n_array_view<double, 2, symmetric_structure> hessian) {
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  const index_t m = hyperparameters.size();
  const index_t num_pairs = num_hyperparameter_pairs(m);
  if (m == 0) return true;

  scoped_allocator scratch;
  n_array<double, 1> loss_derivative3(n, &scratch);
  n_array<double, 1> loss_derivative4(n, &scratch);
  n_array<double, 1> alo_loss_derivative1(n, &scratch);
  n_array<double, 1> alo_loss_derivative2(n, &scratch);
  n_array<double, 2> leverage_derivative1(n, m, &scratch);
  n_array<double, 1> leverage_weights(n, &scratch);
  n_array<double, 1> weighted_leverage_derivative2(num_pairs, &scratch);
  n_array<double, 2> prediction_derivative1(n, m, &scratch);
  n_array<double, 2> prediction_derivative2(n, num_pairs, &scratch);
  const aloocv_derivative_pieces pieces{
      .loss_derivative1 = solver_->loss_derivative1(),
      .loss_derivative2 = solver_->loss_derivative2(),
      .loss_derivative3 = loss_derivative3,
      .loss_derivative4 = loss_derivative4,
      .alo_loss_derivative1 = alo_loss_derivative1,
      .alo_loss_derivative2 = alo_loss_derivative2,
      .leverages = leverages_,
      .leverage_derivative1 = leverage_derivative1,
      .leverage_weights = leverage_weights,
      .weighted_leverage_derivative2 = weighted_leverage_derivative2,
      .prediction_derivative1 = prediction_derivative1,
      .prediction_derivative2 = prediction_derivative2,
  };

  const auto predictor = solver_->linear_predictor();
  if (!loss_link_->l_derivative3(targets_, predictor, pieces.loss_derivative3) ||
      !loss_link_->l_derivative4(targets_, predictor, pieces.loss_derivative4) ||
      !loss_link_->l_derivative1(targets_, alo_predictions_, pieces.alo_loss_derivative1) ||
      !loss_link_->l_derivative2(targets_, alo_predictions_, pieces.alo_loss_derivative2))
    return false;
  compute_leverage_weights(pieces);

  {
    scoped_allocator inner;
    n_array<double, 1> third(p, &inner);
    n_array<double, 1> fourth(p, &inner);
    n_array<double, 2> weight_derivative1(p, m, &inner);
    n_array<double, 2> weight_derivative2(p, num_pairs, &inner);
    // Declared after the storage it points into, so it goes first.
    regularizer_derivatives derivatives;

    inverse_subobjective_hessian_operator& hessian_operator = solver_->hessian_operator();
    const auto weights = solver_->weights();
    if (!gather_regularizer_derivatives(*regularizer_, hyperparameters, weights, third, fourth,
                                        derivatives))
      return false;

    compute_weight_first_derivatives(derivatives, hessian_operator, weight_derivative1);
    row_parallel::multiply_matrix(n, m, p, 1.0, features_.data(), n, weight_derivative1.data(), p,
                                  0.0, prediction_derivative1.data(), n);
    if (!computation_helper_->compute_weight_second_derivatives(
            hessian_operator, pieces.loss_derivative3, derivatives, weight_derivative1,
            prediction_derivative1, weight_derivative2))
      return false;
    row_parallel::multiply_matrix(n, num_pairs, p, 1.0, features_.data(), n,
                                  weight_derivative2.data(), p, 0.0, prediction_derivative2.data(),
                                  n);

    const leverage_derivative_inputs inputs{
        .loss_derivative3 = pieces.loss_derivative3,
        .loss_derivative4 = pieces.loss_derivative4,
        .hessian_operator = &hessian_operator,
        .weight_derivative1 = weight_derivative1,
        .weight_derivative2 = weight_derivative2,
        .prediction_derivative1 = prediction_derivative1,
        .prediction_derivative2 = prediction_derivative2,
        .regularizer_derivatives = &derivatives,
    };
    if (!computation_helper_->compute_weighted_leverage_derivatives(
            inputs, pieces.leverage_weights, leverage_derivative1,
            pieces.weighted_leverage_derivative2))
      return false;
  }

  assemble(pieces, gradient, hessian);
  return all_finite(gradient, hessian);
}

}  // namespace norla::model::linear_linked_detail
