/*
 * Tests the trust-region subproblem solver and its multiplier bounds on min g.p + p.Hp / 2 with
 * ||p|| <= radius. Reference optima come from an independent Jacobi eigen-decomposition and a
 * bisection on the secular equation. Test matrices are built from chosen eigenvalues, with the
 * gradient given in the eigenbasis and rotated by a seeded Householder reflection, so hard and
 * near-hard cases are placed exactly. Each table case is solved, checked against More-Sorensen
 * properties, then re-solved with a quarter of the radius from the first solve's bounds and
 * multiplier. Fixed tests cover bounds on a hand-computed matrix, reads of the lower triangle
 * only, and two inputs that must throw optimizer_subproblem_error.
 */
#include "optimization/subproblem_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optimization/optimizer_error.h"

namespace norla {
namespace {

using matrix = std::vector<double>;  // n x n, column-major, full

struct eigen_decomposition {
  std::vector<double> values;
  matrix vectors;  // columns
};

// Cyclic Jacobi rotations: an eigen-decomposition independent of the kit.
eigen_decomposition jacobi_eigen(matrix a, index_t n) {
  // Accumulates the rotations starting from the identity, so its columns end as the eigenvectors
  // matching the final diagonal.
  matrix v(n * n, 0.0);
  for (index_t i = 0; i < n; ++i) v[i + i * n] = 1;
  // At most 100 sweeps, stopping early once the squared off-diagonal mass falls below 1e-30.
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (index_t j = 0; j < n; ++j)
      for (index_t i = 0; i < n; ++i)
        if (i != j) off += a[i + j * n] * a[i + j * n];
    if (off < 1e-30) break;
    for (index_t p = 0; p < n; ++p) {
      for (index_t q = p + 1; q < n; ++q) {
        const double apq = a[p + q * n];
        // A zero entry needs no rotation, and skipping it avoids dividing by zero in theta.
        if (apq == 0) continue;
        const double theta = (a[q + q * n] - a[p + p * n]) / (2 * apq);
        // Smaller root of t^2 + 2 theta t - 1 = 0, the tangent of the angle that zeroes a_pq,
        // keeping the angle within pi/4. For theta = 0, t = 1 and c = s = 1/sqrt(2).
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1);
        const double s = t * c;
        // a is stored full, so both the column and the row update are needed before a_pq becomes
        // zero.
        for (index_t k = 0; k < n; ++k) {  // A := A J
          const double akp = a[k + p * n];
          const double akq = a[k + q * n];
          a[k + p * n] = c * akp - s * akq;
          a[k + q * n] = s * akp + c * akq;
        }
        for (index_t k = 0; k < n; ++k) {  // A := J^T A
          const double apk = a[p + k * n];
          const double aqk = a[q + k * n];
          a[p + k * n] = c * apk - s * aqk;
          a[q + k * n] = s * apk + c * aqk;
        }
        for (index_t k = 0; k < n; ++k) {
          const double vkp = v[k + p * n];
          const double vkq = v[k + q * n];
          v[k + p * n] = c * vkp - s * vkq;
          v[k + q * n] = s * vkp + c * vkq;
        }
      }
    }
  }
  eigen_decomposition result{std::vector<double>(n), v};
  // The eigenvalues are the diagonal, unsorted, in the same order as the columns of v.
  for (index_t i = 0; i < n; ++i) result.values[i] = a[i + i * n];
  return result;
}

double smallest_eigenvalue(const matrix& a, index_t n) {
  const auto e = jacobi_eigen(a, n);
  return *std::min_element(e.values.begin(), e.values.end());
}

