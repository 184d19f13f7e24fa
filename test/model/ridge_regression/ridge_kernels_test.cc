/*
 * Tests the kernels the ridge objectives are built from. These are a QR factorization of the
 * design with apply_q and transposed for using its Q, triangular_gram for the lower triangle of
 * BᵀB, penalized_cholesky, and compute_weights, which solves the penalized normal equations from R
 * and Xᵀy. The factor helper runs compute_qr and copy_r_factor to produce the R and Xᵀy these
 * kernels take, so most tests go design, factor, kernel, then compare with a dense reference from
 * ridge_test_support. Failure cases require a false return with the outputs left exactly as they
 * were.
 */
#include "model/ridge_regression/ridge_kernels.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_allocator.h"
#include "ridge_objective_checks.h"
#include "ridge_test_support.h"

namespace norla::model::ridge_regression_detail {
namespace {

using testing::make_hyperparameters;
using testing::make_problem;
using testing::view_of;

// p × p factor R and the length-p vector Xᵀy.
struct factored {
  n_array<double, 2> r;
  n_array<double, 1> xty;
};

// R of X = QR and Xᵀy, as the objectives keep them.
factored factor(const testing::problem_data& data) {
  const index_t n = data.design.rows();
  const index_t p = data.design.cols();
  factored f{n_array<double, 2>(p, p), n_array<double, 1>(p)};
  // R is zeroed first so entries below the diagonal read as zero whether or not copy_r_factor
  // writes them.
  std::fill_n(f.r.data(), p * p, 0.0);
  scoped_allocator scratch;
  const auto qr = compute_qr(scratch, data.design);
  EXPECT_TRUE(qr.has_value());
  copy_r_factor(*qr, f.r);
  for (index_t j = 0; j < p; ++j) {
    double s = 0.0;
    for (index_t i = 0; i < n; ++i) s += data.design(i, j) * data.target[i];
    f.xty[j] = s;
  }
  return f;
}

TEST(compute_qr, factor_reproduces_the_gram_matrix_and_the_design) {
  const auto data = make_problem(9, 4, true, 1);
  scoped_allocator scratch;
  const auto qr = compute_qr(scratch, data.design);
  ASSERT_TRUE(qr.has_value());
  for (index_t j = 0; j < 4; ++j)
    for (index_t l = 0; l < 4; ++l) {
      double rtr = 0.0, xtx = 0.0;
      // R is upper triangular, so (RᵀR)(j, l) only sums rows up to min(j, l); the tolerance grows
      // with the 9 rows summed in XᵀX.
      for (index_t i = 0; i <= std::min(j, l); ++i) rtr += qr->r(i, j) * qr->r(i, l);
      for (index_t i = 0; i < 9; ++i) xtx += data.design(i, j) * data.design(i, l);
      EXPECT_NEAR(rtr, xtx, 1e-12 * 9);
    }
  // Q [R_j; 0] = X_j for every column.
  for (index_t j = 0; j < 4; ++j) {
    std::vector<double> column(9, 0.0);
    for (index_t i = 0; i <= j; ++i) column[i] = qr->r(i, j);
    const auto x = apply_q(scratch, qr->q, view_of(column));
    ASSERT_TRUE(x.has_value());
    for (index_t i = 0; i < 9; ++i) EXPECT_NEAR((*x)[i], data.design(i, j), 1e-13);
  }
  // Applying Qᵀ to column 2 must give R's column 2 above the diagonal and zeros in rows 3 to 8.
  const auto back = apply_q(scratch, transposed(qr->q), data.design.col(2));
  ASSERT_TRUE(back.has_value());
  for (index_t i = 0; i < 9; ++i) EXPECT_NEAR((*back)[i], i <= 2 ? qr->r(i, 2) : 0.0, 1e-13);
}

// Only the fields set here are compared: transposed toggles trans between 0 and 1 and keeps the
// shape and leading dimension.
TEST(transposed, flips_only_the_transpose_code) {
  householder_q_view q;
  q.rows = 5;
  q.cols = 2;
  q.leading_dimension = 5;
  const householder_q_view t = transposed(q);
  EXPECT_EQ(t.trans, 1u);
  EXPECT_EQ(transposed(t).trans, 0u);
  EXPECT_EQ(t.rows, 5);
  EXPECT_EQ(t.cols, 2);
  EXPECT_EQ(t.leading_dimension, 5);
}

// The strictly lower part of B is never read and the strictly upper part of
// the result never written.
TEST(triangular_gram, lower_triangle_of_btb) {
  const index_t p = 5;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  n_array<double, 2> b(p, p), m(p, p);
  std::mt19937_64 random(3);
  std::normal_distribution<double> normal;
  for (index_t j = 0; j < p; ++j)
    for (index_t i = 0; i < p; ++i) b(i, j) = i <= j ? normal(random) : nan;
  std::fill_n(m.data(), p * p, -7.0);
  triangular_gram(b, m);
  for (index_t j = 0; j < p; ++j)
    for (index_t l = 0; l < p; ++l) {
      if (l < j) {
        EXPECT_EQ(m(l, j), -7.0);
        continue;
      }
      double s = 0.0;
      // Entry (l, j) with l ≥ j sums over rows i ≤ j, the rows where column j of upper-triangular
      // B can be nonzero.
      for (index_t i = 0; i <= j; ++i) s += b(i, l) * b(i, j);
      EXPECT_NEAR(m(l, j), s, 1e-13);
    }
}

TEST(penalized_cholesky, factors_the_scaled_penalized_gram_matrix) {
  const auto data = make_problem(11, 4, true, 2);
  const factored f = factor(data);
  const std::vector<double> lambda = make_hyperparameters(3, 1);
  n_array<double, 2> l(4, 4);
  ASSERT_TRUE(penalized_cholesky(view_of(lambda), f.r, l));
  // With k = 3 of p = 4, columns 0 to 2 are divided by their λ and gain +1 on the diagonal, while
  // column 3 is unscaled with no +1; the check covers only the lower triangle that L Lᵀ is
  // compared on.
  const auto scale = [&](index_t j) { return j < 3 ? lambda[j] : 1.0; };
  for (index_t j = 0; j < 4; ++j)
    for (index_t i = j; i < 4; ++i) {
      double llt = 0.0, expected = 0.0;
      for (index_t c = 0; c <= j; ++c) llt += l(i, c) * l(j, c);
      for (index_t r = 0; r < 11; ++r) expected += data.design(r, i) * data.design(r, j);
      expected = expected / scale(i) / scale(j) + (i == j && j < 3 ? 1.0 : 0.0);
      EXPECT_NEAR(llt, expected, 1e-12);
    }
}

struct weight_case {
  index_t n;
  index_t p;
  // k is the number of leading columns penalized, from 0 to p.
  index_t k;
  bool intercept;
};

class weight_cases : public ::testing::TestWithParam<weight_case> {};

// w solves (XᵀX + diag(λ_0², ..., λ_{k-1}², 0, ...)) w = Xᵀy.
TEST_P(weight_cases, weights_solve_the_penalized_normal_equations) {
  const weight_case c = GetParam();
  const auto data = make_problem(c.n, c.p, c.intercept, 20 + c.k);
  const factored f = factor(data);
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::vector<double> lambda = make_hyperparameters(c.k, seed);
    const std::vector<double> expected =
        testing::ridge_fit(data.design, data.target, lambda, testing::all_rows(c.n));
    std::vector<double> w(c.p, 0.0);
    ASSERT_TRUE(compute_weights(view_of(lambda), f.xty, {w.data(), c.p}, f.r));
    for (index_t j = 0; j < c.p; ++j) EXPECT_NEAR(w[j], expected[j], 1e-10 * (1 + std::fabs(expected[j])));
    // Only λ² enters.
    std::vector<double> negated = lambda;
    for (double& x : negated) x = -x;
    std::vector<double> w_negated(c.p);
    // Negating every λ must give bitwise equal weights, since only the squares enter.
    ASSERT_TRUE(compute_weights(view_of(negated), f.xty, {w_negated.data(), c.p}, f.r));
    EXPECT_EQ(w, w_negated);
  }
}

INSTANTIATE_TEST_SUITE_P(penalties, weight_cases,
                         ::testing::Values(weight_case{10, 1, 1, false},
                                           weight_case{10, 3, 0, false},
                                           weight_case{10, 3, 3, false},
                                           weight_case{12, 4, 3, true},
                                           weight_case{12, 4, 4, true},
                                           weight_case{20, 6, 2, false}));

TEST(compute_weights, single_column_closed_form) {
  const auto data = make_problem(6, 1, false, 5);
  const factored f = factor(data);
  double w = 0.0;
  ASSERT_TRUE(compute_weights(view_of({0.8}), f.xty, {&w, 1}, f.r));
  // For one column, R(0, 0)² = xᵀx, so w = xᵀy / (xᵀx + 0.8²) = xᵀy / (xᵀx + 0.64).
  EXPECT_NEAR(w, f.xty[0] / (f.r(0, 0) * f.r(0, 0) + 0.64), 1e-14);
}

TEST(compute_weights, penalized_zero_column_gets_zero_weight) {
  auto data = make_problem(8, 3, false, 6);
  // The zero column makes Xᵀy[1] = 0 while its penalty keeps the system solvable; the 9.0 prefill
  // shows the 0 was written.
  for (index_t i = 0; i < 8; ++i) data.design(i, 1) = 0.0;
  const factored f = factor(data);
  std::vector<double> w(3, 9.0);
  ASSERT_TRUE(compute_weights(view_of({0.5, 0.5, 0.5}), f.xty, {w.data(), 3}, f.r));
  EXPECT_EQ(w[1], 0.0);
}

TEST(compute_weights, large_penalties_shrink_the_weights_to_zero) {
  const auto data = make_problem(8, 3, false, 7);
  const factored f = factor(data);
  std::vector<double> w(3);
  // λ = 1e8 adds 1e16 to each diagonal entry, dwarfing XᵀX, so every weight falls below 1e-14.
  ASSERT_TRUE(compute_weights(view_of({1e8, 1e8, 1e8}), f.xty, {w.data(), 3}, f.r));
  for (double x : w) EXPECT_LT(std::fabs(x), 1e-14);
}

// Failures leave the weights as they were: a singular unpenalized system, an
// undefined penalty, a non-finite right-hand side.
TEST(compute_weights, failures_leave_the_weights_untouched) {
  auto singular = make_problem(8, 3, false, 8);
  for (index_t i = 0; i < 8; ++i) singular.design(i, 2) = 0.0;
  const factored s = factor(singular);
  const factored f = factor(make_problem(8, 3, false, 8));
  n_array<double, 1> nan_xty(f.xty);
  nan_xty[1] = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  struct failure {
    const factored* system;
    n_array_view<const double, 1> xty;
    std::vector<double> lambda;
  };
  // The cases, in order, are: column 2 zero and left unpenalized by k = 2, a zero λ, an infinite
  // λ, a NaN in Xᵀy, and four penalties for three columns.
  for (const failure& c : {failure{&s, s.xty, {1.0, 1.0}}, failure{&f, f.xty, {1.0, 0.0}},
                           failure{&f, f.xty, {inf}}, failure{&f, nan_xty, {1.0, 1.0, 1.0}},
                           failure{&f, f.xty, {1.0, 1.0, 1.0, 1.0}}}) {
    std::vector<double> w(3, 4.0);
    EXPECT_FALSE(compute_weights(view_of(c.lambda), c.xty, {w.data(), 3}, c.system->r));
    EXPECT_EQ(w, std::vector<double>(3, 4.0));
  }
}

}  // namespace
}  // namespace norla::model::ridge_regression_detail
