#include "optimization/subproblem_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/panic.h"
#include "common/scoped_allocator.h"
#include "optimization/optimizer_error.h"

namespace norla {
namespace {

constexpr double machine_epsilon = 2.220446049250313e-16;
// Relative tolerance on ||p|| = D (sigma_1 of More and Sorensen).
constexpr double boundary_tolerance = 0.1;
// sigma_1 (2 - sigma_1): a hard-case step is accepted when it loses at most
// this fraction of the best achievable decrease.
constexpr double hard_case_fraction = 0.19;
// Width below which the bracket on lambda has collapsed, relative to the
// larger of its upper end and ||H||_1 (the scale of rounding errors in the
// factorizations and Rayleigh quotients).
constexpr double collapsed_bracket = 64 * machine_epsilon;

double dot(const double* a, const double* b, index_t n) {
  double sum = 0;
  for (index_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

double norm(const double* a, index_t n) { return std::sqrt(dot(a, a, n)); }

// Moves lambda into the bracket, and off the region where H + lambda I is
// known to be indefinite.
double safeguard(const subproblem_bounds& bounds, double lambda) {
  lambda = std::min(bounds.lambda_upper, std::max(bounds.lambda_lower, lambda));
  if (lambda <= bounds.lambda_singular)
    lambda = std::max(std::sqrt(bounds.lambda_lower * bounds.lambda_upper),
                      0.001 * bounds.lambda_upper);
  return lambda;
}

double bracket_scale(const subproblem_bounds& bounds) {
  return collapsed_bracket * std::max(bounds.lambda_upper, bounds.hessian_norm);
}

bool bracket_collapsed(const subproblem_bounds& bounds) {
  return std::abs(bounds.lambda_upper - bounds.lambda_lower) <= bracket_scale(bounds);
}

bool bracket_empty(const subproblem_bounds& bounds) {
  return bounds.lambda_lower - bounds.lambda_upper > bracket_scale(bounds);
}

// g.p + p.Hp / 2, with Hp in hp.
double predicted_change(n_array_view<const double, 1> g,
                        n_array_view<const double, 2, symmetric_structure> h,
                        n_array_view<const double, 1> p, double* hp) {
  const index_t n = p.size();
  blas::symv(blas::lower, n, 1.0, h.data(), n, p.data(), 1, 0.0, hp, 1);
  const double linear = dot(g.data(), p.data(), n);
  return linear + 0.5 * dot(p.data(), hp, n);
}

// Fills the lower triangle of the n x n matrix l with H + lambda I.
void shift_hessian(n_array_view<const double, 2, symmetric_structure> h, double lambda,
                   double* l) {
  const index_t n = h.rows();
  for (index_t j = 0; j < n; ++j) {
    for (index_t i = j; i < n; ++i) l[i + j * n] = h.data()[i + j * n];
    l[j + j * n] += lambda;
  }
}

// The LINPACK look-ahead choice of e = (+-1, ...) that makes the solution v
// of L v = e large; v is written. Then L^T z = v makes z = (H + lambda I)^-1 e
// a step of inverse iteration towards the eigenvector of the smallest
// eigenvalue, an approximate null vector when H + lambda I is nearly singular.
void large_forward_solution(const double* l, index_t n, double* v, double* t) {
  std::fill(t, t + n, 0.0);
  for (index_t k = 0; k < n; ++k) {
    const double pivot = l[k + k * n];
    const double plus = (1.0 - t[k]) / pivot;
    const double minus = (-1.0 - t[k]) / pivot;
    double plus_score = std::abs(plus);
    double minus_score = std::abs(minus);
    for (index_t i = k + 1; i < n; ++i) {
      const double lik = l[i + k * n];
      const double lii = l[i + i * n];
      plus_score += std::abs(t[i] + lik * plus) / lii;
      minus_score += std::abs(t[i] + lik * minus) / lii;
    }
    v[k] = plus_score > minus_score ? plus : minus;
    for (index_t i = k + 1; i < n; ++i) t[i] += l[i + k * n] * v[k];
  }
}

// After the factorization of H + lambda I failed at column k, with row k of l
// holding the final partial factor: the vector z = (-u, 1, 0, ...) with
// u = B^-1 a (B the leading k x k block, a the leading part of row k) has
// z.(H + lambda I)z = delta, the failed pivot, so lambda - delta / ||z||^2 is
// -(Rayleigh quotient of H at z), a lower bound on -(smallest eigenvalue).
// Writes z (unnormalised) and returns that bound.
double singular_bound(n_array_view<const double, 2, symmetric_structure> h, double lambda,
                      double* l, index_t k, double* z) {
  const index_t n = h.rows();
  double row_squares = 0;
  for (index_t j = 0; j < k; ++j) row_squares += l[k + j * n] * l[k + j * n];
  const double delta = h.data()[k + k * n] + lambda - row_squares;
  if (k > 0) blas::trsv(blas::lower, blas::transpose, blas::non_unit, k, l, n, l + k, n);
  std::fill(z, z + n, 0.0);
  double u_squares = 0;
  for (index_t j = 0; j < k; ++j) {
    z[j] = -l[k + j * n];
    u_squares += z[j] * z[j];
  }
  z[k] = 1.0;
  return lambda - delta / (1.0 + u_squares);
}

}  // namespace

subproblem_bounds compute_subproblem_bounds(
    n_array_view<const double, 1> g, double radius,
    n_array_view<const double, 2, symmetric_structure> h) {
  const index_t n = h.rows();
  subproblem_bounds bounds;
  bounds.gradient_norm = norm(g.data(), g.size());
  bounds.hessian_norm = 0;
  bounds.lambda_singular = std::numeric_limits<double>::lowest();
  for (index_t i = 0; i < n; ++i) {
    double column = 0;
    for (index_t j = 0; j < n; ++j) column += std::abs(h(i, j));
    bounds.hessian_norm = std::max(bounds.hessian_norm, column);
    bounds.lambda_singular = std::max(bounds.lambda_singular, -h(i, i));
  }
  const double a = bounds.gradient_norm / radius;
  bounds.lambda_upper = bounds.hessian_norm + a;
  bounds.lambda_lower = std::max(a - bounds.hessian_norm, std::max(bounds.lambda_singular, 0.0));
  return bounds;
}

double subproblem_solver_impl::resolve(subproblem_bounds& bounds,
                                       n_array_view<const double, 1> g, double& lambda,
                                       double radius,
                                       n_array_view<const double, 2, symmetric_structure> h,
                                       n_array_view<double, 1> step) const {
  const double a = bounds.gradient_norm / radius;
  bounds.lambda_upper = bounds.hessian_norm + a;
  bounds.lambda_lower = std::max(a - bounds.hessian_norm, lambda);
  return solve(bounds, g, lambda, radius, h, step);
}

// Safeguarded Newton iteration on 1/||p(lambda)|| = 1/D, where
// (H + lambda I) p(lambda) = -g, after More and Sorensen (1983).
double subproblem_solver_impl::solve(subproblem_bounds& bounds,
                                     n_array_view<const double, 1> g, double& lambda,
                                     double radius,
                                     n_array_view<const double, 2, symmetric_structure> h,
                                     n_array_view<double, 1> step) const {
  const index_t n = step.size();
  if (n == 0) return 0.0;
  const double d = radius;
  scoped_allocator scratch;
  n_array<double, 2> factor(n, n, &scratch);
  n_array<double, 1> w(n, &scratch);           // L^-1 (-g)
  n_array<double, 1> z(n, &scratch);           // approximate null vector of H + lambda I
  n_array<double, 1> look_ahead(n, &scratch);  // running sums of the choice of e
  n_array<double, 1> lt_z(n, &scratch);        // L^T z
  n_array<double, 1> q(n, &scratch);           // L^-1 p
  n_array<double, 1> hp(n, &scratch);          // H p
  double* l = factor.data();
  double* p = step.data();

  int failures = 0;
  for (int factorizations = 0;; ++factorizations) {
    if (factorizations == max_factorizations) throw optimizer_subproblem_error();
    lambda = safeguard(bounds, lambda);
    shift_hessian(h, lambda, l);
    const int info = lapack::potrf(blas::lower, n, l, n);
    if (info < 0) panic("potrf rejected its arguments", __LINE__, __FILE__);

    if (info > 0) {
      // H + lambda I is not positive definite: lambda and the Rayleigh bound
      // both lie below -(smallest eigenvalue of H).
      const double bound = singular_bound(h, lambda, l, info - 1, z.data());
      if (!std::isfinite(bound)) throw optimizer_subproblem_error();
      bounds.lambda_singular = std::max({bound, lambda, bounds.lambda_singular});
      bounds.lambda_lower = std::max(bounds.lambda_singular, bounds.lambda_lower);
      if (bracket_empty(bounds)) throw optimizer_subproblem_error();
      if (bracket_collapsed(bounds)) {
        // Hard case with a negligible gradient: the optimal multiplier is
        // -(smallest eigenvalue), where H + lambda I is singular, and the
        // step runs to the boundary along the null vector z found above,
        // signed to go downhill.
        lambda = bounds.lambda_upper;
        const double scale = d / norm(z.data(), n);
        const double sign = dot(g.data(), z.data(), n) > 0 ? -1.0 : 1.0;
        for (index_t i = 0; i < n; ++i) p[i] = sign * scale * z[i];
        return predicted_change(g, h, step, hp.data());
      }
      if (++failures > max_failed_factorizations) throw optimizer_subproblem_error();
      continue;
    }

    // p = -(L L^T)^-1 g, keeping w = L^-1 (-g).
    for (index_t i = 0; i < n; ++i) w[i] = -g[i];
    blas::trsv(blas::lower, blas::no_transpose, blas::non_unit, n, l, n, w.data(), 1);
    const double w_squares = dot(w.data(), w.data(), n);
    std::copy(w.data(), w.data() + n, p);
    blas::trsv(blas::lower, blas::transpose, blas::non_unit, n, l, n, p, 1);
    const double p_norm = norm(p, n);

    if (p_norm < d) {
      bounds.lambda_upper = std::min(lambda, bounds.lambda_upper);
    } else {
      bounds.lambda_lower = std::max(lambda, bounds.lambda_lower);
    }
    const bool converged =
        boundary_tolerance * d >= std::abs(d - p_norm) || (lambda == 0 && p_norm < d);

    if (p_norm < d) {
      // Possible hard case: move to the boundary along an approximate null
      // vector z of H + lambda I, ||p + tau z|| = D with the smaller |tau|.
      large_forward_solution(l, n, z.data(), look_ahead.data());
      blas::trsv(blas::lower, blas::transpose, blas::non_unit, n, l, n, z.data(), 1);
      const double z_norm = norm(z.data(), n);
      for (index_t i = 0; i < n; ++i) z[i] /= z_norm;
      const double pz = dot(p, z.data(), n);
      const double gap = d * d - p_norm * p_norm;
      const double sigma = pz >= 0 ? 1.0 : -1.0;
      const double tau = gap / (sigma * std::sqrt(pz * pz + gap) + pz);
      // rho = ||L^T z||^2 = z.(H + lambda I)z.
      std::copy(z.data(), z.data() + n, lt_z.data());
      blas::trmv(blas::lower, blas::transpose, blas::non_unit, n, l, n, lt_z.data(), 1);
      const double rho = dot(lt_z.data(), lt_z.data(), n);
      const double achievable = w_squares + lambda * d * d;
      const double loss = tau * tau * rho;
      const bool hard = achievable > 0 ? loss <= hard_case_fraction * achievable : loss <= 0;
      if (hard && (!converged || lambda * gap >= loss)) {
        for (index_t i = 0; i < n; ++i) p[i] += tau * z[i];
        return predicted_change(g, h, step, hp.data());
      }
      bounds.lambda_singular = std::max(lambda - rho, bounds.lambda_singular);
      bounds.lambda_lower = std::max(bounds.lambda_singular, bounds.lambda_lower);
    }
    if (converged) return predicted_change(g, h, step, hp.data());

    // Newton step on 1/||p|| - 1/D, using ||p||' = -||q||^2 / ||p|| with
    // q = L^-1 p.
    double next;
    if (p_norm != 0) {
      std::copy(p, p + n, q.data());
      blas::trsv(blas::lower, blas::no_transpose, blas::non_unit, n, l, n, q.data(), 1);
      const double ratio = p_norm / norm(q.data(), n);
      next = safeguard(bounds, lambda + ratio * ratio * (p_norm - d) / d);
    } else {
      next = bounds.lambda_singular;
    }
    // The multiplier has stopped moving (relative test: optimal multipliers
    // far below 1 are common when H is singular).
    if (std::abs(next - lambda) <= machine_epsilon * std::max(std::abs(next), std::abs(lambda)))
      throw optimizer_subproblem_error();
    lambda = next;
  }
}

}  // namespace norla