// min g.p + p.Hp / 2 over ||p|| <= D, through the eigenbasis of H and a
// bisection on the secular equation ||(H + lambda I)^-1 g|| = D.
double exact_minimum(const std::vector<double>& g, const matrix& h, double d) {
  const index_t n = static_cast<index_t>(g.size());
  const auto e = jacobi_eigen(h, n);
  std::vector<double> gh(n, 0.0);  // Q^T g
  for (index_t i = 0; i < n; ++i)
    for (index_t k = 0; k < n; ++k) gh[i] += e.vectors[k + i * n] * g[k];
  double g_norm = 0, h_max = 0;
  for (double x : g) g_norm += x * x;
  g_norm = std::sqrt(g_norm);
  for (double x : e.values) h_max = std::max(h_max, std::abs(x));
  const double lowest = *std::min_element(e.values.begin(), e.values.end());
  // Both thresholds scale with the data: a shifted eigenvalue at or below tiny_eigenvalue counts
  // as singular, and a gradient component at or below tiny_gradient counts as zero.
  const double tiny_eigenvalue = 1e-10 * (1 + h_max);
  const double tiny_gradient = 1e-12 * (1 + g_norm);

  // ||p(lambda)||^2 and psi(p(lambda)) over the components that count.
  auto squared_norm = [&](double lambda, bool skip_null) {
    double s = 0;
    for (index_t i = 0; i < n; ++i) {
      // skip_null drops components on a singular shifted eigenvalue, where the division would blow
      // up; it is used only at lambda = low in the hard case.
      if (skip_null && e.values[i] + lambda <= tiny_eigenvalue) continue;
      s += gh[i] * gh[i] / std::pow(e.values[i] + lambda, 2);
    }
    return s;
  };
  auto psi = [&](double lambda, bool skip_null) {
    double s = 0;
    for (index_t i = 0; i < n; ++i) {
      if (skip_null && e.values[i] + lambda <= tiny_eigenvalue) continue;
      const double c = -gh[i] / (e.values[i] + lambda);
      // Model value along eigenvector i, with c the step component there.
      s += gh[i] * c + 0.5 * e.values[i] * c * c;
    }
    return s;
  };

  // Interior solution: H is positive definite and its Newton step fits, so lambda = 0.
  if (lowest > tiny_eigenvalue && squared_norm(0, false) <= d * d) return psi(0, false);
  const double low = std::max(0.0, -lowest);
  bool gradient_misses_null_space = true;
  for (index_t i = 0; i < n; ++i)
    if (e.values[i] + low <= tiny_eigenvalue && std::abs(gh[i]) > tiny_gradient)
      gradient_misses_null_space = false;
  if (gradient_misses_null_space && squared_norm(low, true) <= d * d) {
    // Hard case: the rest of the radius goes along the null space of H + low I.
    return psi(low, true) + 0.5 * (-low) * (d * d - squared_norm(low, true));
  }
  // With this upper end, every shifted eigenvalue exceeds g_norm / d, so ||p(hi)|| < d and the
  // root is bracketed.
  double lo = low, hi = low + g_norm / d + h_max + 1;
  // lo always keeps ||p|| > d and hi keeps ||p|| <= d; 300 halvings shrink the bracket below
  // double resolution.
  for (int it = 0; it < 300; ++it) {
    const double mid = 0.5 * (lo + hi);
    if (squared_norm(mid, false) > d * d) lo = mid; else hi = mid;
  }
  // Evaluating at hi keeps the reference step inside the radius.
  return psi(hi, false);
}

// Q diag(values) Q^T with Q a seeded Householder reflection; the gradient is
// given in the eigenbasis and rotated the same way.
struct rotated_problem {
  matrix h;
  std::vector<double> g;
};

rotated_problem rotate(const std::vector<double>& values, const std::vector<double>& g_eigen,
                       unsigned seed) {
  const index_t n = static_cast<index_t>(values.size());
  // A fixed seed gives each case the same matrix on every run.
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  std::vector<double> v(n);
  double vv = 0;
  for (auto& x : v) {
    x = normal(engine);
    vv += x * x;
  }
  matrix q(n * n);
  for (index_t j = 0; j < n; ++j)
    for (index_t i = 0; i < n; ++i) q[i + j * n] = (i == j ? 1.0 : 0.0) - 2 * v[i] * v[j] / vv;
  rotated_problem r{matrix(n * n, 0.0), std::vector<double>(n, 0.0)};
  for (index_t j = 0; j < n; ++j)
    for (index_t i = 0; i < n; ++i)
      for (index_t k = 0; k < n; ++k) r.h[i + j * n] += q[i + k * n] * values[k] * q[j + k * n];
  for (index_t i = 0; i < n; ++i)
    for (index_t k = 0; k < n; ++k) r.g[i] += q[i + k * n] * g_eigen[k];
  return r;
}

