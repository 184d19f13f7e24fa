// The trust-region subproblem min g.p + p.Hp / 2 subject to ||p|| <= D,
// solved by the method of More and Sorensen (1983).
#pragma once

#include "n_array/n_array.h"

namespace norla {

// Safeguarding data of one step search: norms of g and H and a bracket
// [lambda_lower, lambda_upper] on the optimal multiplier, with
// lambda_singular a lower bound on -(smallest eigenvalue of H).
struct subproblem_bounds {
  double gradient_norm = 0;    // ||g||
  double hessian_norm = 0;     // ||H||_1
  double lambda_lower = 0;
  double lambda_upper = 0;
  double lambda_singular = 0;
};

// Bounds for gradient g, radius D and Hessian H (lower triangle read).
subproblem_bounds compute_subproblem_bounds(n_array_view<const double, 1> g, double radius,
                                            n_array_view<const double, 2, symmetric_structure> h);

class subproblem_solver {
 public:
  virtual ~subproblem_solver() = default;

  // Writes a step p with ||p|| within 10% of D (or strictly inside with
  // lambda = 0) and returns the predicted change g.p + p.Hp / 2. lambda is a
  // warm start on entry and the multiplier of p on return, with H + lambda I
  // positive semidefinite. Throws optimizer_subproblem_error when the
  // multiplier cannot be found.
  virtual double solve(subproblem_bounds& bounds, n_array_view<const double, 1> g,
                       double& lambda, double radius,
                       n_array_view<const double, 2, symmetric_structure> h,
                       n_array_view<double, 1> step) const = 0;
  // As solve, after the radius of the same search shrank: the bracket is
  // re-derived for the new radius from the bounds already known.
  virtual double resolve(subproblem_bounds& bounds, n_array_view<const double, 1> g,
                         double& lambda, double radius,
                         n_array_view<const double, 2, symmetric_structure> h,
                         n_array_view<double, 1> step) const = 0;
};

class subproblem_solver_impl : public subproblem_solver {
 public:
  // Failed Cholesky factorizations allowed in one solve. Each one at least
  // halves the logarithmic width of the bracket, so a sound solve needs far
  // fewer; past this the solve gives up.
  static constexpr int max_failed_factorizations = 200;
  // Factorizations of any outcome allowed in one solve.
  static constexpr int max_factorizations = 1000;

  double solve(subproblem_bounds& bounds, n_array_view<const double, 1> g, double& lambda,
               double radius, n_array_view<const double, 2, symmetric_structure> h,
               n_array_view<double, 1> step) const override;
  double resolve(subproblem_bounds& bounds, n_array_view<const double, 1> g, double& lambda,
                 double radius, n_array_view<const double, 2, symmetric_structure> h,
                 n_array_view<double, 1> step) const override;
};

}  // namespace norla
