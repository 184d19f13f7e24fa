#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_special_operator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/panic.h"
#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/kept_work_array.h"

namespace norla::model::linear_linked_detail {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

void fill_nan(n_array_view<double, 2> block) {
  std::fill(block.data(), block.data() + block.num_elements(), not_a_number);
}

// out(r, j) = source(rows[r], j) for a p x k source.
void gather_rows(n_array_view<const double, 2> source, n_array_view<const index_t, 1> rows,
                 n_array_view<double, 2> out) {
  for (index_t j = 0; j < source.cols(); ++j)
    for (index_t r = 0; r < rows.size(); ++r) out(r, j) = source(rows[r], j);
}

void scatter_rows(n_array_view<const double, 2> source, n_array_view<const index_t, 1> rows,
                  n_array_view<double, 2> out) {
  for (index_t j = 0; j < source.cols(); ++j)
    for (index_t r = 0; r < rows.size(); ++r) out(rows[r], j) = source(r, j);
}

// out(:, c) = X(:, columns[c]).
void gather_columns(n_array_view<const double, 2> x, n_array_view<const index_t, 1> columns,
                    n_array_view<double, 2> out) {
  for (index_t c = 0; c < columns.size(); ++c) {
    const double* from = x.data() + columns[c] * x.rows();
    std::copy(from, from + x.rows(), out.data() + c * x.rows());
  }
}

}  // namespace

// The factorization of H over the split of the variables into S (curvature
// Lambda_j > 0) and Z (the rest). In the order (S, Z)
//   H = [[H_SS, B], [B^T, A_ZZ]],  H_SS = diag(Lambda_S) + X_S^T D X_S,
// and H_SS^-1 comes from the Woodbury identity in its symmetric form, which
// needs D >= 0 but never its inverse: a sample with D_k = 0 (a saturated
// logistic term) simply drops out.
class inverse_subobjective_hessian_special_operator::woodbury_factorization {
 public:
  woodbury_factorization(n_array_view<const double, 1> loss_curvature,
                         n_array_view<const double, 1> regularizer_curvature,
                         n_array_view<const double, 2> features)
      : loss_curvature_(loss_curvature),
        regularizer_curvature_(regularizer_curvature),
        features_(features),
        scaled_storage_(features.rows(), features.cols()),
        kernel_(features.rows(), features.rows()),
        kernel_factor_(features.rows(), features.rows()),
        root_loss_curvature_(features.rows()),
        variable_order_(features.cols()) {}

  // Splits the variables by curvature (Z first, then S, each ascending) and
  // forms W = X_S Lambda_S^-1 and the lower triangle of K = W X_S^T. False for
  // a NaN curvature: such a variable has no Hessian entry to invert.
  bool partition_and_scale();

  // Factorizes I + D^1/2 K D^1/2 and, with Z non-empty, the Schur complement
  // A_ZZ - B^T H_SS^-1 B. False when D is negative or not finite or when
  // either factorization fails.
  bool factorize();

  // r <- H^-1 r for a p x k block.
  void apply(n_array_view<double, 2> r) const;

 private:
  index_t num_samples() const { return features_.rows(); }
  index_t num_variables() const { return features_.cols(); }
  index_t num_zero() const { return num_zero_; }
  index_t num_positive() const { return num_variables() - num_zero_; }
  n_array_view<const index_t, 1> zero_curvature() const {
    return {variable_order_.data(), num_zero_};
  }
  n_array_view<const index_t, 1> positive_curvature() const {
    return {variable_order_.data() + num_zero_, num_positive()};
  }

  // q <- H_SS^-1 q for an s x k block:
  //   H_SS^-1 = Lambda_S^-1 - W^T D^1/2 (I + D^1/2 K D^1/2)^-1 D^1/2 W.
  void solve_positive_block(n_array_view<double, 2> q) const;
  bool factorize_schur_complement();

  n_array_view<const double, 1> loss_curvature_;         // D, n
  n_array_view<const double, 1> regularizer_curvature_;  // Lambda, p
  n_array_view<const double, 2> features_;               // X, n x p
  n_array<double, 2> scaled_storage_;
  n_array_view<double, 2> scaled_features_;  // W, n x s
  n_array<double, 2, symmetric_structure> kernel_;       // K, n x n
  n_array<double, 2, symmetric_structure> kernel_factor_;  // chol(I + D^1/2 K D^1/2)
  n_array<double, 1> root_loss_curvature_;               // D^1/2
  n_array<index_t, 1> variable_order_;                   // Z then S
  index_t num_zero_ = 0;
  n_array<double, 2> schur_storage_;
  n_array<double, 2> coupling_storage_;
  n_array<double, 2> solved_coupling_storage_;
  n_array_view<double, 2> schur_factor_;     // m x m
  n_array_view<double, 2> coupling_;         // B = X_S^T D X_Z, s x m
  n_array_view<double, 2> solved_coupling_;  // E = H_SS^-1 B, s x m
};