// Same output shape without rotation: the eigenbasis is the identity and g is used as given.
rotated_problem diagonal(const std::vector<double>& values, const std::vector<double>& g) {
  const index_t n = static_cast<index_t>(values.size());
  rotated_problem r{matrix(n * n, 0.0), g};
  for (index_t i = 0; i < n; ++i) r.h[i + i * n] = values[i];
  return r;
}

struct subproblem_case {
  std::string name;
  rotated_problem problem;
  double radius;
  bool interior;  // the exact solution lies strictly inside with lambda = 0
};

std::vector<subproblem_case> subproblem_cases() {
  std::mt19937 engine(7);
  std::uniform_real_distribution<double> uniform(-3, 3);
  std::vector<double> random_values(8), random_gradient(8);
  for (auto& x : random_values) x = uniform(engine);
  for (auto& x : random_gradient) x = uniform(engine);
  // Worked numbers: for values {1, 2, 5} and gradient {0.1, 0.2, 0.3} the Newton step has norm
  // sqrt(0.01 + 0.01 + 0.0036), about 0.154. It lies inside radius 10, but radius 0.05 forces a
  // boundary step. The zero-gradient rows can only descend along negative curvature.
  return {
      {"convex_interior", rotate({1, 2, 5}, {0.1, 0.2, 0.3}, 1), 10, true},
      {"convex_boundary", rotate({1, 2, 5}, {0.1, 0.2, 0.3}, 1), 0.05, false},
      {"indefinite", rotate({-2, 1, 3}, {1, 1, 1}, 2), 1, false},
      {"indefinite_large_radius", rotate({-2, 1, 3}, {0.5, 1, 1}, 3), 50, false},
      {"negative_definite", rotate({-4, -1, -0.5}, {1, 0.3, -0.2}, 4), 2, false},
      {"hard_case_diagonal", diagonal({-1, 2, 3}, {0, 1, 1}), 2, false},
      {"hard_case_rotated", rotate({-1, 2, 3}, {0, 1, 1}, 5), 2, false},
      {"near_hard_case", rotate({-1, 2, 3}, {1e-6, 1, 1}, 5), 2, false},
      {"singular_psd_gradient_in_range", rotate({0, 1, 2}, {0, 1, 1}, 6), 10, false},
      {"zero_gradient_one_variable", diagonal({-1}, {0}), 0.5, false},
      {"zero_gradient_diag_m3_m7", diagonal({-3, -7}, {0, 0}), 1, false},
      {"zero_gradient_diag_2_m2", diagonal({2, -2}, {0, 0}), 1, false},
      {"zero_gradient_diag_7_m3", diagonal({7, -3}, {0, 0}), 1, false},
      {"zero_gradient_diag_1_m5", diagonal({1, -5}, {0, 0}), 1, false},
      {"zero_gradient_diag_03_m03", diagonal({0.3, -0.3}, {0, 0}), 1, false},
      {"tiny_gradient_diag_m1_m1", diagonal({-1, -1}, {1e-20, 0}), 1, false},
      {"zero_gradient_rotated", rotate({-1, 0.5, 2}, {0, 0, 0}, 8), 1, false},
      {"random_indefinite_8", rotate(random_values, random_gradient, 9), 1.5, false},
  };
}

