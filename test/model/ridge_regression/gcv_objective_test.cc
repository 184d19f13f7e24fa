#include "model/ridge_regression/gcv_objective.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/lapack.h"
#include "ridge_objective_checks.h"
#include "ridge_test_support.h"

namespace norla::model::ridge_regression_detail {
namespace {

using testing::make_hyperparameters;
using testing::make_problem;
using testing::view_of;

double residual_sum_of_squares(n_array_view<const double, 2> x, n_array_view<const double, 1> y,
                               const std::vector<double>& lambda) {
  const std::vector<double> w = testing::ridge_fit(x, y, lambda, testing::all_rows(x.rows()));
  double rss = 0.0;
  for (index_t i = 0; i < x.rows(); ++i) {
    double r = y[i];
    for (index_t j = 0; j < x.cols(); ++j) r -= x(i, j) * w[j];
    rss += r * r;
  }
  return rss;
}

struct shape {
  index_t n;
  index_t p;
  bool intercept;
};

void PrintTo(const shape& s, std::ostream* os) {
  *os << "n" << s.n << "_p" << s.p << (s.intercept ? "_intercept" : "");
}

class gcv_shapes : public ::testing::TestWithParam<shape> {};

// With one penalty on every column the rotated hat matrix is diagonal in the
// singular basis and spread evenly over the bins: every bin has leverage
// tr(H)/n, so V = n² RSS / (n - tr H)².
TEST_P(gcv_shapes, shared_penalty_value_equals_closed_form) {
  const shape s = GetParam();
  const auto data = make_problem(s.n, s.p, s.intercept, 40 + s.n);
  gcv_objective objective(data.target, data.design);
  for (double penalty : {0.05, 0.8, 3.0}) {
    const std::vector<double> lambda(s.p, penalty);
    const testing::dense h = testing::hat_matrix(data.design, lambda);
    double trace = 0.0;
    for (index_t i = 0; i < s.n; ++i) trace += h(i, i);
    const double rss = residual_sum_of_squares(data.design, data.target, lambda);
    const double n = static_cast<double>(s.n);
    const double expected = n * n * rss / ((n - trace) * (n - trace));
    double value = -1.0;
    ASSERT_TRUE(objective.compute_value(view_of(lambda), value));
    EXPECT_NEAR(value, expected, 1e-9 * expected) << "λ = " << penalty;
  }
}

TEST_P(gcv_shapes, derivatives_match_finite_differences) {
  const shape s = GetParam();
  const auto data = make_problem(s.n, s.p, s.intercept, 50 + s.n);
  gcv_objective objective(data.target, data.design);
  for (index_t k : {index_t{1}, s.p - 1, s.p}) {
    // With n = p and one penalized column, I - H has rank one and every bin's
    // residual and 1 - lev scale alike: the criterion is flat in λ and
    // differences would measure only rounding.
    if (k < 1 || (s.n == s.p && k == 1 && s.p > 1)) continue;
    SCOPED_TRACE(k);
    testing::expect_derivatives_match_differences(objective, make_hyperparameters(k, 7 + k));
  }
}

// Dividing a bin's residual by 1 - lev_b, with 0 <= lev_b < 1, only enlarges
// it, so the criterion is at least the residual sum of squares.
TEST_P(gcv_shapes, value_is_at_least_the_residual_sum_of_squares) {
  const shape s = GetParam();
  const auto data = make_problem(s.n, s.p, s.intercept, 60 + s.n);
  gcv_objective objective(data.target, data.design);
  for (index_t k = 1; k <= s.p; ++k) {
    const std::vector<double> lambda = make_hyperparameters(k, 3 + k);
    double value = 0.0;
    ASSERT_TRUE(objective.compute_value(view_of(lambda), value));
    EXPECT_GE(value, residual_sum_of_squares(data.design, data.target, lambda) * (1 - 1e-12));
  }
}

TEST_P(gcv_shapes, weights_equal_penalized_least_squares) {
  const shape s = GetParam();
  const auto data = make_problem(s.n, s.p, s.intercept, 70 + s.n);
  gcv_objective objective(data.target, data.design);
  const std::vector<double> lambda = make_hyperparameters(s.intercept ? s.p - 1 : s.p, 2);
  const std::vector<double> expected =
      testing::ridge_fit(data.design, data.target, lambda, testing::all_rows(s.n));
  std::vector<double> w(s.p);
  ASSERT_TRUE(objective.compute_weights(view_of(lambda), {w.data(), s.p}));
  for (index_t j = 0; j < s.p; ++j) EXPECT_NEAR(w[j], expected[j], 1e-10);
}

// n = 1: one bin; n = 2: two unmirrored bins; n = 3: bins of weight 1 and 2;
// n = p: no residual space.
INSTANTIATE_TEST_SUITE_P(designs, gcv_shapes,
                         ::testing::Values(shape{1, 1, false}, shape{2, 1, false},
                                           shape{3, 2, false}, shape{4, 4, false},
                                           shape{12, 3, false}, shape{15, 4, true},
                                           shape{16, 5, true}, shape{31, 6, true}));

// A very large penalty leaves nothing fitted and no leverage: the criterion is
// the sum over the whole spectrum of the rotated targets' squares, ||y'||².
TEST(gcv_objective, rotation_preserves_the_targets_norm) {
  for (index_t n : {5, 6}) {
    const auto data = make_problem(n, 2, false, 9);
    gcv_objective objective(data.target, data.design);
    double value = 0.0;
    ASSERT_TRUE(objective.compute_value(view_of({1e9, 1e9}), value));
    double norm = 0.0;
    for (double y : data.target) norm += y * y;
    EXPECT_NEAR(value, norm, 1e-12 * norm);
  }
}

// Beyond the scratch arena: with one shared penalty, V = n² RSS / (n - tr H)²
// with tr H = tr((XᵀX + λ²I)⁻¹XᵀX) formed from the p x p Gram matrix.
TEST(gcv_objective, large_sample_beyond_the_scratch_arena) {
  const index_t n = 40001;
  const index_t p = 7;
  const auto data = make_problem(n, p, true, 78);
  gcv_objective objective(data.target, data.design);
  const std::vector<double> lambda(p, 3.0);
  const testing::dense s = testing::solve(testing::penalized_gram(data.design, lambda),
                                          testing::penalized_gram(data.design, {}));
  double trace = 0.0;
  for (index_t j = 0; j < p; ++j) trace += s(j, j);
  const double rss = residual_sum_of_squares(data.design, data.target, lambda);
  const double expected = double(n) * double(n) * rss / ((n - trace) * (n - trace));
  double value = 0.0;
  ASSERT_TRUE(objective.compute_value(view_of(lambda), value));
  EXPECT_NEAR(value, expected, 1e-9 * expected);
  testing::expect_derivatives_match_differences(objective, {0.6, 1.4, 2.0});
}

TEST(gcv_objective, without_columns_the_value_is_the_targets_norm) {
  const auto data = make_problem(7, 0, false, 10);
  gcv_objective objective(data.target, data.design);
  double value = 0.0;
  ASSERT_TRUE(objective.compute_value(view_of({}), value));
  double norm = 0.0;
  for (double y : data.target) norm += y * y;
  EXPECT_NEAR(value, norm, 1e-12 * norm);
}

TEST(gcv_objective, derivative_outputs_beyond_k_are_zero) {
  const auto data = make_problem(13, 3, true, 8);
  gcv_objective objective(data.target, data.design);
  const std::vector<double> lambda = {0.7};
  std::vector<double> gradient(3, 7.0);
  ASSERT_TRUE(objective.compute_gradient(view_of(lambda), {gradient.data(), 3}));
  EXPECT_NE(gradient[0], 0.0);
  EXPECT_EQ(gradient[1], 0.0);
  EXPECT_EQ(gradient[2], 0.0);
  n_array<double, 2, symmetric_structure> hessian(3, 3);
  std::fill_n(hessian.data(), 9, 7.0);
  ASSERT_TRUE(objective.compute_hessian(view_of(lambda), hessian));
  EXPECT_NE(hessian(0, 0), 0.0);
  for (index_t j = 0; j < 3; ++j)
    for (index_t i = std::max<index_t>(j, 1); i < 3; ++i) EXPECT_EQ(hessian(i, j), 0.0);
}

TEST(gcv_objective, undefined_hyperparameters_are_rejected) {
  const auto data = make_problem(10, 2, false, 4);
  gcv_objective objective(data.target, data.design);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const std::vector<double>& lambda :
       {std::vector<double>{0.0, 1.0}, {1.0, nan}, {std::numeric_limits<double>::infinity()},
        std::vector<double>{1.0, 1.0, 1.0}}) {
    testing::expect_undefined(objective, lambda);
    std::vector<double> w(2);
    EXPECT_FALSE(objective.compute_weights(view_of(lambda), {w.data(), 2}));
  }
}

// A NaN or infinite target spreads over every bin: value, gradient and
// Hessian are all undefined.
TEST(gcv_objective, non_finite_results_are_undefined) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    auto data = make_problem(9, 3, true, 5);
    data.target[2] = bad;
    gcv_objective objective(data.target, data.design);
    testing::expect_undefined(objective, {0.5, 2.0});
  }
}

