#include "model/ridge_regression/leave_out_criterion.h"

#include <algorithm>
#include <cmath>

#include "common/blas.h"
#include "common/dense.h"
#include "common/lapack.h"
#include "common/panic.h"
#include "common/scoped_allocator.h"
#include "model/ridge_regression/ridge_kernels.h"

namespace norla::model::ridge_regression_detail {
namespace {

// One evaluation's penalized fit in the scaled system M = D⁻¹AD⁻¹ = LLᵀ.
// After fit_smoother: z = L⁻¹D⁻¹X'ᵀy', Z = L⁻¹D⁻¹Gᵀ, so that ĝ = Zᵀz and
// lev_b = Σ_{r in b} ||Z[:, r]||². After solve_transposed: z = Dw and
// Z = D A⁻¹ Gᵀ, i.e. z_j = λ_j w_j and Z[j, r] = λ_j (A⁻¹G_r)_j for j < k.
struct smoother {
  smoother(scoped_allocator& scratch, index_t p, index_t num_rows, index_t num_blocks)
      : l(p, p, &scratch),
        z(p, &scratch),
        zt(p, num_rows, &scratch),
        fitted(num_rows, &scratch),
        leverage(num_blocks, &scratch) {}

  n_array<double, 2> l;
  n_array<double, 1> z;
  n_array<double, 2> zt;
  n_array<double, 1> fitted;
  n_array<double, 1> leverage;
};

index_t rows_per_block(const leave_out_problem& problem) { return problem.paired ? 2 : 1; }

// Row t (0 or 1) of block b.
index_t block_row(const leave_out_problem& problem, index_t b, index_t t) {
  return b + t * problem.num_blocks;
}

double block_weight(const leave_out_problem& problem, index_t b) {
  return problem.block_weight.empty() ? 1.0 : problem.block_weight[b];
}

void check_shapes(const leave_out_problem& problem) {
  const index_t p = problem.r.cols();
  const index_t num_rows = problem.num_blocks * rows_per_block(problem);
  if (problem.r.rows() != p || problem.xty.size() != p || problem.rows.cols() != p ||
      problem.rows.rows() != num_rows || problem.target.size() != num_rows ||
      (!problem.block_weight.empty() && problem.block_weight.size() != problem.num_blocks))
    panic("inconsistent leave-out problem", __LINE__, __FILE__);
}

bool fit_smoother(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                  smoother& fit) {
  const index_t p = problem.r.cols();
  const index_t num_rows = problem.rows.rows();
  if (!penalized_cholesky(lambda, problem.r, fit.l)) return false;
  scale_by_hyperparameters(lambda, problem.xty, fit.z);
  scale_rows_by_hyperparameters(lambda, problem.rows, fit.zt);
  if (p > 0) {
    blas::trsv(blas::lower, blas::no_transpose, blas::non_unit, p, fit.l.data(), p, fit.z.data(),
               1);
    if (num_rows > 0)
      blas::trsm(blas::left, blas::lower, blas::no_transpose, blas::non_unit, p, num_rows, 1.0,
                 fit.l.data(), p, fit.zt.data(), p);
  }
  blas::gemv(blas::transpose, p, num_rows, 1.0, fit.zt.data(), p, fit.z.data(), 1, 0.0,
             fit.fitted.data(), 1);
  for (index_t b = 0; b < problem.num_blocks; ++b) {
    double leverage = 0.0;
    for (index_t t = 0; t < rows_per_block(problem); ++t)
      leverage += squared_norm(fit.zt.col(block_row(problem, b, t)));
    fit.leverage[b] = leverage;
  }
  return true;
}

void solve_transposed(const leave_out_problem& problem, smoother& fit) {
  const index_t p = problem.r.cols();
  const index_t num_rows = problem.rows.rows();
  if (p == 0) return;
  blas::trsv(blas::lower, blas::transpose, blas::non_unit, p, fit.l.data(), p, fit.z.data(), 1);
  if (num_rows > 0)
    blas::trsm(blas::left, blas::lower, blas::transpose, blas::non_unit, p, num_rows, 1.0,
               fit.l.data(), p, fit.zt.data(), p);
}

// Left-out residuals e_r of block b's rows; returns their energy Σ_r e_r².
double block_residuals(const leave_out_problem& problem, const smoother& fit, index_t b,
                       double* residual) {
  const double d = 1.0 - fit.leverage[b];
  double energy = 0.0;
  for (index_t t = 0; t < rows_per_block(problem); ++t) {
    const index_t row = block_row(problem, b, t);
    residual[t] = (problem.target[row] - fit.fitted[row]) / d;
    energy += residual[t] * residual[t];
  }
  return energy;
}

}  // namespace

bool leave_out_value(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                     double& value) {
  check_shapes(problem);
  scoped_allocator scratch;
  smoother fit(scratch, problem.r.cols(), problem.rows.rows(), problem.num_blocks);
  if (!fit_smoother(problem, lambda, fit)) return false;
  double sum = 0.0;
  for (index_t b = 0; b < problem.num_blocks; ++b) {
    double residual[2];
    sum += block_weight(problem, b) * block_residuals(problem, fit, b, residual);
  }
  value = sum;
  return is_defined(value);
}

namespace {

// ∂V/∂λ_j = Σ_b c_b Σ_r 2 e_r ∂e_r/∂λ_j over the fit after solve_transposed.
// With ∂e_r/∂λ_j = (2 Z[j, r] z_j / λ_j) / d - (e_r / d) (2 / λ_j) Σ_{r' in b} Z[j, r']²
// and E = Σ_{r in b} e_r², ω = 2c_b, this is
//   (2 z_j / λ_j) Σ_r (ω e_r / d) Z[j, r] - (2 / λ_j) Σ_r (ω E / d) Z[j, r]².
bool assemble_gradient(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                       const smoother& fit, n_array_view<double, 1> gradient) {
  const index_t k = lambda.size();
  scoped_allocator scratch;
  n_array<double, 1> linear(k, &scratch);
  n_array<double, 1> quadratic(k, &scratch);
  std::fill(linear.begin(), linear.end(), 0.0);
  std::fill(quadratic.begin(), quadratic.end(), 0.0);
  for (index_t b = 0; b < problem.num_blocks; ++b) {
    double residual[2];
    const double energy = block_residuals(problem, fit, b, residual);
    const double d = 1.0 - fit.leverage[b];
    const double omega = 2.0 * block_weight(problem, b);
    const double quadratic_weight = omega * energy / d;
    for (index_t t = 0; t < rows_per_block(problem); ++t) {
      const double* column = fit.zt.data() + block_row(problem, b, t) * fit.zt.rows();
      const double linear_weight = omega * residual[t] / d;
      for (index_t j = 0; j < k; ++j) {
        linear[j] += linear_weight * column[j];
        quadratic[j] += quadratic_weight * column[j] * column[j];
      }
    }
  }
  for (double& g : gradient) g = 0.0;
  for (index_t j = 0; j < k; ++j)
    gradient[j] = 2.0 * fit.z[j] / lambda[j] * linear[j] - 2.0 / lambda[j] * quadratic[j];
  return all_defined(gradient);
}

// The Hessian from the fit after solve_transposed, with fit.l turned into
// P = M⁻¹ = D A⁻¹ D (lower triangle). With a_r = A⁻¹G_r (row r of G), the
// block's d = 1 - lev, e_r its left-out residuals and E = Σ_{r in b} e_r²:
//   ∂ĝ_r/∂λ_j = -2λ_j a_rj w_j,  ∂lev/∂λ_j = -2λ_j Σ_r a_rj²,
//   ∂²lev/∂λ_j∂λ_l = Σ_r (8 P_jl a_rj a_rl - δ_jl 2 a_rj²),
//   ∂²ĝ_r/∂λ_j∂λ_l = 4 P_jl (a_rj w_l + a_rl w_j) - δ_jl 2 a_rj w_j,
//   ∂²e_r = -∂²ĝ_r/d - (∂_jĝ_r ∂_l lev + ∂_lĝ_r ∂_j lev)/d² + (e_r/d) ∂²lev
//           + (2e_r/d²) ∂_j lev ∂_l lev,
// and H = Σ_b 2c_b Σ_r (∂_j e_r ∂_l e_r + e_r ∂²e_r). Summed over the rows
// every term is a weighted product of k x N (or k x blocks) tables:
//   H = Σ_r ω ∂e ∂eᵀ                                   (ω = 2c_b)
//     - 4 P ∘ (s wᵀ + w sᵀ) + 2 diag(s ∘ w)             (s = Σ_r ω (e_r/d) a_r)
//     - (F ∂levᵀ + ∂lev Fᵀ)                             (F_b = ω Σ_r (e_r/d²) ∂ĝ_r)
//     + 8 P ∘ Σ_r ω (E/d) a_r a_rᵀ - 2 diag(Σ_r ω (E/d) a_r ∘ a_r)
//     + Σ_b ω (2E/d²) ∂lev ∂levᵀ,
// so the O(N k²) work runs in level-3 BLAS.
bool assemble_hessian(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                      const smoother& fit, n_array_view<double, 2, symmetric_structure> hessian) {
  const index_t k = lambda.size();
  const index_t num_blocks = problem.num_blocks;
  const index_t per_block = rows_per_block(problem);
  for (index_t j = 0; j < hessian.rows(); ++j)
    for (index_t i = j; i < hessian.rows(); ++i) hessian(i, j) = 0.0;
  if (k == 0) return true;

  scoped_allocator scratch;
  n_array<double, 1> w(k, &scratch);
  for (index_t j = 0; j < k; ++j) w[j] = fit.z[j] / lambda[j];
  n_array<double, 1> s(k, &scratch);
  std::fill(s.begin(), s.end(), 0.0);
  n_array<double, 2> g1(k, k, &scratch);  // lower triangle
  n_array<double, 2> g4(k, k, &scratch);
  std::fill_n(g1.data(), g1.num_elements(), 0.0);
  std::fill_n(g4.data(), g4.num_elements(), 0.0);

  // The sums run over chunks of blocks, so that the tables stay small.
  const index_t chunk = std::max<index_t>(8, (index_t{1} << 17) / (k * (3 * per_block + 3)));
  n_array<double, 2> a(k, chunk * per_block, &scratch);           // a_r
  n_array<double, 2> a_weighted(k, chunk * per_block, &scratch);  // ω (E/d) a_r
  n_array<double, 2> de(k, chunk * per_block, &scratch);          // sqrt(ω) ∂e_r
  n_array<double, 2> dlev(k, chunk, &scratch);                    // ∂lev
  n_array<double, 2> dlev_weighted(k, chunk, &scratch);           // sqrt(ω 2E)/|d| ∂lev
  n_array<double, 2> f(k, chunk, &scratch);                       // F

  for (index_t first = 0; first < num_blocks; first += chunk) {
    const index_t count = std::min(chunk, num_blocks - first);
    for (index_t c = 0; c < count; ++c) {
      const index_t b = first + c;
      double residual[2];
      const double energy = block_residuals(problem, fit, b, residual);
      const double d = 1.0 - fit.leverage[b];
      const double omega = 2.0 * block_weight(problem, b);
      const double root_omega = std::sqrt(omega);
      const double lev_weight = std::sqrt(omega * 2.0 * energy) / std::fabs(d);
      const double gram_weight = omega * energy / d;
      for (index_t j = 0; j < k; ++j) {
        double sum = 0.0;
        for (index_t t = 0; t < per_block; ++t) {
          const double v = fit.zt(j, block_row(problem, b, t)) / lambda[j];
          a(j, c + t * count) = v;
          sum += v * v;
        }
        dlev(j, c) = -2.0 * lambda[j] * sum;
        dlev_weighted(j, c) = dlev(j, c) * lev_weight;
        f(j, c) = 0.0;
      }
      for (index_t t = 0; t < per_block; ++t) {
        const index_t col = c + t * count;
        const double e = residual[t];
        for (index_t j = 0; j < k; ++j) {
          const double arj = a(j, col);
          const double dfitted = -2.0 * lambda[j] * arj * w[j];
          de(j, col) = root_omega * (-dfitted / d + e / d * dlev(j, c));
          a_weighted(j, col) = gram_weight * arj;
          f(j, c) += omega * e / (d * d) * dfitted;
          s[j] += omega * e / d * arj;
        }
      }
    }
    const index_t cols = count * per_block;
    blas::syrk(blas::lower, blas::no_transpose, k, cols, 1.0, de.data(), k, 1.0, g1.data(), k);
    blas::syr2k(blas::lower, blas::no_transpose, k, count, -1.0, f.data(), k, dlev.data(), k, 1.0,
                g1.data(), k);
    blas::syrk(blas::lower, blas::no_transpose, k, count, 1.0, dlev_weighted.data(), k, 1.0,
               g1.data(), k);
    blas::gemm(blas::no_transpose, blas::transpose, k, k, cols, 1.0, a_weighted.data(), k,
               a.data(), k, 1.0, g4.data(), k);
  }

  for (index_t j = 0; j < k; ++j) {
    for (index_t l = j; l < k; ++l) {
      const double p_lj = fit.l(l, j);
      double h = g1(l, j) - 4.0 * p_lj * (s[j] * w[l] + s[l] * w[j]) + 8.0 * p_lj * g4(l, j);
      if (l == j) h += 2.0 * s[j] * w[j] - 2.0 * g4(j, j);
      hessian(l, j) = h;
    }
  }
  return all_defined_lower(hessian, hessian.rows());
}

// L into P = M⁻¹ (lower triangle).
bool invert_factor(index_t p, smoother& fit) {
  return p == 0 || lapack::potri(blas::lower, p, fit.l.data(), p) == 0;
}

}  // namespace

bool leave_out_gradient(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                        n_array_view<double, 1> gradient) {
  check_shapes(problem);
  if (gradient.size() < lambda.size())
    panic("gradient shorter than the hyperparameters", __LINE__, __FILE__);
  scoped_allocator scratch;
  smoother fit(scratch, problem.r.cols(), problem.rows.rows(), problem.num_blocks);
  if (!fit_smoother(problem, lambda, fit)) return false;
  solve_transposed(problem, fit);
  return assemble_gradient(problem, lambda, fit, gradient);
}

bool leave_out_hessian(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                       n_array_view<double, 2, symmetric_structure> hessian) {
  check_shapes(problem);
  const index_t p = problem.r.cols();
  if (hessian.rows() < lambda.size())
    panic("Hessian smaller than the hyperparameters", __LINE__, __FILE__);
  scoped_allocator scratch;
  smoother fit(scratch, p, problem.rows.rows(), problem.num_blocks);
  if (!fit_smoother(problem, lambda, fit)) return false;
  solve_transposed(problem, fit);
  if (!invert_factor(p, fit)) return false;
  return assemble_hessian(problem, lambda, fit, hessian);
}

bool leave_out_gradient_and_hessian(const leave_out_problem& problem,
                                    n_array_view<const double, 1> lambda,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) {
  check_shapes(problem);
  const index_t p = problem.r.cols();
  if (gradient.size() < lambda.size())
    panic("gradient shorter than the hyperparameters", __LINE__, __FILE__);
  if (hessian.rows() < lambda.size())
    panic("Hessian smaller than the hyperparameters", __LINE__, __FILE__);
  scoped_allocator scratch;
  smoother fit(scratch, p, problem.rows.rows(), problem.num_blocks);
  if (!fit_smoother(problem, lambda, fit)) return false;
  solve_transposed(problem, fit);
  if (!assemble_gradient(problem, lambda, fit, gradient)) return false;
  if (!invert_factor(p, fit)) return false;
  return assemble_hessian(problem, lambda, fit, hessian);
}

}  // namespace norla::model::ridge_regression_detail