// The textbook properties of an approximate More-Sorensen solution with
// sigma = 0.1: ||p|| <= 1.1 D, H + lambda I positive semidefinite with
// lambda >= 0, and a predicted change within (1 - sigma)^2 of the optimum.
void expect_sound_step(const subproblem_case& c, double radius, const std::vector<double>& p,
                       double lambda, double predicted) {
  const auto& g = c.problem.g;
  const auto& h = c.problem.h;
  const index_t n = static_cast<index_t>(g.size());
  double p_norm = 0, gp = 0, php = 0, h_norm = 0;
  std::vector<double> hp(n, 0.0);
  // h_norm is the largest entry magnitude, used only to scale the eigenvalue tolerance.
  for (index_t i = 0; i < n; ++i)
    for (index_t j = 0; j < n; ++j) {
      hp[i] += h[i + j * n] * p[j];
      h_norm = std::max(h_norm, std::abs(h[i + j * n]));
    }
  for (index_t i = 0; i < n; ++i) {
    p_norm += p[i] * p[i];
    gp += g[i] * p[i];
    php += p[i] * hp[i];
  }
  p_norm = std::sqrt(p_norm);

  EXPECT_LE(p_norm, 1.1 * radius * (1 + 1e-12));
  EXPECT_GE(lambda, 0.0);
  matrix shifted = h;
  for (index_t i = 0; i < n; ++i) shifted[i + i * n] += lambda;
  // Positive semidefiniteness is checked up to a tolerance that grows with the entries of H.
  EXPECT_GE(smallest_eigenvalue(shifted, n), -1e-8 * (1 + h_norm));
  // The returned change must equal the model actually evaluated at the returned p.
  EXPECT_NEAR(predicted, gp + 0.5 * php, 1e-12 * (1 + std::abs(predicted)));

  const double best = exact_minimum(g, h, radius);
  // p may be up to 10% longer than the radius and so beat best, but never the optimum over a ball
  // of its own length.
  const double best_at_norm = exact_minimum(g, h, std::max(radius, p_norm));
  const double tolerance = 1e-10 * (1 + std::abs(best));
  // 0.81 is (1 - sigma)^2 with sigma = 0.1; best is at most zero, so this demands at least 81% of
  // the optimal decrease.
  EXPECT_LE(predicted, 0.81 * best + tolerance) << "optimum " << best;
  EXPECT_GE(predicted, best_at_norm - tolerance) << "optimum " << best_at_norm;
}

// Lets gtest print a case by its name in failure messages instead of dumping the struct bytes.
void PrintTo(const subproblem_case& c, std::ostream* os) { *os << c.name; }

class subproblem_solver_cases : public ::testing::TestWithParam<subproblem_case> {};

TEST_P(subproblem_solver_cases, StepHasTheTextbookProperties) {
  const subproblem_case& c = GetParam();
  const index_t n = static_cast<index_t>(c.problem.g.size());
  subproblem_solver_impl solver;
  n_array_view<const double, 1> g(c.problem.g.data(), n);
  n_array_view<const double, 2, symmetric_structure> h(c.problem.h.data(), n, n);
  std::vector<double> p(n);
  subproblem_bounds bounds = compute_subproblem_bounds(g, c.radius, h);
  // lambda is both input and output: solve starts from 0 here and writes the multiplier it settles
  // on.
  double lambda = 0;
  const double predicted =
      solver.solve(bounds, g, lambda, c.radius, h, n_array_view<double, 1>(p.data(), n));
  expect_sound_step(c, c.radius, p, lambda, predicted);

  if (c.interior) {
    EXPECT_EQ(lambda, 0.0);
    // H p = -g, and the change is -g^T H^-1 g / 2 = g.p / 2.
    for (index_t i = 0; i < n; ++i) {
      double hp = 0;
      for (index_t j = 0; j < n; ++j) hp += c.problem.h[i + j * n] * p[j];
      EXPECT_NEAR(hp, -c.problem.g[i], 1e-12);
    }
    double gp = 0;
    for (index_t i = 0; i < n; ++i) gp += c.problem.g[i] * p[i];
    EXPECT_NEAR(predicted, 0.5 * gp, 1e-14);
  }

  // After a rejected step the search re-solves with a quarter of the radius,
  // warm-started from the bounds and multiplier just found.
  const double shrunk = 0.25 * c.radius;
  // bounds and lambda are passed on as left by solve, and p is overwritten.
  const double predicted_again =
      solver.resolve(bounds, g, lambda, shrunk, h, n_array_view<double, 1>(p.data(), n));
  SCOPED_TRACE("resolve");
  expect_sound_step(c, shrunk, p, lambda, predicted_again);
}