TEST(gcv_objective, non_finite_design_is_undefined) {
  auto data = make_problem(9, 3, false, 5);
  data.design(4, 1) = std::numeric_limits<double>::quiet_NaN();
  gcv_objective objective(data.target, data.design);
  const std::vector<double> lambda = {0.5, 2.0, 1.0};
  testing::expect_undefined(objective, lambda);
  std::vector<double> w(3);
  EXPECT_FALSE(objective.compute_weights(view_of(lambda), {w.data(), 3}));
}

TEST(gcv_objective, rejects_designs_without_a_full_height_factor) {
  const char* too_wide = "number of features must be less than the number of data points";
  for (auto [n, p] : {std::pair<index_t, index_t>{2, 3}, {0, 1}}) {
    const n_array<double, 2> x(n, p);
    const n_array<double, 1> y(n);
    try {
      gcv_objective objective(y, x);
      ADD_FAILURE() << n << " x " << p << " accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), too_wide);
    }
  }
  const n_array<double, 2> x(5, 2);
  const n_array<double, 1> y(4);
  try {
    gcv_objective objective(y, x);
    ADD_FAILURE() << "mismatched targets accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "feature_matrix and target_vector are mismatched");
  }
}

// Many samples against many hyperparameters: the Hessian's sums over the
// samples run in several pieces, the last one partial.
TEST(gcv_objective, many_samples_and_hyperparameters) {
  const auto data = make_problem(1000, 30, true, 91);
  gcv_objective objective(data.target, data.design);
  for (index_t k : {index_t{29}, index_t{30}}) {
    SCOPED_TRACE(k);
    const std::vector<double> lambda = make_hyperparameters(k, 5);
    testing::expect_derivatives_match_differences(objective, lambda);
    testing::expect_combined_derivatives_match_separate(objective, lambda);
  }
}

