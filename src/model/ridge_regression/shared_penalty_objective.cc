#include "model/ridge_regression/shared_penalty_objective.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <lapacke.h>

#include "common/blas.h"
#include "common/dense.h"
#include "common/lapack.h"
#include "common/parallel_for.h"
#include "common/row_parallel_products.h"
#include "common/scoped_allocator.h"
#include "model/ridge_regression/ridge_kernels.h"

namespace norla::model::ridge_regression_detail {
namespace {

// Ĝ = G R⁻¹C by a solve with R loses about cond(R) ε relative accuracy
// against the general path's products with M⁻¹; beyond this condition the
// general path serves.
constexpr double min_reciprocal_condition = 1e-6;

// Reciprocal 1-norm condition estimate of the upper triangle of r (p x p);
// 0 when the kit fails, NaN for non-finite entries.
double reciprocal_condition(n_array_view<const double, 2> r) {
  const index_t p = r.cols();
  std::vector<double> work(static_cast<std::size_t>(3 * p));
  std::vector<lapack_int> iwork(static_cast<std::size_t>(p));
  double rcond = 0.0;
  if (LAPACKE_dtrcon_work(LAPACK_COL_MAJOR, '1', 'U', 'N', static_cast<lapack_int>(p), r.data(),
                          static_cast<lapack_int>(p), &rcond, work.data(), iwork.data()) != 0)
    return 0.0;
  return rcond;
}

// Column j of the upper triangular r as a full column of p entries.
void triangular_column(n_array_view<const double, 2> r, index_t j, double* out) {
  for (index_t i = 0; i < r.rows(); ++i) out[i] = i <= j ? r(i, j) : 0.0;
}

// out -= B (Bᵀ out) for the orthonormal columns of b.
void remove_components(n_array_view<const double, 2> b, index_t count, double* out) {
  const index_t p = b.rows();
  for (index_t c = 0; c < count; ++c) {
    const double* column = b.data() + c * p;
    double dot = 0.0;
    for (index_t i = 0; i < p; ++i) dot += column[i] * out[i];
    for (index_t i = 0; i < p; ++i) out[i] -= dot * column[i];
  }
}

// An orthonormal basis of the range of R₂ = r[:, k:p] into b (p x (p - k)),
// by Gram-Schmidt with a second pass. False when a column collapses.
bool unpenalized_basis(n_array_view<const double, 2> r, index_t k, n_array_view<double, 2> b) {
  const index_t p = r.rows();
  for (index_t c = 0; c < p - k; ++c) {
    double* column = b.data() + c * p;
    triangular_column(r, k + c, column);
    const double original = std::sqrt(squared_norm(n_array_view<const double, 1>(column, p)));
    for (int pass = 0; pass < 2; ++pass) remove_components(b, c, column);
    const double norm = std::sqrt(squared_norm(n_array_view<const double, 1>(column, p)));
    if (!(norm > min_reciprocal_condition * original)) return false;
    for (index_t i = 0; i < p; ++i) column[i] /= norm;
  }
  return true;
}

}  // namespace

bool basis_rows_by_solve(const leave_out_problem& problem, n_array_view<const double, 2> c,
                         n_array_view<double, 2> out) {
  const n_array_view<const double, 2> r = problem.r;
  const index_t p = r.cols();
  if (!(reciprocal_condition(r) >= min_reciprocal_condition)) return false;
  scoped_allocator scratch;
  n_array<double, 2> n(c, &scratch);
  if (c.cols() > 0)
    blas::trsm(blas::left, blas::upper, blas::no_transpose, blas::non_unit, p, c.cols(), 1.0,
               r.data(), p, n.data(), p);
  if (!all_defined(n_array_view<const double, 1>(n.data(), n.num_elements()))) return false;
  if (out.rows() > 0 && c.cols() > 0)
    row_parallel::multiply_columns_transposed(out.rows(), c.cols(), p, 1.0, problem.rows_t.data(),
                                              p, n.data(), p, 0.0, out.data(), out.rows());
  return true;
}

std::unique_ptr<shared_penalty_objective> make_shared_penalty_objective(
    const leave_out_problem& problem, index_t num_penalized, const basis_rows& rows_of) {
  const n_array_view<const double, 2> r = problem.r;
  const index_t p = r.cols();
  const index_t k = num_penalized;
  const index_t rows = problem.rows_t.cols();
  if (k < 1 || k > p) return nullptr;

  scoped_allocator scratch;
  // [U B₂] in the columns of c: U of (I - B₂B₂ᵀ)R₁ = U S Vᵀ first, then B₂.
  n_array<double, 2> c(p, p, &scratch);
  n_array_view<double, 2> b2(c.data() + k * p, p, p - k);
  if (!unpenalized_basis(r, k, b2)) return nullptr;
  n_array<double, 2> projected(p, k, &scratch);
  for (index_t j = 0; j < k; ++j) {
    double* column = projected.data() + j * p;
    triangular_column(r, j, column);
    remove_components(b2, p - k, column);
  }
  n_array<double, 1> s(k, &scratch);
  n_array<double, 2> u(p, p, &scratch);
  n_array<double, 2> vt(k, k, &scratch);
  if (lapack::gesdd(0, p, k, projected.data(), p, s.data(), u.data(), p, vt.data(), k) != 0)
    return nullptr;
  std::copy_n(u.data(), k * p, c.data());

  std::unique_ptr<shared_penalty_objective> objective(new shared_penalty_objective);
  shared_penalty_objective& o = *objective;
  o.num_blocks_ = problem.num_blocks;
  o.paired_ = problem.paired;
  if (!problem.block_weight.empty()) o.block_weight_ = n_array<double, 1>(problem.block_weight);
  o.target_ = n_array<double, 1>(problem.target);
  o.squared_values_ = n_array<double, 1>(k);
  for (index_t j = 0; j < k; ++j) o.squared_values_[j] = s[j] * s[j];
  o.basis_ = n_array<double, 2>(rows, k);
  if (!rows_of(n_array_view<const double, 2>(c.data(), p, k), o.basis_)) return nullptr;
  n_array<double, 2> fixed(rows, p - k, &scratch);
  if (!rows_of(b2, fixed)) return nullptr;

  // The targets' coordinates t = Ĝᵀ g in the inner product that the block
  // weights make of the rows (for rotated rows, that of the unrotated ones).
  const index_t per_block = problem.paired ? 2 : 1;
  n_array<double, 1> row_target(rows, &scratch);
  for (index_t b = 0; b < problem.num_blocks; ++b)
    for (index_t t = 0; t < per_block; ++t) {
      const index_t row = b + t * problem.num_blocks;
      const double weight = problem.block_weight.empty() ? 1.0 : problem.block_weight[b];
      row_target[row] = weight * problem.target[row];
    }
  const auto coordinate = [&](const double* column) {
    double sum = 0.0;
    for (index_t i = 0; i < rows; ++i) sum += column[i] * row_target[i];
    return sum;
  };
  o.coordinates_ = n_array<double, 1>(k);
  for (index_t j = 0; j < k; ++j) o.coordinates_[j] = coordinate(o.basis_.data() + j * rows);

  o.fixed_fitted_ = n_array<double, 1>(rows);
  o.fixed_leverage_ = n_array<double, 1>(rows);
  std::fill(o.fixed_fitted_.begin(), o.fixed_fitted_.end(), 0.0);
  std::fill(o.fixed_leverage_.begin(), o.fixed_leverage_.end(), 0.0);
  for (index_t c2 = 0; c2 < p - k; ++c2) {
    const double* column = fixed.data() + c2 * rows;
    const double t = coordinate(column);
    for (index_t i = 0; i < rows; ++i) {
      o.fixed_fitted_[i] += column[i] * t;
      o.fixed_leverage_[i] += column[i] * column[i];
    }
  }
  o.filter_ = n_array<double, 2>(k, 3);
  o.weighted_filter_ = n_array<double, 2>(k, 3);
  o.fitted_ = n_array<double, 2>(rows, 3);
  o.leverage_ = n_array<double, 2>(rows, 3);
  return objective;
}

// fitted_(r, c) = Σ_j Ĝ_rj (t φ^(c))_j and leverage_(r, c) = Σ_j Ĝ_rj² φ^(c)_j
// for the three derivative orders, in one pass over Ĝ: rows go in blocks
// whose sums stay in cache while the columns stream by.
// Blocks of rows are independent, each row's sums running over j in order:
// groups of them run on the thread pool with the same numbers as in series.
void shared_penalty_objective::smooth() {
  constexpr index_t block = 256;
  constexpr index_t task_rows = 16 * block;
  const index_t rows = target_.size();
  const index_t k = squared_values_.size();
  const index_t tasks = (rows + task_rows - 1) / task_rows;
  parallel_for(tasks, parallel_worker_count(3 * rows * k), [&](index_t task, index_t) {
    double fitted[3][block];
    double leverage[3][block];
    const index_t end = std::min(rows, (task + 1) * task_rows);
    for (index_t first = task * task_rows; first < end; first += block) {
      const index_t count = std::min(block, end - first);
      for (index_t c = 0; c < 3; ++c) {
        std::fill_n(fitted[c], count, 0.0);
        std::fill_n(leverage[c], count, 0.0);
      }
      for (index_t j = 0; j < k; ++j) {
        const double* __restrict g = basis_.data() + j * rows + first;
        const double w0 = weighted_filter_(j, 0), w1 = weighted_filter_(j, 1),
                     w2 = weighted_filter_(j, 2);
        const double f0 = filter_(j, 0), f1 = filter_(j, 1), f2 = filter_(j, 2);
        double* __restrict fit0 = fitted[0];
        double* __restrict fit1 = fitted[1];
        double* __restrict fit2 = fitted[2];
        double* __restrict lev0 = leverage[0];
        double* __restrict lev1 = leverage[1];
        double* __restrict lev2 = leverage[2];
        for (index_t i = 0; i < count; ++i) {
          const double gi = g[i];
          const double square = gi * gi;
          fit0[i] += gi * w0;
          fit1[i] += gi * w1;
          fit2[i] += gi * w2;
          lev0[i] += square * f0;
          lev1[i] += square * f1;
          lev2[i] += square * f2;
        }
      }
      for (index_t c = 0; c < 3; ++c) {
        std::copy_n(fitted[c], count, fitted_.data() + c * rows + first);
        std::copy_n(leverage[c], count, leverage_.data() + c * rows + first);
      }
    }
  });
}

// With a = s², q = a + λ²: φ = a/q, φ' = -2λa/q², φ'' = -2a/q² + 8λ²a/q³.
// For the rows r of block b, d = 1 - lev_b and e_r = (g_r - ĝ_r)/d:
//   e_r'  = (-ĝ_r' + e_r lev_b')/d,
//   e_r'' = (-ĝ_r'' + 2 e_r' lev_b' + e_r lev_b'')/d,
// and V = Σ_b c_b Σ_r e_r², V' = Σ_b c_b Σ_r 2 e_r e_r',
// V'' = Σ_b c_b Σ_r 2 (e_r'² + e_r e_r'').
//
// Every evaluation makes all three, in the one pass over Ĝ that the value
// needs anyway, and keeps them for a later call at bitwise the same λ: the
// optimiser asks for the derivatives where it has just taken the value.
bool shared_penalty_objective::evaluate(n_array_view<const double, 1> x,
                                        double derivatives[3]) {
  if (x.size() != 1) throw std::invalid_argument("shared_penalty_objective: one variable");
  const double lambda = x[0];
  if (!is_defined(lambda) || lambda == 0.0) return false;
  if (cached_ && std::bit_cast<std::uint64_t>(lambda) == cached_point_) {
    std::copy_n(cached_derivatives_, 3, derivatives);
    return true;
  }
  const index_t k = squared_values_.size();
  const double lambda2 = lambda * lambda;
  for (index_t j = 0; j < k; ++j) {
    const double a = squared_values_[j];
    const double q = a + lambda2;
    filter_(j, 0) = a / q;
    filter_(j, 1) = -2.0 * lambda * a / (q * q);
    filter_(j, 2) = -2.0 * a / (q * q) + 8.0 * lambda2 * a / (q * q * q);
    for (index_t c = 0; c < 3; ++c) weighted_filter_(j, c) = coordinates_[j] * filter_(j, c);
  }
  smooth();
  const index_t per_block = paired_ ? 2 : 1;
  double value = 0.0;
  double first = 0.0;
  double second = 0.0;
  for (index_t b = 0; b < num_blocks_; ++b) {
    double lev = 0.0;
    double dlev = 0.0;
    double d2lev = 0.0;
    for (index_t t = 0; t < per_block; ++t) {
      const index_t row = b + t * num_blocks_;
      lev += fixed_leverage_[row] + leverage_(row, 0);
      dlev += leverage_(row, 1);
      d2lev += leverage_(row, 2);
    }
    const double d = 1.0 - lev;
    const double c = block_weight_.empty() ? 1.0 : block_weight_[b];
    double energy = 0.0;
    double slope = 0.0;
    double curvature = 0.0;
    for (index_t t = 0; t < per_block; ++t) {
      const index_t row = b + t * num_blocks_;
      const double e = (target_[row] - (fixed_fitted_[row] + fitted_(row, 0))) / d;
      energy += e * e;
      const double de = (-fitted_(row, 1) + e * dlev) / d;
      const double d2e = (-fitted_(row, 2) + 2.0 * de * dlev + e * d2lev) / d;
      slope += e * de;
      curvature += de * de + e * d2e;
    }
    value += c * energy;
    first += 2.0 * c * slope;
    second += 2.0 * c * curvature;
  }
  derivatives[0] = value;
  derivatives[1] = first;
  derivatives[2] = second;
  std::copy_n(derivatives, 3, cached_derivatives_);
  cached_point_ = std::bit_cast<std::uint64_t>(lambda);
  cached_ = true;
  return true;
}

namespace {

void check_outputs(n_array_view<double, 1> gradient,
                   n_array_view<double, 2, symmetric_structure> hessian) {
  if (gradient.size() != 1 || hessian.rows() != 1)
    throw std::invalid_argument("shared_penalty_objective: one variable");
}

}  // namespace

bool shared_penalty_objective::compute_value(n_array_view<const double, 1> x, double& value) {
  double d[3];
  if (!evaluate(x, d)) return false;
  value = d[0];
  return is_defined(value);
}

bool shared_penalty_objective::compute_gradient(n_array_view<const double, 1> x,
                                                n_array_view<double, 1> gradient) {
  if (gradient.size() != 1) throw std::invalid_argument("shared_penalty_objective: one variable");
  double d[3];
  if (!evaluate(x, d)) return false;
  gradient[0] = d[1];
  return is_defined(d[1]);
}

bool shared_penalty_objective::compute_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 2, symmetric_structure> hessian) {
  if (hessian.rows() != 1) throw std::invalid_argument("shared_penalty_objective: one variable");
  double d[3];
  if (!evaluate(x, d)) return false;
  hessian(0, 0) = d[2];
  return is_defined(d[2]);
}

bool shared_penalty_objective::compute_gradient_and_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  check_outputs(gradient, hessian);
  double d[3];
  if (!evaluate(x, d)) return false;
  gradient[0] = d[1];
  hessian(0, 0) = d[2];
  return is_defined(d[1]) && is_defined(d[2]);
}

bool shared_penalty_objective::compute_value_gradient_and_hessian(
    n_array_view<const double, 1> x, double& value, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  check_outputs(gradient, hessian);
  double d[3];
  if (!evaluate(x, d)) return false;
  value = d[0];
  if (!is_defined(value)) return false;
  gradient[0] = d[1];
  hessian(0, 0) = d[2];
  return is_defined(d[1]) && is_defined(d[2]);
}

}  // namespace norla::model::ridge_regression_detail
