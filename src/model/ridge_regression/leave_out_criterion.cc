#include "model/ridge_regression/leave_out_criterion.h"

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

// First derivatives of one block in λ_j, j < k, from the scaled quantities:
//   ∂lev/∂λ_j = -2 Σ_r Z[j, r]² / λ_j,   ∂ĝ_r/∂λ_j = -2 Z[j, r] z_j / λ_j,
//   ∂e_r/∂λ_j = -∂ĝ_r/∂λ_j / d + (e_r / d) ∂lev/∂λ_j,
// with e_r = (g_r - ĝ_r) / d the left-out residual and d = 1 - lev.
struct block_derivatives {
  block_derivatives(scoped_allocator& scratch, index_t k)
      : leverage(k, &scratch), fitted(k, 2, &scratch), residual(k, 2, &scratch) {}

  n_array<double, 1> leverage;  // ∂lev/∂λ_j
  n_array<double, 2> fitted;    // (j, t): ∂ĝ/∂λ_j of the block's row t
  n_array<double, 2> residual;  // (j, t): ∂e/∂λ_j of the block's row t
};

void differentiate_block(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                         const smoother& fit, index_t b, const double* residual,
                         block_derivatives& out) {
  const index_t k = lambda.size();
  const double d = 1.0 - fit.leverage[b];
  for (index_t j = 0; j < k; ++j) {
    double leverage = 0.0;
    for (index_t t = 0; t < rows_per_block(problem); ++t) {
      const double u = fit.zt(j, block_row(problem, b, t));
      leverage += u * u;
      out.fitted(j, t) = -2.0 * u * fit.z[j] / lambda[j];
    }
    out.leverage[j] = -2.0 * leverage / lambda[j];
    for (index_t t = 0; t < rows_per_block(problem); ++t)
      out.residual(j, t) = -out.fitted(j, t) / d + residual[t] / d * out.leverage[j];
  }
}

// Left-out residuals e_r of block b's rows.
void block_residuals(const leave_out_problem& problem, const smoother& fit, index_t b,
                     double* residual) {
  const double d = 1.0 - fit.leverage[b];
  for (index_t t = 0; t < rows_per_block(problem); ++t) {
    const index_t row = block_row(problem, b, t);
    residual[t] = (problem.target[row] - fit.fitted[row]) / d;
  }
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
    block_residuals(problem, fit, b, residual);
    double block = 0.0;
    for (index_t t = 0; t < rows_per_block(problem); ++t) block += residual[t] * residual[t];
    sum += block_weight(problem, b) * block;
  }
  value = sum;
  return is_defined(value);
}

bool leave_out_gradient(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                        n_array_view<double, 1> gradient) {
  check_shapes(problem);
  const index_t k = lambda.size();
  if (gradient.size() < k) panic("gradient shorter than the hyperparameters", __LINE__, __FILE__);
  scoped_allocator scratch;
  smoother fit(scratch, problem.r.cols(), problem.rows.rows(), problem.num_blocks);
  if (!fit_smoother(problem, lambda, fit)) return false;
  solve_transposed(problem, fit);
  block_derivatives derivative(scratch, k);
  for (double& g : gradient) g = 0.0;
  // ∂V/∂λ_j = Σ_b c_b Σ_r 2 e_r ∂e_r/∂λ_j.
  for (index_t b = 0; b < problem.num_blocks; ++b) {
    double residual[2];
    block_residuals(problem, fit, b, residual);
    differentiate_block(problem, lambda, fit, b, residual, derivative);
    const double weight = 2.0 * block_weight(problem, b);
    for (index_t j = 0; j < k; ++j)
      for (index_t t = 0; t < rows_per_block(problem); ++t)
        gradient[j] += weight * residual[t] * derivative.residual(j, t);
  }
  return all_defined(gradient);
}