bool inverse_subobjective_hessian_special_operator::woodbury_factorization::partition_and_scale() {
  const index_t n = num_samples();
  const index_t p = num_variables();
  index_t zero = 0;
  for (index_t j = 0; j < p; ++j) {
    if (std::isnan(regularizer_curvature_[j])) return false;
    if (!(regularizer_curvature_[j] > 0.0)) ++zero;
  }
  num_zero_ = zero;
  index_t next_zero = 0;
  index_t next_positive = zero;
  for (index_t j = 0; j < p; ++j)
    variable_order_[regularizer_curvature_[j] > 0.0 ? next_positive++ : next_zero++] = j;

  const index_t s = num_positive();
  const auto positive = positive_curvature();
  scaled_features_ = kept_matrix(scaled_storage_, n, s);
  for (index_t c = 0; c < s; ++c) {
    const double curvature = regularizer_curvature_[positive[c]];
    for (index_t i = 0; i < n; ++i) scaled_features_(i, c) = features_(i, positive[c]) / curvature;
  }

  if (n == 0) return true;
  if (s == 0) {
    for (index_t j = 0; j < n; ++j)
      for (index_t i = j; i < n; ++i) kernel_(i, j) = 0.0;
    return true;
  }
  if (s == p) {
    blas::gemmt(blas::lower, blas::no_transpose, blas::transpose, n, s, 1.0,
                scaled_features_.data(), n, features_.data(), n, 0.0, kernel_.data(), n);
    return true;
  }
  scoped_allocator scratch;
  n_array<double, 2> positive_features(n, s, &scratch);
  gather_columns(features_, positive, positive_features);
  blas::gemmt(blas::lower, blas::no_transpose, blas::transpose, n, s, 1.0, scaled_features_.data(),
              n, positive_features.data(), n, 0.0, kernel_.data(), n);
  return true;
}

bool inverse_subobjective_hessian_special_operator::woodbury_factorization::factorize() {
  const index_t n = num_samples();
  for (index_t k = 0; k < n; ++k) {
    const double d = loss_curvature_[k];
    if (!(d >= 0.0) || !std::isfinite(d)) return false;
    root_loss_curvature_[k] = std::sqrt(d);
  }
  for (index_t j = 0; j < n; ++j) {
    for (index_t i = j; i < n; ++i)
      kernel_factor_(i, j) = root_loss_curvature_[i] * kernel_(i, j) * root_loss_curvature_[j];
    kernel_factor_(j, j) += 1.0;
  }
  if (lapack::potrf(blas::lower, n, kernel_factor_.data(), n) != 0) return false;
  if (num_zero() == 0) return true;
  return factorize_schur_complement();
}

bool inverse_subobjective_hessian_special_operator::woodbury_factorization::
    factorize_schur_complement() {
  const index_t n = num_samples();
  const index_t m = num_zero();
  const index_t s = num_positive();
  const auto zero = zero_curvature();
  scoped_allocator scratch;

  // V = D X_Z; A_ZZ = X_Z^T V + diag(Lambda_Z), B = X_S^T V.
  n_array<double, 2> zero_features(n, m, &scratch);
  gather_columns(features_, zero, zero_features);
  n_array<double, 2> weighted_zero_features(n, m, &scratch);
  for (index_t b = 0; b < m; ++b)
    for (index_t k = 0; k < n; ++k)
      weighted_zero_features(k, b) = loss_curvature_[k] * zero_features(k, b);

  schur_factor_ = kept_matrix(schur_storage_, m, m);
  if (n > 0) {
    blas::gemmt(blas::lower, blas::transpose, blas::no_transpose, m, n, 1.0, zero_features.data(),
                n, weighted_zero_features.data(), n, 0.0, schur_factor_.data(), m);
  } else {
    for (index_t b = 0; b < m; ++b)
      for (index_t a = b; a < m; ++a) schur_factor_(a, b) = 0.0;
  }
  for (index_t a = 0; a < m; ++a) schur_factor_(a, a) += regularizer_curvature_[zero[a]];

  coupling_ = kept_matrix(coupling_storage_, s, m);
  solved_coupling_ = kept_matrix(solved_coupling_storage_, s, m);
  if (s > 0) {
    n_array<double, 2> positive_features(n, s, &scratch);
    gather_columns(features_, positive_curvature(), positive_features);
    blas::gemm(blas::transpose, blas::no_transpose, s, m, n, 1.0, positive_features.data(), n,
               weighted_zero_features.data(), n, 0.0, coupling_.data(), s);
    if (n == 0) std::fill(coupling_.data(), coupling_.data() + coupling_.num_elements(), 0.0);
    std::copy(coupling_.data(), coupling_.data() + coupling_.num_elements(),
              solved_coupling_.data());
    solve_positive_block(solved_coupling_);
    // C = A_ZZ - B^T H_SS^-1 B on the lower triangle.
    blas::gemmt(blas::lower, blas::transpose, blas::no_transpose, m, s, -1.0, coupling_.data(), s,
                solved_coupling_.data(), s, 1.0, schur_factor_.data(), m);
  }
  return lapack::potrf(blas::lower, m, schur_factor_.data(), m) == 0;
}

