// Kernels shared by the ridge hyperparameter criteria: the QR factor of the
// design, the scaled penalized Cholesky factorization and the weight solve.
//
// Notation: X' is n x p, λ has k <= p entries, D = diag(λ_0, ..., λ_{k-1}, 1,
// ..., 1), J = diag(1, ..., 1, 0, ..., 0) with k ones, R the upper triangular
// factor of X' = QR. The penalized system X'ᵀX' + Λ² = D (D⁻¹RᵀRD⁻¹ + J) D is
// factorized in its scaled form M = D⁻¹RᵀRD⁻¹ + J, whose penalized diagonal
// entries are at least one.
#pragma once

#include <cmath>
#include <limits>
#include <optional>

#include "common/dense.h"
#include "common/scoped_allocator.h"
#include "n_array/n_array.h"

namespace norla::model::ridge_regression_detail {

// A Householder QR factorization held in scratch memory.
struct qr_factorization {
  // The factored n x p copy of the design: R on and above the diagonal of its
  // leading p x p block, the reflectors below the diagonal.
  n_array_view<double, 2> factor;
  householder_q_view q;

  double r(index_t i, index_t j) const { return factor(i, j); }  // i <= j
};

// The QR factorization of the n x p design (n >= p) in memory of the
// allocator; empty when the kit reports a failure. Panics when n < p.
std::optional<qr_factorization> compute_qr(scoped_allocator& allocator,
                                           n_array_view<const double, 2> design);

// The same factoring the design itself, whose storage then holds the factor;
// only tau is taken from the allocator. For a design that is not needed
// afterwards, a copy of n x p fewer.
std::optional<qr_factorization> compute_qr_in_place(scoped_allocator& allocator,
                                                    n_array_view<double, 2> design);

// Copies the upper triangle of the factor's R into r (p x p); the strictly
// lower part of r is left as it was.
void copy_r_factor(const qr_factorization& qr, n_array_view<double, 2> r);

// The same reflectors applying the transpose. Panics on a transpose code
// other than 0 or 1.
householder_q_view transposed(const householder_q_view& q);

// True when every λ_j is finite and non-zero, so that D⁻¹ exists, and there
// are no more hyperparameters than columns.
bool hyperparameters_defined(n_array_view<const double, 1> hyperparameters, index_t num_columns);

// True when |x| is at most the largest finite double (false for NaN).
inline bool is_defined(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }
bool all_defined(n_array_view<const double, 1> x);
// Over the lower triangle of the leading order x order block.
bool all_defined_lower(n_array_view<const double, 2, symmetric_structure> x, index_t order);

// out = D⁻¹ v (p entries); out may alias v.
void scale_by_hyperparameters(n_array_view<const double, 1> hyperparameters,
                              n_array_view<const double, 1> v, n_array_view<double, 1> out);

// Xᵀ (p x N) of an N x p matrix X, on the default resource.
n_array<double, 2> transposed_copy(n_array_view<const double, 2> x);

// B = R D⁻¹ on the upper triangle (p x p); the strictly lower part of B is
// not written.
void scale_columns_by_hyperparameters(n_array_view<const double, 1> hyperparameters,
                                      n_array_view<const double, 2> r, n_array_view<double, 2> b);

// Lower triangle of M = BᵀB for upper triangular B (p x p). Neither the
// strictly lower part of B nor the strictly upper part of M is touched.
void triangular_gram(n_array_view<const double, 2> b, n_array_view<double, 2> m);

// Adds c to the first count diagonal entries of the square matrix m.
void add_to_diagonal(n_array_view<double, 2> m, index_t count, double c);

// In-place lower Cholesky factorization of the lower triangle of m (p x p).
bool cholesky(n_array_view<double, 2> m);

// The lower Cholesky factor L of M = D⁻¹RᵀRD⁻¹ + J into the lower triangle of
// l (p x p). False when M is not numerically positive definite (a non-finite
// pivot included) or λ is not defined.
bool penalized_cholesky(n_array_view<const double, 1> hyperparameters,
                        n_array_view<const double, 2> r, n_array_view<double, 2> l);
// The same, keeping B = R D⁻¹ in the upper triangle of b (p x p); the strictly
// lower part of b is not written.
bool penalized_cholesky(n_array_view<const double, 1> hyperparameters,
                        n_array_view<const double, 2> r, n_array_view<double, 2> b,
                        n_array_view<double, 2> l);

// w = D⁻¹ L⁻ᵀ L⁻¹ D⁻¹ xty = (RᵀR + Λ²)⁻¹ xty from the factor L of
// penalized_cholesky, with w and xty of p entries; w may alias xty.
void solve_penalized(n_array_view<const double, 1> hyperparameters,
                     n_array_view<const double, 2> l, n_array_view<const double, 1> xty,
                     n_array_view<double, 1> w);

// w = (RᵀR + Λ²)⁻¹ xty = D⁻¹ M⁻¹ D⁻¹ xty, with w and xty of p entries. False,
// with w untouched, when λ is not defined, the factorization fails or some
// weight is not finite.
bool compute_weights(n_array_view<const double, 1> hyperparameters,
                     n_array_view<const double, 1> xty, n_array_view<double, 1> w,
                     n_array_view<const double, 2> r);

}  // namespace norla::model::ridge_regression_detail