// Each instantiated test takes its case's name as suffix, so names must stay unique and
// identifier-safe.
INSTANTIATE_TEST_SUITE_P(Table, subproblem_solver_cases, ::testing::ValuesIn(subproblem_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SubproblemBoundsTest, BracketTheMultiplier) {
  // H = [[1, -2], [-2, -3]]: ||H||_1 = 5, -min H_ii = 3; ||g|| = 5.
  const std::vector<double> h = {1, -2, -2, -3};
  const std::vector<double> g = {3, 4};
  const auto bounds = compute_subproblem_bounds(n_array_view<const double, 1>(g.data(), 2), 2.0,
                                                {h.data(), 2, 2});
  EXPECT_DOUBLE_EQ(bounds.gradient_norm, 5);
  EXPECT_DOUBLE_EQ(bounds.hessian_norm, 5);
  EXPECT_DOUBLE_EQ(bounds.lambda_singular, 3);
  // 7.5 matches gradient_norm / radius + hessian_norm = 5 / 2 + 5; the lower bound here equals
  // lambda_singular.
  EXPECT_DOUBLE_EQ(bounds.lambda_upper, 7.5);
  EXPECT_DOUBLE_EQ(bounds.lambda_lower, 3);
}

TEST(SubproblemSolverTest, BoundsReadOnlyTheLowerTriangle) {
  // The upper triangle holds garbage that must not be read.
  const std::vector<double> h = {2, 1, 1e300, 3};
  const std::vector<double> g = {1, 1};
  n_array_view<const double, 1> gv(g.data(), 2);
  n_array_view<const double, 2, symmetric_structure> hv(h.data(), 2, 2);
  auto bounds = compute_subproblem_bounds(gv, 10.0, hv);
  EXPECT_DOUBLE_EQ(bounds.hessian_norm, 4);
  std::vector<double> p(2);
  double lambda = 0;
  const double predicted =
      subproblem_solver_impl().solve(bounds, gv, lambda, 10.0, hv, {p.data(), 2});
  // Interior Newton step of [[2, 1], [1, 3]]: p = -(2, 1) / 5.
  EXPECT_EQ(lambda, 0);
  EXPECT_NEAR(p[0], -0.4, 1e-15);
  EXPECT_NEAR(p[1], -0.2, 1e-15);
  // Interior step, so the change is g.p / 2 = (-0.4 - 0.2) / 2.
  EXPECT_NEAR(predicted, -0.3, 1e-15);
}

TEST(SubproblemSolverTest, NegativeDefiniteStepReachesTheBoundary) {
  const std::vector<double> h = {-2, 0.5, 0.5, -1};
  const std::vector<double> g = {0.1, -0.2};
  n_array_view<const double, 1> gv(g.data(), 2);
  n_array_view<const double, 2, symmetric_structure> hv(h.data(), 2, 2);
  auto bounds = compute_subproblem_bounds(gv, 1.0, hv);
  std::vector<double> p(2);
  double lambda = 0;
  subproblem_solver_impl().solve(bounds, gv, lambda, 1.0, hv, {p.data(), 2});
  // Only within 10% of the radius is required, matching the 1.1 D allowance above.
  EXPECT_LE(std::abs(1.0 - std::hypot(p[0], p[1])), 0.1);
  EXPECT_GT(lambda, -smallest_eigenvalue(h, 2));
}

TEST(SubproblemSolverTest, NonFiniteHessianIsASubproblemError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN sits only off the diagonal, so the diagonal still looks well behaved.
  const std::vector<double> h = {1, nan, nan, 1};
  const std::vector<double> g = {1, 1};
  n_array_view<const double, 1> gv(g.data(), 2);
  n_array_view<const double, 2, symmetric_structure> hv(h.data(), 2, 2);
  auto bounds = compute_subproblem_bounds(gv, 1.0, hv);
  std::vector<double> p(2);
  double lambda = 0;
  EXPECT_THROW(subproblem_solver_impl().solve(bounds, gv, lambda, 1.0, hv, {p.data(), 2}),
               optimizer_subproblem_error);
}

TEST(SubproblemSolverTest, EmptyBracketIsASubproblemError) {
  // Bounds claiming H + lambda I is definite from 0.8 on, while the Rayleigh
  // quotient at e_0 shows it indefinite up to 1: no multiplier can be found.
  const std::vector<double> h = {-1, 0.5, 0.5, -1};
  const std::vector<double> g = {1e-3, 0};
  n_array_view<const double, 1> gv(g.data(), 2);
  n_array_view<const double, 2, symmetric_structure> hv(h.data(), 2, 2);
  subproblem_bounds bounds;
  bounds.gradient_norm = 1e-3;
  bounds.hessian_norm = 1.5;
  bounds.lambda_lower = 0;
  bounds.lambda_upper = 0.8;
  bounds.lambda_singular = 0;
  std::vector<double> p(2);
  double lambda = 0;
  EXPECT_THROW(subproblem_solver_impl().solve(bounds, gv, lambda, 1.0, hv, {p.data(), 2}),
               optimizer_subproblem_error);
}

}  // namespace
}  // namespace norla