void inverse_subobjective_hessian_special_operator::woodbury_factorization::solve_positive_block(
    n_array_view<double, 2> q) const {
  const index_t n = num_samples();
  const index_t s = q.rows();
  const index_t k = q.cols();
  if (s == 0 || k == 0) return;
  const auto positive = positive_curvature();
  if (n == 0) {
    for (index_t j = 0; j < k; ++j)
      for (index_t c = 0; c < s; ++c) q(c, j) /= regularizer_curvature_[positive[c]];
    return;
  }
  scoped_allocator scratch;
  // T = D^1/2 W q, then T <- D^1/2 (I + D^1/2 K D^1/2)^-1 T.
  n_array<double, 2> t(n, k, &scratch);
  blas::gemm(blas::no_transpose, blas::no_transpose, n, k, s, 1.0, scaled_features_.data(), n,
             q.data(), s, 0.0, t.data(), n);
  for (index_t j = 0; j < k; ++j)
    for (index_t i = 0; i < n; ++i) t(i, j) *= root_loss_curvature_[i];
  blas::trsm(blas::left, blas::lower, blas::no_transpose, blas::non_unit, n, k, 1.0,
             kernel_factor_.data(), n, t.data(), n);
  blas::trsm(blas::left, blas::lower, blas::transpose, blas::non_unit, n, k, 1.0,
             kernel_factor_.data(), n, t.data(), n);
  for (index_t j = 0; j < k; ++j)
    for (index_t i = 0; i < n; ++i) t(i, j) *= root_loss_curvature_[i];
  // q <- Lambda_S^-1 q - W^T T.
  for (index_t j = 0; j < k; ++j)
    for (index_t c = 0; c < s; ++c) q(c, j) /= regularizer_curvature_[positive[c]];
  blas::gemm(blas::transpose, blas::no_transpose, s, k, n, -1.0, scaled_features_.data(), n,
             t.data(), n, 1.0, q.data(), s);
}

// Block elimination over (S, Z):
//   x_Z = C^-1 (r_Z - B^T H_SS^-1 r_S),  x_S = H_SS^-1 r_S - E x_Z.
void inverse_subobjective_hessian_special_operator::woodbury_factorization::apply(
    n_array_view<double, 2> r) const {
  const index_t m = num_zero();
  const index_t s = num_positive();
  const index_t k = r.cols();
  if (k == 0) return;
  if (m == 0) {
    solve_positive_block(r);
    return;
  }
  scoped_allocator scratch;
  n_array<double, 2> r_zero(m, k, &scratch);
  n_array<double, 2> r_positive(s, k, &scratch);
  gather_rows(r, zero_curvature(), r_zero);
  gather_rows(r, positive_curvature(), r_positive);
  solve_positive_block(r_positive);
  if (s > 0)
    blas::gemm(blas::transpose, blas::no_transpose, m, k, s, -1.0, coupling_.data(), s,
               r_positive.data(), s, 1.0, r_zero.data(), m);
  blas::trsm(blas::left, blas::lower, blas::no_transpose, blas::non_unit, m, k, 1.0,
             schur_factor_.data(), m, r_zero.data(), m);
  blas::trsm(blas::left, blas::lower, blas::transpose, blas::non_unit, m, k, 1.0,
             schur_factor_.data(), m, r_zero.data(), m);
  scatter_rows(r_zero, zero_curvature(), r);
  if (s > 0) {
    blas::gemm(blas::no_transpose, blas::no_transpose, s, k, m, -1.0, solved_coupling_.data(), s,
               r_zero.data(), m, 1.0, r_positive.data(), s);
    scatter_rows(r_positive, positive_curvature(), r);
  }
}

