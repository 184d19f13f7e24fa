/*
 * Tests the lasso regularizer, whose penalty for each variable is its hyperparameter squared times
 * a smoothed |w|. Inside an open band |w| < eps the smoothed function is a polynomial whose five
 * coefficients come from a smoothing_system solve. The solve helper feeds those coefficients to
 * smoothed_in_band and smoothed_absolute_value, and s_of reads the same function back through a
 * one-variable lasso. The tests check the coefficients, the factorization shared across threads,
 * the joins at the band edge, the values and derivatives outside the band, the zero-threshold
 * case, the hyperparameter rows and the capabilities.
 */
#include "model/linear_linked/lasso_regularizer.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/linear_linked/detail/smoothing_polynomial.h"
#include "model/linear_linked/detail/smoothing_system.h"
#include "regularizer_test_support.h"

namespace norla::model {
namespace {

using namespace testing_support;
using regularizer_detail::smoothing_system;

constexpr double inf = std::numeric_limits<double>::infinity();

// The targets are the value and first four derivatives of |w| at w = eps, for example {eps, 1, 0,
// 0, 0}. The five coefficients are written through a span over c.
std::array<double, 5> solve(double eps, const std::array<double, 5>& targets) {
  std::array<double, 5> c{};
  smoothing_system(eps).solve(targets, {c.data(), 5});
  return c;
}

TEST(SmoothingSystem, SolvesTheAbsoluteValueCoefficients) {
  const std::array<double, 5> exact = {3.0, -10.0, 15.0, -9.0, 2.0};
  // With eps = 1 the coefficients are exactly {3, -10, 15, -9, 2}. With eps = 0.01 each one is
  // scaled by eps, which the narrow check relies on.
  const std::array<double, 5> unit = solve(1.0, {1.0, 1.0, 0.0, 0.0, 0.0});
  const std::array<double, 5> narrow = solve(0.01, {0.01, 1.0, 0.0, 0.0, 0.0});
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_NEAR(unit[k], exact[k], 1e-10) << k;
    EXPECT_NEAR(narrow[k], 0.01 * exact[k], 1e-12) << k;
  }
}

// Several threads reach their first smoothing system at once and then keep
// solving on the shared factorization; true when every solve is exact.
bool concurrent_solves_are_exact() {
  // Eight threads each make 200 solves, so the first use of the shared factorization overlaps
  // between threads.
  constexpr std::size_t num_threads = 8;
  constexpr int solves_per_thread = 200;
  const std::array<double, 5> exact = {3.0, -10.0, 15.0, -9.0, 2.0};
  // A countdown barrier: each thread decrements, then spins until all have arrived, so that the
  // first solves start together.
  std::atomic<std::size_t> waiting{num_threads};
  // This flag is atomic because any thread may clear it. The test below writes !(error <
  // tolerance), so a NaN result also counts as a failure.
  std::atomic<bool> all_exact{true};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < num_threads; ++t) {
    threads.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int n = 0; n < solves_per_thread; ++n) {
        std::array<double, 5> c{};
        smoothing_system(1.0).solve({1.0, 1.0, 0.0, 0.0, 0.0}, {c.data(), 5});
        for (std::size_t k = 0; k < 5; ++k)
          if (!(std::abs(c[k] - exact[k]) < 1e-10)) all_exact.store(false);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return all_exact.load();
}

// The derivative-matching system is factored once per process, by whichever
// thread first needs it, and then only read; the death-test child is a fresh
// process in which that first use is a race.
TEST(SmoothingSystemDeathTest, ConcurrentSolvesShareOneFactorization) {
  // The threadsafe style re-runs the test binary, so the child starts with no factorization made,
  // and the first use inside it is a race.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code is 0 only when every solve matched. The empty regex accepts any stderr.
  EXPECT_EXIT(std::exit(concurrent_solves_are_exact() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// The polynomial inside the band takes the value and four derivatives of |w|
// at w = +-eps, and |w| outside it.
TEST(SmoothedAbsoluteValue, JoinsTheAbsoluteValueWithFourDerivatives) {
  // 0.3 is included so the scaling is not checked only on powers of ten.
  for (const double eps : {1.0, 0.01, 0.3}) {
    const std::array<double, 5> c = solve(eps, {eps, 1.0, 0.0, 0.0, 0.0});
    for (const double edge : {eps, -eps}) {
      // Outside the band |w| has value eps at both edges, slope sign(edge) and zero higher
      // derivatives.
      const double outside[5] = {eps, regularizer_detail::sign_of(edge), 0.0, 0.0, 0.0};
      for (int order = 0; order <= 4; ++order) {
        // Derivative k of s scales as eps^(1-k); so does its rounding.
        const double tolerance = 1e-10 * std::pow(eps, 1 - order);
        // smoothed_in_band evaluates the polynomial even at the edge, so it only meets |w| to
        // rounding.
        EXPECT_NEAR(regularizer_detail::smoothed_in_band(c.data(), eps, edge, order),
                    outside[order], tolerance)
            << "eps " << eps << ", w " << edge << ", order " << order;
        // The band is open, so at |w| = eps the full function takes the |w| branch and must match
        // exactly.
        EXPECT_EQ(regularizer_detail::smoothed_absolute_value(c.data(), eps, edge, order),
                  outside[order]);
      }
    }
    // Points beyond the band on both sides, plus one far away, must give |w|, its sign and zeros,
    // with no rounding.
    for (const double w : {1.5 * eps, -7.0 * eps, 42.0}) {
      EXPECT_EQ(regularizer_detail::smoothed_absolute_value(c.data(), eps, w, 0), std::abs(w));
      EXPECT_EQ(regularizer_detail::smoothed_absolute_value(c.data(), eps, w, 1),
                w > 0 ? 1.0 : -1.0);
      for (int order = 2; order <= 4; ++order)
        EXPECT_EQ(regularizer_detail::smoothed_absolute_value(c.data(), eps, w, order), 0.0);
    }
  }
}

// s^(k)(w) read through a lasso of one variable with h = 1.
std::vector<double> s_of(const lasso_regularizer& lasso, double w) {
  // With h = 1 the factor h^2 is 1, so each order's derivative is s^(k)(w) itself.
  const std::vector<double> h = {1.0};
  const std::vector<double> ws = {w};
  std::vector<double> result;
  for (int order = 0; order <= 4; ++order)
    result.push_back(dense_derivative(lasso, order, h, ws)[0]);
  return result;
}

TEST(LassoRegularizer, SmoothedValuesAtTheNamedPoints) {
  const lasso_regularizer lasso(make_mapping({index_t{0}}), 0.01);
  // a = w / eps = 0.5 gives 0.01 (3/4 - 10/16 + 15/32 - 9/64 + 2/128) = 0.0046875, using the same
  // powers as the s'' formula below.
  EXPECT_NEAR(s_of(lasso, 0.005)[0], 0.0046875, 1e-13);
  EXPECT_EQ(s_of(lasso, 0.01)[0], 0.01);  // the band is open
  EXPECT_EQ(s_of(lasso, 0.01)[1], 1.0);
  EXPECT_EQ(s_of(lasso, 0.0)[0], 0.0);
  EXPECT_EQ(s_of(lasso, 0.0)[1], 0.0);
  // s''(0) = 2 c0 / eps^2 = 2 * 0.03 / 1e-4 = 600.
  EXPECT_NEAR(s_of(lasso, 0.0)[2], 600.0, 1e-8);
  // Just inside the edge the smoothed function meets |w| and its derivatives.
  const std::vector<double> inside = s_of(lasso, 0.01 * (1 - 1e-12));
  EXPECT_NEAR(inside[0], 0.01, 1e-13);
  EXPECT_NEAR(inside[1], 1.0, 1e-9);
  EXPECT_NEAR(inside[2], 0.0, 1e-7);
  EXPECT_NEAR(inside[3], 0.0, 1e-5);
  EXPECT_NEAR(inside[4], 0.0, 1e-3);
}

TEST(LassoRegularizer, ValueIsScaledAbsoluteValueOutsideTheBand) {
  // A grouping entry 0.5 is a fixed multiplier instead of a hyperparameter index. Each term is
  // multiplier^2 * |w|, so 0.25 * 4.0 for the third variable.
  const lasso_regularizer lasso(make_mapping({index_t{0}, index_t{1}, 0.5, index_t{0}}), 0.01);
  const std::vector<double> h = {2.0, 3.0};
  const std::vector<double> w = {0.5, -1.25, -4.0, 0.02};
  double value = 0.0;
  EXPECT_TRUE(lasso.value(view_of(h), view_of(w), value));
  EXPECT_DOUBLE_EQ(value, 4.0 * 0.5 + 9.0 * 1.25 + 0.25 * 4.0 + 4.0 * 0.02);
  std::vector<double> out(4);
  EXPECT_EQ(lasso.derivative1(view_of(h), view_of(w), view_of(out)), regularizer_status::ok);
  // The first derivative outside the band is multiplier^2 * sign(w), for example -3^2 for w =
  // -1.25.
  EXPECT_EQ(out, (std::vector<double>{4.0, -9.0, -0.25, 4.0}));
}

TEST(LassoRegularizer, ZeroThresholdTakesTheSignBit) {
  // With eps = 0 there is no band, so s'(0) takes the sign of the zero: +0 gives +1.5^2 and -0
  // gives -1.5^2.
  const lasso_regularizer lasso(make_mapping({index_t{0}, index_t{0}}), 0.0);
  const std::vector<double> h = {1.5};
  std::vector<double> out(2);
  EXPECT_EQ(lasso.derivative1(view_of(h), view_of(std::vector<double>{0.0, -0.0}), view_of(out)),
            regularizer_status::ok);
  EXPECT_EQ(out, (std::vector<double>{2.25, -2.25}));
  // With a band, s'(0) = 0.
  const lasso_regularizer smoothed(make_mapping({index_t{0}}), 0.01);
  EXPECT_EQ(s_of(smoothed, 0.0)[1], 0.0);
  EXPECT_EQ(s_of(smoothed, -0.0)[1], 0.0);
}

TEST(LassoRegularizer, ZeroThresholdGivesFiniteResults) {
  // Here w = 0 must not produce NaN in any output, although |w| has no derivative there.
  const lasso_regularizer lasso(make_mapping({index_t{0}, index_t{1}, index_t{0}}), 0.0);
  const std::vector<double> h = {1.5, 0.5};
  const std::vector<double> w = {0.0, -0.3, 2.0};
  double value = 0.0;
  EXPECT_TRUE(lasso.value(view_of(h), view_of(w), value));
  EXPECT_DOUBLE_EQ(value, 2.25 * 2.0 + 0.25 * 0.3);
  std::vector<double> out(3);
  EXPECT_EQ(lasso.derivative1(view_of(h), view_of(w), view_of(out)), regularizer_status::ok);
  // Without a band every second and higher derivative vanishes, so each call reports
  // identically_zero and zeroes out.
  for (const dense_fn f : {&regularizer::derivative2, &regularizer::derivative3,
                           &regularizer::derivative4}) {
    EXPECT_EQ((lasso.*f)(view_of(h), view_of(w), view_of(out)),
              regularizer_status::identically_zero);
    EXPECT_EQ(out, std::vector<double>(3, 0.0));
  }
  const dense_matrix rows = sparse_derivative(lasso, &regularizer::derivative1_hyper1, 2, h, w);
  for (const auto& row : rows)
    for (const double v : row) EXPECT_TRUE(std::isfinite(v));
}

TEST(LassoRegularizer, HigherDerivativesVanishOutsideTheBand) {
  const lasso_regularizer lasso(make_mapping({index_t{0}, index_t{0}}), 0.01);
  const std::vector<double> h = {2.0};
  // out starts at 7.0 to show that identically_zero still overwrites every entry with 0.0.
  std::vector<double> out(2, 7.0);
  // 0.01 sits on the open edge and -3.0 is outside the band, so nothing lies inside.
  EXPECT_EQ(lasso.derivative2(view_of(h), view_of(std::vector<double>{0.01, -3.0}), view_of(out)),
            regularizer_status::identically_zero);
  EXPECT_EQ(out, std::vector<double>(2, 0.0));
  EXPECT_EQ(lasso.derivative2(view_of(h), view_of(std::vector<double>{0.002, -3.0}), view_of(out)),
            regularizer_status::ok);
  // h^2 s''(w) with a = w / eps = 0.2 and c = eps (3, -10, 15, -9, 2):
  // 4 (2 c0 + 12 c1 a^2 + 20 c2 a^3 + 30 c3 a^4 + 42 c4 a^5) / eps^2.
  EXPECT_NEAR(out[0], 4.0 * 319.488, 1e-8);
  EXPECT_EQ(out[1], 0.0);
  // An infinite hyperparameter makes the in-band entry undefined.
  const std::vector<double> infinite = {inf};
  EXPECT_EQ(lasso.derivative2(view_of(infinite), view_of(std::vector<double>{0.002, -3.0}),
                              view_of(out)),
            regularizer_status::undefined);
  // Outside the band the entry is written as 0.0, not as 0 * inf.
  EXPECT_EQ(out[1], 0.0);
}

TEST(LassoRegularizer, FirstHyperparameterRowsOfZeroWeights) {
  // The second hyperparameter is 0, so any row it produces is all zero.
  const std::vector<double> h = {1.5, 0.0};
  const std::vector<double> zeros(4, 0.0);
  const variable_grouping grouping = {index_t{0}, index_t{1}, index_t{0}, index_t{1}};
  const lasso_regularizer smoothed(make_mapping(grouping), 0.01);
  sparse_matrix out = sentinel_matrix();
  // With a band s'(0) = 0, so every mixed derivative vanishes and the sentinel is left untouched.
  EXPECT_EQ(smoothed.derivative1_hyper1(view_of(h), view_of(zeros), out),
            regularizer_status::identically_zero);
  EXPECT_TRUE(is_sentinel(out));

  // Without a band s'(+0) = 1: 2 h_j for every variable of a group whose
  // hyperparameter is not 0.
  const lasso_regularizer sharp(make_mapping(grouping), 0.0);
  ASSERT_EQ(sharp.derivative1_hyper1(view_of(h), view_of(zeros), out), regularizer_status::ok);
  // Two hyperparameter rows by four variables, with only row 0 stored because h_1 = 0 makes row 1
  // zero.
  expect_well_formed(out, 2, 4);
  EXPECT_EQ(occupied_rows(out), std::vector<index_t>{0});
  // 2 * 1.5 * s'(+0) = 3 for variables 0 and 2, which belong to group 0.
  EXPECT_EQ(to_dense(out)[0], (std::vector<double>{3.0, 0.0, 3.0, 0.0}));
}

TEST(LassoRegularizer, CapabilitiesAndStart) {
  const lasso_regularizer lasso(make_mapping({index_t{0}, index_t{1}, index_t{2}}), 0.01);
  EXPECT_EQ(lasso.num_hyperparameters(), 3);
  // Degree is the largest index_t, and every hyperparameter starts at 1.0.
  EXPECT_EQ(lasso.degree(), std::numeric_limits<index_t>::max());
  EXPECT_FALSE(lasso.supports_woodbury_solve());
  std::vector<double> start(3, 0.0);
  lasso.initial_hyperparameters(view_of(start));
  EXPECT_EQ(start, std::vector<double>(3, 1.0));
}

}  // namespace
}  // namespace norla::model
