/*
 * The constructor forms X'ᵀy' and factors the design by QR. It then rejects a design whose R has
 * numerical rank below p and estimates σ² from the entries of Qᵀy' beyond the rank. Each
 * evaluation works only on the p x p factor R. It divides R's columns by the hyperparameters,
 * takes the lower Cholesky factor L of the penalized matrix M, and gets the fit terms and tr(H)
 * from triangular solves. Gradient and Hessian share one risk_derivative_terms computation of w, E
 * = R A⁻¹ and q, built by with_derivative_terms and passed to the assembly routines. Every
 * evaluation uses only its own scratch and leaves the members unchanged.
 */
#include "model/ridge_regression/range_risk_objective.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/panic.h"
#include "common/row_parallel_products.h"
#include "common/scoped_allocator.h"
#include "model/ridge_regression/ridge_kernels.h"

namespace norla::model::ridge_regression_detail {

index_t numerical_rank(n_array_view<const double, 2> r) {
  const index_t d = std::min(r.rows(), r.cols());
  // The stride rows + 1 steps from one diagonal entry to the next, so largest is the largest
  // |r_jj|.
  const double largest = max_abs(d, r.data(), r.rows() + 1);
  const double threshold = std::ldexp(1.0, -52);
  index_t rank = 0;
  for (index_t j = 0; j < d; ++j)
    if (std::abs(r(j, j)) / largest > threshold) ++rank;
  return rank;
}

double compute_residual_variance(const householder_q_view& q, index_t rank,
                                 n_array_view<const double, 1> target) {
  const index_t n = target.size();
  scoped_allocator scratch;
  const auto qty = apply_q(scratch, transposed(q), target);
  if (!qty) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  // Entries rank..n-1 of Qᵀy' are the least-squares residual's components. Example: n = 10, rank =
  // 3 sums seven squares and divides by 7.
  for (index_t i = rank; i < n; ++i) sum += (*qty)[i] * (*qty)[i];
  return sum / static_cast<double>(n - rank);
}

range_risk_objective::range_risk_objective(n_array_view<const double, 1> target,
                                           n_array_view<const double, 2> design) {
  const index_t n = design.rows();
  const index_t p = design.cols();
  if (target.size() != n)
    throw std::runtime_error("feature_matrix and target_vector are mismatched");
  // With fewer rows than columns the rank cannot reach p, hence the same message as the rank check
  // below.
  if (n < p) throw std::runtime_error("feature_matrix has linear dependent columns");
  r_ = n_array<double, 2>(p, p);
  std::fill_n(r_.data(), r_.num_elements(), 0.0);
  xty_ = n_array<double, 1>(p);
  // X'ᵀy' is read with leading dimension n, that is, the design is stored column by column.
  row_parallel::multiply_transposed(n, p, 1.0, design.data(), n, target.data(), 0.0, xty_.data());

  scoped_allocator scratch;
  const auto qr = compute_qr(scratch, design);
  // A failed factorization does not throw; factorized_ stays false and every evaluation returns
  // false.
  if (!qr) return;
  copy_r_factor(*qr, r_);
  const index_t rank = numerical_rank(r_);
  if (rank < p) throw std::runtime_error("feature_matrix has linear dependent columns");
  // Here rank equals p, since smaller ranks threw above.
  residual_variance_ = compute_residual_variance(qr->q, rank, target);
  factorized_ = true;
}

range_risk_objective::~range_risk_objective() = default;

namespace {

// B = R D⁻¹ (strictly lower part 0) and the lower Cholesky factor L of
// M = BᵀB + J, in the evaluation's scratch.
struct penalized_factor {
  penalized_factor(scoped_allocator& scratch, index_t p) : b(p, p, &scratch), l(p, p, &scratch) {
    // The zero fill supplies the zero strictly lower part of B stated above.
    std::fill_n(b.data(), b.num_elements(), 0.0);
  }

  bool factorize(n_array_view<const double, 1> lambda, n_array_view<const double, 2> r) {
    return penalized_cholesky(lambda, r, b, l);
  }

