/*
 * Computes the linear algebra behind the ridge criteria. It provides a Householder QR of the
 * design, either copied or in place, with tau taken from the caller's allocator. It also provides
 * the penalized solve: R's columns are scaled by the hyperparameters, the lower triangle of the
 * Gram matrix is formed, one is added on the penalized diagonal, the result is Cholesky-factored,
 * and two triangular systems are solved. compute_weights chains penalized_cholesky and
 * solve_penalized in its own scratch memory. The views returned by the QR functions point into
 * allocator memory, so they stay usable only while the caller's allocator scope lasts.
 */
#include "model/ridge_regression/ridge_kernels.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/panic.h"
#include "common/parallel_for.h"
#include "common/parallel_qr.h"

namespace norla::model::ridge_regression_detail {

std::optional<qr_factorization> compute_qr(scoped_allocator& allocator,
                                           n_array_view<const double, 2> design) {
  if (design.rows() < design.cols())
    panic("QR factor of a design with fewer rows than columns", __LINE__, __FILE__);
  // The copy is handed to the in-place routine, so the caller's design is never overwritten by the
  // reflectors.
  n_array<double, 2> copy(design, &allocator);
  // The array goes out of scope here, but its memory stays with the
  // allocator until the caller's scope ends.
  return compute_qr_in_place(allocator, copy);
}

std::optional<qr_factorization> compute_qr_in_place(scoped_allocator& allocator,
                                                    n_array_view<double, 2> design) {
  const index_t n = design.rows();
  const index_t p = design.cols();
  if (n < p) panic("QR factor of a design with fewer rows than columns", __LINE__, __FILE__);
  // tau holds the p Householder scalars, and qr.q.tau keeps a view of them after return, so their
  // storage must come from the caller's allocator.
  n_array<double, 1> tau(p, &allocator);
  qr_factorization qr;
  qr.factor = design;
  qr.q.flag = 0;
  qr.q.trans = 0;
  qr.q.data = design.data();
  qr.q.rows = n;
  qr.q.cols = p;
  // The reflectors are read column-major: consecutive rows are adjacent (stride 1) and columns are
  // n apart, matching the lda of n passed to geqrf below.
  qr.q.stride = 1;
  qr.q.leading_dimension = n;
  qr.q.tau = n_array_view<const double, 1>(tau.data(), p);
  // With p = 0 the factoring call is skipped and the empty factorization is returned; a non-zero
  // status from the parallel geqrf gives an empty optional instead.
  if (p > 0 && parallel_geqrf(n, p, design.data(), n, tau.data()) != 0) return std::nullopt;
  return qr;
}

void copy_r_factor(const qr_factorization& qr, n_array_view<double, 2> r) {
  const index_t p = r.cols();
  for (index_t j = 0; j < p; ++j)
    for (index_t i = 0; i <= j; ++i) r(i, j) = qr.r(i, j);
}

householder_q_view transposed(const householder_q_view& q) {
  // Codes 0 and 1 toggle through 1 - trans (0 becomes 1, 1 becomes 0); larger codes stop the
  // program.
  if (q.trans > 1) {
    std::fputs("can't tranpose\n", stderr);
    std::terminate();
  }
  householder_q_view result = q;
  result.trans = 1 - q.trans;
  return result;
}

bool hyperparameters_defined(n_array_view<const double, 1> hyperparameters,
                             index_t num_columns) {
  // Fewer hyperparameters than columns is allowed: trailing columns stay unpenalized with a D
  // entry of 1. A zero λ is rejected because D⁻¹ would divide by it.
  if (hyperparameters.size() > num_columns) return false;
  for (const double lambda : hyperparameters)
    if (!is_defined(lambda) || lambda == 0.0) return false;
  return true;
}

bool all_defined(n_array_view<const double, 1> x) {
  for (const double value : x)
    if (!is_defined(value)) return false;
  return true;
}

bool all_defined_lower(n_array_view<const double, 2, symmetric_structure> x, index_t order) {
  for (index_t j = 0; j < order; ++j)
    for (index_t i = j; i < order; ++i)
      if (!is_defined(x(i, j))) return false;
  return true;
}

void scale_by_hyperparameters(n_array_view<const double, 1> hyperparameters,
                              n_array_view<const double, 1> v, n_array_view<double, 1> out) {
  const index_t k = hyperparameters.size();
  // The scaling is element by element, so out may alias v. Example: λ = (2, 4) and v = (6, 8, 5)
  // give out = (3, 2, 5), with the third entry past k copied unchanged.
  for (index_t j = 0; j < v.size(); ++j) out[j] = j < k ? v[j] / hyperparameters[j] : v[j];
}

n_array<double, 2> transposed_copy(n_array_view<const double, 2> x) {
  n_array<double, 2> out(x.cols(), x.rows());
  // Tiles of rows keep both the reads down the columns of X and the writes
  // along the columns of Xᵀ in cache; the thread pool shares groups of them.
  constexpr index_t tile = 64;
  constexpr index_t tiles_per_task = 16;
  constexpr index_t task_rows = tile * tiles_per_task;
  // The task count rounds up. Example: 2500 rows with 1024 rows per task give 3 tasks, and the
  // last covers rows 2048 to 2499 in eight tiles, seven of 64 and one of 4.
  const index_t tasks = (x.rows() + task_rows - 1) / task_rows;
  parallel_for(tasks, parallel_worker_count(x.num_elements()), [&](index_t task, index_t) {
    const index_t end = std::min((task + 1) * task_rows, x.rows());
    for (index_t first = task * task_rows; first < end; first += tile) {
      const index_t last = std::min(first + tile, end);
      for (index_t j = 0; j < x.cols(); ++j)
        for (index_t i = first; i < last; ++i) out(j, i) = x(i, j);
    }
  });
  return out;
}

void scale_columns_by_hyperparameters(n_array_view<const double, 1> hyperparameters,
                                      n_array_view<const double, 2> r,
                                      n_array_view<double, 2> b) {
  const index_t k = hyperparameters.size();
  for (index_t j = 0; j < r.cols(); ++j) {
    if (j < k) {
      // Only rows 0..j are written, which is the upper triangle that triangular_gram reads.
      for (index_t i = 0; i <= j; ++i) b(i, j) = r(i, j) / hyperparameters[j];
    } else {
      for (index_t i = 0; i <= j; ++i) b(i, j) = r(i, j);
    }
  }
}

void triangular_gram(n_array_view<const double, 2> b, n_array_view<double, 2> m) {
  // Both b and m are taken as column-major with leading dimension p. Each gemv multiplies the
  // transpose of the (i+1) x (p-i) block of B (rows 0..i, columns i..p-1) by the top of column i,
  // writing m(i..p-1, i).
  const index_t p = b.cols();
  // Column i of BᵀB below the diagonal: row l >= i is Σ_{r<=i} B[r, l] B[r, i],
  // as B[r, i] = 0 for r > i.
  for (index_t i = 0; i < p; ++i)
    blas::gemv(blas::transpose, i + 1, p - i, 1.0, b.data() + i * p, p, b.data() + i * p, 1, 0.0,
               m.data() + i + i * p, 1);
}

void add_to_diagonal(n_array_view<double, 2> m, index_t count, double c) {
  for (index_t j = 0; j < count; ++j) m(j, j) += c;
}

bool cholesky(n_array_view<double, 2> m) {
  const index_t p = m.rows();
  // An empty matrix counts as factored; for p > 0, any non-zero potrf status counts as failure.
  if (p == 0) return true;
  return lapack::potrf(blas::lower, p, m.data(), p) == 0;
}

bool penalized_cholesky(n_array_view<const double, 1> hyperparameters,
                        n_array_view<const double, 2> r, n_array_view<double, 2> l) {
  // B lives in this overload's own scratch and is discarded on return; only l is kept.
  scoped_allocator scratch;
  n_array<double, 2> b(r.cols(), r.cols(), &scratch);
  return penalized_cholesky(hyperparameters, r, b, l);
}

bool penalized_cholesky(n_array_view<const double, 1> hyperparameters,
                        n_array_view<const double, 2> r, n_array_view<double, 2> b,
                        n_array_view<double, 2> l) {
  if (!hyperparameters_defined(hyperparameters, r.cols())) return false;
  scale_columns_by_hyperparameters(hyperparameters, r, b);
  triangular_gram(b, l);
  // Adding 1 to the first k diagonal entries supplies J. Example with p = 1, R = 3, λ = 2: B =
  // 1.5, M = 2.25 + 1 = 3.25, and D M D = 4 · 3.25 = 13 = R² + λ².
  add_to_diagonal(l, hyperparameters.size(), 1.0);
  return cholesky(l);
}

void solve_penalized(n_array_view<const double, 1> hyperparameters,
                     n_array_view<const double, 2> l, n_array_view<const double, 1> xty,
                     n_array_view<double, 1> w) {
  const index_t p = w.size();
  // M z = D⁻¹ xty, then w = D⁻¹ z.
  scale_by_hyperparameters(hyperparameters, xty, w);
  // The scaling above is already a no-op for p = 0; only the triangular solves need skipping.
  if (p == 0) return;
  // L y = D⁻¹ xty followed by Lᵀ z = y gives z = M⁻¹ D⁻¹ xty in place, and the last scaling
  // applies the outer D⁻¹.
  blas::trsv(blas::lower, blas::no_transpose, blas::non_unit, p, l.data(), p, w.data(), 1);
  blas::trsv(blas::lower, blas::transpose, blas::non_unit, p, l.data(), p, w.data(), 1);
  scale_by_hyperparameters(hyperparameters, w, w);
}

bool compute_weights(n_array_view<const double, 1> hyperparameters,
                     n_array_view<const double, 1> xty, n_array_view<double, 1> w,
                     n_array_view<const double, 2> r) {
  const index_t p = r.cols();
  if (xty.size() != p || w.size() != p)
    panic("weights and X'ᵀy' must hold one entry per column", __LINE__, __FILE__);
  scoped_allocator scratch;
  n_array<double, 2> l(p, p, &scratch);
  if (!penalized_cholesky(hyperparameters, r, l)) return false;
  n_array<double, 1> z(p, &scratch);
  solve_penalized(hyperparameters, l, xty, z);
  // Solving into the scratch z rather than into w keeps w unchanged whenever this returns false.
  if (!all_defined(z)) return false;
  if (p > 0) std::memcpy(w.data(), z.data(), static_cast<std::size_t>(p) * sizeof(double));
  return true;
}

}  // namespace norla::model::ridge_regression_detail