inverse_subobjective_hessian_special_operator::inverse_subobjective_hessian_special_operator(
    std::shared_ptr<const linear_loss_link> loss_link,
    std::shared_ptr<const regularizer> regularizer, n_array_view<const double, 1> targets,
    n_array_view<const double, 2> features)
    : loss_link_(std::move(loss_link)),
      regularizer_(std::move(regularizer)),
      features_(features),
      targets_(targets),
      loss_curvature_(features.rows()),
      regularizer_curvature_(features.cols()),
      product_(features.cols(), features.rows()),
      woodbury_(std::make_unique<woodbury_factorization>(loss_curvature_.view(),
                                                         regularizer_curvature_.view(), features)) {
  // A loss of degree at most 2 has one curvature whatever u is; the targets
  // stand in for the predictor.
  if (loss_link_->degree() <= 2 && !loss_link_->l_derivative2(targets_, targets_, loss_curvature_))
    panic("l_derivative2 must be defined", 26,
          "src/model/linear_linked/detail/subobjective/"
          "inverse_subobjective_hessian_special_operator.cc");
}

inverse_subobjective_hessian_special_operator::~inverse_subobjective_hessian_special_operator() =
    default;

bool inverse_subobjective_hessian_special_operator::refresh_regularizer_curvature(
    n_array_view<const double, 1> hyperparameters, n_array_view<const double, 1> weights) {
  const regularizer_status status =
      regularizer_->derivative2(hyperparameters, weights, regularizer_curvature_);
  if (status == regularizer_status::undefined) return false;
  if (status == regularizer_status::identically_zero)
    std::fill(regularizer_curvature_.begin(), regularizer_curvature_.end(), 0.0);
  return woodbury_->partition_and_scale();
}

bool inverse_subobjective_hessian_special_operator::update_hyperparameters(
    n_array_view<const double, 1> hyperparameters) {
  if (regularizer_->degree() > 2) return true;
  factorized_ = false;
  product_valid_ = false;
  // A quadratic penalty's curvature does not depend on the weights.
  scoped_allocator scratch;
  n_array<double, 1> any_weights(features_.cols(), &scratch);
  std::fill(any_weights.begin(), any_weights.end(), 0.0);
  if (!refresh_regularizer_curvature(hyperparameters, any_weights)) return false;
  // A curvature D that depends on the weights is factorized with them.
  if (loss_link_->degree() > 2) return true;
  factorized_ = woodbury_->factorize();
  return factorized_;
}

bool inverse_subobjective_hessian_special_operator::update_weights(
    n_array_view<const double, 1> hyperparameters, n_array_view<const double, 1> weights,
    n_array_view<const double, 1> linear_predictor) {
  const bool loss_varies = loss_link_->degree() > 2;
  const bool penalty_varies = regularizer_->degree() > 2;
  if (!loss_varies && !penalty_varies) return factorized_;
  factorized_ = false;
  product_valid_ = false;
  if (penalty_varies && !refresh_regularizer_curvature(hyperparameters, weights)) return false;
  if (loss_varies && !loss_link_->l_derivative2(targets_, linear_predictor, loss_curvature_))
    return false;
  factorized_ = woodbury_->factorize();
  return factorized_;
}

void inverse_subobjective_hessian_special_operator::apply(n_array_view<double, 2> block) const {
  if (block.rows() != features_.cols())
    panic("block must have one row per variable", __LINE__, __FILE__);
  if (!factorized_) {
    fill_nan(block);
    return;
  }
  woodbury_->apply(block);
}

n_array_view<const double, 2>
inverse_subobjective_hessian_special_operator::inverse_hessian_times_transposed_design() {
  if (product_valid_) return product_;
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  for (index_t i = 0; i < n; ++i)
    for (index_t j = 0; j < p; ++j) product_(j, i) = features_(i, j);
  apply(product_);
  product_valid_ = factorized_;
  return product_;
}

// t_i = x_i^T (H^-1 X^T)(:, i).
void inverse_subobjective_hessian_special_operator::leverages(n_array_view<double, 1> out) {
  if (out.size() != features_.rows()) panic("one leverage per sample", __LINE__, __FILE__);
  const auto product = inverse_hessian_times_transposed_design();
  const index_t p = features_.cols();
  for (index_t i = 0; i < out.size(); ++i) {
    double sum = 0.0;
    for (index_t j = 0; j < p; ++j) sum += product(j, i) * features_(i, j);
    out[i] = sum;
  }
}

}  // namespace norla::model::linear_linked_detail