  n_array<double, 2> b;
  n_array<double, 2> l;
};

// E = R A⁻¹ = B L⁻ᵀ L⁻¹ D⁻¹ (p x p), since A⁻¹ = D⁻¹ M⁻¹ D⁻¹ and B = R D⁻¹.
void solve_r_times_inverse(n_array_view<const double, 1> lambda, const penalized_factor& factor,
                           n_array_view<double, 2> e) {
  const index_t p = e.cols();
  std::copy_n(factor.b.data(), factor.b.num_elements(), e.data());
  // The BLAS calls are skipped for an empty problem, where a leading dimension of 0 is not
  // accepted.
  if (p == 0) return;
  // The two right solves turn E = B into B L⁻ᵀ and then B L⁻ᵀ L⁻¹.
  blas::trsm(blas::right, blas::lower, blas::transpose, blas::non_unit, p, p, 1.0,
             factor.l.data(), p, e.data(), p);
  blas::trsm(blas::right, blas::lower, blas::no_transpose, blas::non_unit, p, p, 1.0,
             factor.l.data(), p, e.data(), p);
  // Only the first lambda.size() columns are divided; the remaining columns have a scale of 1 in
  // D.
  for (index_t j = 0; j < lambda.size(); ++j)
    for (index_t i = 0; i < p; ++i) e(i, j) /= lambda[j];
}

// The quantities shared by the gradient and the Hessian: w, E = R A⁻¹ and
// q = A⁻¹RᵀR w = Eᵀ R w.
struct risk_derivative_terms {
  risk_derivative_terms(scoped_allocator& scratch, index_t p)
      : factor(scratch, p), w(p, &scratch), e(p, p, &scratch), q(p, &scratch) {}

  // xty must be set before this call, as with_derivative_terms does. This returns false only when
  // the penalized factorization fails.
  bool compute(n_array_view<const double, 1> lambda, n_array_view<const double, 2> r) {
    const index_t p = r.cols();
    if (!factor.factorize(lambda, r)) return false;
    solve_penalized(lambda, factor.l, xty, w);  // the penalized fit
    solve_r_times_inverse(lambda, factor, e);
    scoped_allocator scratch;
    // rho starts as a copy of w and becomes R w in place by the upper-triangular multiply.
    n_array<double, 1> rho(w.view(), &scratch);  // R w
    if (p > 0)
      blas::trmv(blas::upper, blas::no_transpose, blas::non_unit, p, r.data(), p, rho.data(), 1);
    blas::gemv(blas::transpose, p, p, 1.0, e.data(), p, rho.data(), 1, 0.0, q.data(), 1);
    return true;
  }