bool leave_out_hessian(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                       n_array_view<double, 2, symmetric_structure> hessian) {
  check_shapes(problem);
  const index_t k = lambda.size();
  const index_t p = problem.r.cols();
  if (hessian.rows() < k) panic("Hessian smaller than the hyperparameters", __LINE__, __FILE__);
  scoped_allocator scratch;
  smoother fit(scratch, p, problem.rows.rows(), problem.num_blocks);
  if (!fit_smoother(problem, lambda, fit)) return false;
  solve_transposed(problem, fit);
  // L becomes P = M⁻¹ = D A⁻¹ D (lower triangle).
  if (p > 0 && lapack::potri(blas::lower, p, fit.l.data(), p) != 0) return false;
  const auto minv = [&](index_t l, index_t j) { return fit.l(l, j); };  // l >= j
  block_derivatives derivative(scratch, k);
  for (index_t j = 0; j < hessian.rows(); ++j)
    for (index_t i = j; i < hessian.rows(); ++i) hessian(i, j) = 0.0;

  // With a_r = A⁻¹G_r and ∂A⁻¹/∂λ_l = -2λ_l A⁻¹e_l e_lᵀA⁻¹:
  //   ∂²lev/∂λ_j∂λ_l = Σ_r 8 λ_jλ_l (A⁻¹)_jl a_rj a_rl - δ_jl 2 Σ_r a_rj²,
  //   ∂²ĝ_r/∂λ_j∂λ_l = 4 λ_jλ_l (A⁻¹)_jl (a_rj w_l + a_rl w_j) - δ_jl 2 a_rj w_j,
  //   ∂²e/∂λ_j∂λ_l = -∂²ĝ/d - (∂_jĝ ∂_l lev + ∂_lĝ ∂_j lev)/d² + (e/d) ∂²lev
  //                  + (2e/d²) ∂_j lev ∂_l lev,
  // and in the scaled quantities λ_jλ_l (A⁻¹)_jl a_rj a_rl = P_jl Z_jr Z_lr / (λ_jλ_l).
  for (index_t b = 0; b < problem.num_blocks; ++b) {
    double residual[2];
    block_residuals(problem, fit, b, residual);
    differentiate_block(problem, lambda, fit, b, residual, derivative);
    const double d = 1.0 - fit.leverage[b];
    const double weight = 2.0 * block_weight(problem, b);
    for (index_t j = 0; j < k; ++j) {
      for (index_t l = j; l < k; ++l) {
        const double scale = lambda[j] * lambda[l];
        const double p_lj = minv(l, j);
        double leverage2 = 0.0;
        for (index_t t = 0; t < rows_per_block(problem); ++t) {
          const index_t row = block_row(problem, b, t);
          const double zj = fit.zt(j, row);
          const double zl = fit.zt(l, row);
          leverage2 += 8.0 * zj * zl * p_lj / scale;
          if (l == j) leverage2 -= 2.0 * zj * zj / scale;
        }
        double sum = 0.0;
        for (index_t t = 0; t < rows_per_block(problem); ++t) {
          const index_t row = block_row(problem, b, t);
          const double zj = fit.zt(j, row);
          const double zl = fit.zt(l, row);
          double fitted2 = 4.0 * p_lj * (zj * fit.z[l] + zl * fit.z[j]) / scale;
          if (l == j) fitted2 -= 2.0 * zj * fit.z[j] / scale;
          const double e = residual[t];
          const double residual2 =
              -fitted2 / d -
              (derivative.fitted(j, t) * derivative.leverage[l] +
               derivative.fitted(l, t) * derivative.leverage[j]) /
                  (d * d) +
              e / d * leverage2 + 2.0 * e / (d * d) * derivative.leverage[j] * derivative.leverage[l];
          sum += derivative.residual(j, t) * derivative.residual(l, t) + e * residual2;
        }
        hessian(l, j) += weight * sum;
      }
    }
  }
  return all_defined_lower(hessian, hessian.rows());
}

}  // namespace norla::model::ridge_regression_detail