// The singular pairs of a triangular R as the kit returns them.
struct singular_decomposition {
  explicit singular_decomposition(index_t p) : s(p), u(p, p), vt(p, p) {}
  n_array<double, 1> s;
  n_array<double, 2> u;
  n_array<double, 2> vt;
};

singular_decomposition decompose(n_array_view<const double, 2> r) {
  const index_t p = r.rows();
  singular_decomposition svd(p);
  n_array<double, 2> copy(r);
  EXPECT_EQ(lapack::gesdd(0, p, p, copy.data(), p, svd.s.data(), svd.u.data(), p, svd.vt.data(), p),
            0);
  return svd;
}

// Whatever signs the kit chose, every pair ends with the first entry of
// largest magnitude of its right vector positive, and U S Vᵀ is still R.
TEST(gcv_objective, singular_vector_signs_are_fixed_whatever_the_kit_returns) {
  const index_t p = 6;
  const auto data = make_problem(20, p, false, 31);
  n_array<double, 2> r(p, p);
  for (index_t j = 0; j < p; ++j)
    for (index_t i = 0; i < p; ++i) r(i, j) = i <= j ? data.design(i, j) : 0.0;
  singular_decomposition reference = decompose(r);
  fix_singular_vector_signs(reference.u, reference.vt);
  for (index_t i = 0; i < p; ++i) {
    index_t largest = 0;
    for (index_t j = 0; j < p; ++j)
      if (std::fabs(reference.vt(i, j)) > std::fabs(reference.vt(i, largest))) largest = j;
    EXPECT_GT(reference.vt(i, largest), 0.0) << "pair " << i;
  }
  for (index_t j = 0; j < p; ++j)
    for (index_t i = 0; i < p; ++i) {
      double product = 0.0;
      for (index_t t = 0; t < p; ++t)
        product += reference.u(i, t) * reference.s[t] * reference.vt(t, j);
      EXPECT_NEAR(product, r(i, j), 1e-13);
    }
  for (unsigned mask : {1u, 6u, 37u, 63u}) {
    singular_decomposition flipped = decompose(r);
    for (index_t t = 0; t < p; ++t) {
      if (!(mask >> t & 1u)) continue;
      for (index_t j = 0; j < p; ++j) flipped.vt(t, j) = -flipped.vt(t, j);
      for (index_t i = 0; i < p; ++i) flipped.u(i, t) = -flipped.u(i, t);
    }
    fix_singular_vector_signs(flipped.u, flipped.vt);
    for (index_t e = 0; e < p * p; ++e) {
      EXPECT_EQ(flipped.u.data()[e], reference.u.data()[e]) << "mask " << mask;
      EXPECT_EQ(flipped.vt.data()[e], reference.vt.data()[e]) << "mask " << mask;
    }
  }
}

// Of two entries of equal magnitude the first decides the sign.
TEST(gcv_objective, singular_vector_sign_ties_go_to_the_lowest_index) {
  n_array<double, 2> u(2, 2);
  n_array<double, 2> vt(2, 2);
  const double h = std::sqrt(0.5);
  const double u_entries[] = {1.0, 2.0, 3.0, 4.0};
  const double vt_entries[] = {-h, h, h, h};  // rows (-h, h) and (h, h)
  std::copy_n(u_entries, 4, u.data());
  std::copy_n(vt_entries, 4, vt.data());
  fix_singular_vector_signs(u, vt);
  EXPECT_EQ(vt(0, 0), h);
  EXPECT_EQ(vt(0, 1), -h);
  EXPECT_EQ(vt(1, 0), h);
  EXPECT_EQ(vt(1, 1), h);
  EXPECT_EQ(u(0, 0), -1.0);
  EXPECT_EQ(u(1, 0), -2.0);
  EXPECT_EQ(u(0, 1), 3.0);
  EXPECT_EQ(u(1, 1), 4.0);
}

}  // namespace
}  // namespace norla::model::ridge_regression_detail