  penalized_factor factor;
  n_array_view<const double, 1> xty;
  n_array<double, 1> w;
  n_array<double, 2> e;
  n_array<double, 1> q;
};

}  // namespace

bool range_risk_objective::compute_value(n_array_view<const double, 1> x, double& value) {
  if (!factorized_) return false;
  const index_t p = r_.cols();
  scoped_allocator scratch;
  penalized_factor factor(scratch, p);
  if (!factor.factorize(x, r_)) return false;

  // With u = L⁻¹D⁻¹X'ᵀy': ||u||² = y'ᵀŷ; Lᵀ solves to Dw, and B(Dw) = Rw with
  // ||Rw||² = ||X'w||² = ||ŷ||².
  n_array<double, 1> u(p, &scratch);
  // u = D⁻¹X'ᵀy', with 1 in D for entries beyond the hyperparameters.
  scale_by_hyperparameters(x, xty_, u);
  double fit_term = 0.0;
  if (p > 0) {
    // After the lower solve, u = L⁻¹D⁻¹X'ᵀy', whose squared norm is y'ᵀŷ.
    blas::trsv(blas::lower, blas::no_transpose, blas::non_unit, p, factor.l.data(), p, u.data(),
               1);
    const double inner = squared_norm(u);
    // The transposed solve turns u into D w, and multiplying by B then gives R w.
    blas::trsv(blas::lower, blas::transpose, blas::non_unit, p, factor.l.data(), p, u.data(), 1);
    blas::trmv(blas::upper, blas::no_transpose, blas::non_unit, p, factor.b.data(), p, u.data(),
               1);
    // This is ||ŷ||² - 2 y'ᵀŷ. It stays 0 for p = 0.
    fit_term = squared_norm(u) - (inner + inner);
  }

  // tr H = tr(R A⁻¹ Rᵀ) = ||B L⁻ᵀ||²_F.
  n_array<double, 2> t(factor.b.view(), &scratch);
  if (p > 0)
    blas::trsm(blas::right, blas::lower, blas::transpose, blas::non_unit, p, p, 1.0,
               factor.l.data(), p, t.data(), p);
  // The squared Frobenius norm of B L⁻ᵀ, taken over all elements, is tr H.
  const double trace = squared_norm(n_array_view<const double, 1>(t.data(), t.num_elements()));

  value = fit_term + (residual_variance_ + residual_variance_) * trace;
  // A NaN σ² (n = p) or any overflow makes the value undefined, and the call returns false.
  return is_defined(value);
}

namespace {

// With λ_j G_j the gradient entry:
//   G_j = -4 q_j w_j + 4 w_j² - 4σ² ||E e_j||²,
// from ∂w/∂λ_j = -2λ_j A⁻¹e_j w_j and ∂tr(H)/∂λ_j = -2λ_j ||R A⁻¹e_j||².
bool assemble_gradient(const risk_derivative_terms& terms, double sigma2,
                       n_array_view<const double, 1> x, n_array_view<double, 1> gradient) {
  // The whole gradient is zeroed, so entries from k onward, where no hyperparameter exists, read
  // 0.
  for (double& g : gradient) g = 0.0;
  for (index_t j = 0; j < x.size(); ++j) {
    const double w = terms.w[j];
    // The entry is λ_j G_j, and squared_norm(E e_j) is ||R A⁻¹e_j||².
    gradient[j] = x[j] * (-4.0 * terms.q[j] * w + 4.0 * w * w -
                          4.0 * sigma2 * squared_norm(terms.e.col(j)));
  }
  return all_defined(gradient);
}

// ∂(λ_i G_i)/∂λ_j = δ_ij G_i + λ_i ∂G_i/∂λ_j with, for o = (A⁻¹)_ij and
// C = EᵀE = A⁻¹RᵀRA⁻¹,
//   ∂G_i/∂λ_j = 8λ_j (q_j o w_i + w_i w_j C_ij + q_i o w_j) - 16λ_j o w_i w_j
//               + 16σ² λ_j o C_ij.
// Turns the terms' factor into M⁻¹.
bool assemble_hessian(risk_derivative_terms& terms, double sigma2,
                      n_array_view<const double, 1> x,
                      n_array_view<double, 2, symmetric_structure> hessian) {
  const index_t k = x.size();
  const index_t p = terms.w.size();
  scoped_allocator scratch;
  n_array<double, 2> c(p, p, &scratch);
  std::fill_n(c.data(), c.num_elements(), 0.0);
  if (p > 0) {
    // c holds the lower triangle of EᵀE.
    blas::syrk(blas::lower, blas::transpose, p, p, 1.0, terms.e.data(), p, 0.0, c.data(), p);
    // M⁻¹ = D A⁻¹ D, lower triangle.
    if (lapack::potri(blas::lower, p, terms.factor.l.data(), p) != 0) return false;
  }
  const auto scale = [&](index_t j) { return j < k ? x[j] : 1.0; };
  const auto inverse = [&](index_t j, index_t i) {  // (A⁻¹)_ji, j >= i
    // (A⁻¹)_ji = (M⁻¹)_ji / (d_j d_i). Example: λ = (2, 4) and (M⁻¹)_10 = 0.4 give 0.4 / 4 / 2 =
    // 0.05.
    return terms.factor.l(j, i) / scale(j) / scale(i);
  };

  // The whole lower triangle is zeroed, so rows and columns beyond k stay 0.
  for (index_t j = 0; j < hessian.rows(); ++j)
    for (index_t i = j; i < hessian.rows(); ++i) hessian(i, j) = 0.0;
  const auto& w = terms.w;
  const auto& q = terms.q;
  for (index_t i = 0; i < k; ++i) {
    // The diagonal first receives the δ_ij G_i term, with c(i, i) = ||E e_i||². The loop below,
    // starting at j = i, then adds λ_i ∂G_i/∂λ_i.
    hessian(i, i) = -4.0 * q[i] * w[i] + 4.0 * w[i] * w[i] - 4.0 * sigma2 * c(i, i);
    for (index_t j = i; j < k; ++j) {
      const double o = inverse(j, i);
      // λ_i λ_j: λ_i is the outer factor of λ_i G_i, and λ_j comes from ∂G_i/∂λ_j.
      const double lambda2 = x[j] * x[i];
      hessian(j, i) += 8.0 * lambda2 * (q[i] * o * w[j] + w[i] * w[j] * c(j, i) + q[j] * o * w[i]) -
                       16.0 * lambda2 * w[j] * w[i] * o + 16.0 * sigma2 * lambda2 * c(j, i) * o;
    }
  }
  // Only the lower triangle is checked, since it is the only part written.
  return all_defined_lower(hessian, hessian.rows());
}

}  // namespace

namespace {

// assemble(terms) on the derivative terms at x; false when the objective or
// the point is undefined.
template <class Assemble>
bool with_derivative_terms(bool factorized, n_array_view<const double, 2> r,
                           n_array_view<const double, 1> xty, n_array_view<const double, 1> x,
                           Assemble assemble) {
  if (!factorized) return false;
  scoped_allocator scratch;
  risk_derivative_terms terms(scratch, r.cols());
  terms.xty = xty;
  // assemble runs only when compute succeeded.
  return terms.compute(x, r) && assemble(terms);
}

void check_gradient(n_array_view<const double, 1> x, n_array_view<double, 1> gradient) {
  // A gradient that is too short stops the program rather than returning false; a longer one is
  // allowed and its extra entries are zeroed.
  if (gradient.size() < x.size())
    panic("gradient shorter than the hyperparameters", __LINE__, __FILE__);
}

void check_hessian(n_array_view<const double, 1> x,
                   n_array_view<double, 2, symmetric_structure> hessian) {
  if (hessian.rows() < x.size())
    panic("Hessian smaller than the hyperparameters", __LINE__, __FILE__);
}

}  // namespace

bool range_risk_objective::compute_gradient(n_array_view<const double, 1> x,
                                            n_array_view<double, 1> gradient) {
  check_gradient(x, gradient);
  return with_derivative_terms(factorized_, r_, xty_, x, [&](risk_derivative_terms& terms) {
    return assemble_gradient(terms, residual_variance_, x, gradient);
  });
}

bool range_risk_objective::compute_hessian(n_array_view<const double, 1> x,
                                           n_array_view<double, 2, symmetric_structure> hessian) {
  check_hessian(x, hessian);
  return with_derivative_terms(factorized_, r_, xty_, x, [&](risk_derivative_terms& terms) {
    return assemble_hessian(terms, residual_variance_, x, hessian);
  });
}

bool range_risk_objective::compute_gradient_and_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  check_gradient(x, gradient);
  check_hessian(x, hessian);
  return with_derivative_terms(factorized_, r_, xty_, x, [&](risk_derivative_terms& terms) {
    // If the gradient has an undefined entry, the Hessian is not assembled and false is returned.
    return assemble_gradient(terms, residual_variance_, x, gradient) &&
           assemble_hessian(terms, residual_variance_, x, hessian);
  });
}

bool range_risk_objective::compute_weights(n_array_view<const double, 1> hyperparameters,
                                           n_array_view<double, 1> weights) const {
  if (!factorized_) return false;
  // The weights need only R and X'ᵀy', so this path skips the derivative terms.
  return ridge_regression_detail::compute_weights(hyperparameters, xty_, weights, r_);
}

}  // namespace norla::model::ridge_regression_detail
