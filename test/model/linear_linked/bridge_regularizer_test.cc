/*
 * Checks bridge_regularizer, which for each group adds scale^2 times the sum of |w|^q over its
 * variables, with q = kappa^2 + 1, and inside the band |w| < eps replaces the power with a
 * polynomial whose coefficients a smoothing_system solves from targets at the band's edge. The
 * hyperparameter vector holds every group's scale first and then every group's kappa, as the
 * tests' h vectors show: {2.0, 0.5} is scale 2 and q = 1.25. The tests cover the join at the edge,
 * the exponents 1, 2 and 4, fixed variables, sparse row layout, a zero band, an empty grouping,
 * NaN input and concurrent use.
 */
#include "model/linear_linked/bridge_regularizer.h"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/linear_linked/detail/bridge_power.h"
#include "model/linear_linked/detail/smoothing_polynomial.h"
#include "model/linear_linked/detail/smoothing_system.h"
#include "regularizer_test_support.h"

namespace norla::model {
namespace {

using namespace testing_support;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Solves only the value targets, the first of the three target sets, for the five coefficients at
// this kappa and eps.
std::array<double, 5> coefficients_for(double kappa, double eps) {
  const auto targets = regularizer_detail::make_bridge_smoothing_targets(kappa, eps);
  std::array<double, 5> c{};
  regularizer_detail::smoothing_system(eps).solve(targets.value, {c.data(), 5});
  return c;
}

// The polynomial inside the band meets |w|^q at w = +-eps in value and four
// derivatives, and so do its kappa-derivatives, whatever the exponent: its
// coefficient sets are solved for the targets and for their kappa-derivatives.
TEST(BridgeRegularizer, SmoothedPowerJoinsTheExactBranchAtTheEdge) {
  // Two band widths and four kappas, among them a negative kappa, which gives the same q as its
  // absolute value, and kappa 1.9 with q = 4.61.
  for (const double eps : {0.01, 0.4}) {
    for (const double kappa : {0.3, -0.8, 1.25, 1.9}) {
      const auto targets = regularizer_detail::make_bridge_smoothing_targets(kappa, eps);
      const regularizer_detail::smoothing_system system(eps);
      std::array<std::array<double, 5>, 3> sets{};
      system.solve(targets.value, {sets[0].data(), 5});
      system.solve(targets.d_dkappa, {sets[1].data(), 5});
      system.solve(targets.d_dkappa2, {sets[2].data(), 5});
      const regularizer_detail::bridge_group_power power(kappa, eps, sets[0].data(),
                                                         sets[1].data(), sets[2].data());
      const double q = kappa * kappa + 1.0;
      for (const double edge : {eps, -eps}) {
        for (int order = 0; order <= 4; ++order) {
          // The exact branch at the edge itself; the in-band polynomial there.
          const double exact[3] = {power.phi(edge, order), power.phi_dkappa(edge, order),
                                   power.phi_dkappa2(edge, order)};
          // Derivative k of |w|^q is of size eps^(q - k), times powers of ln eps.
          const double scale = std::pow(eps, q - order) * (1.0 + std::pow(std::log(eps), 2));
          // The tolerance is relative to that size: for eps = 0.01 and kappa = 0.3, q = 1.09 and
          // ln eps is about -4.6, so at order 0 the scale is about 0.0066 * 22.2 = 0.15 and the
          // allowed error about 1.5e-10.
          for (int set = 0; set < 3; ++set) {
            const double smoothed = regularizer_detail::smoothed_in_band(
                sets[static_cast<std::size_t>(set)].data(), eps, edge, order);
            EXPECT_NEAR(smoothed, exact[set], 1e-9 * scale)
                << "eps " << eps << ", kappa " << kappa << ", w " << edge << ", order " << order
                << ", kappa-derivative " << set;
          }
        }
      }
    }
  }
}

TEST(BridgeRegularizer, TwoHyperparametersPerGroupStartingAtOne) {
  // Mapping {0, 1, 0.0} gives two groups and a fixed third variable, hence two scales plus two
  // kappas; every start value is 1, that is scale 1 and q = 2.
  const bridge_regularizer bridge(make_mapping({index_t{0}, index_t{1}, 0.0}), 0.01);
  EXPECT_EQ(bridge.num_hyperparameters(), 4);
  std::vector<double> start(4, 0.0);
  bridge.initial_hyperparameters(view_of(start));
  EXPECT_EQ(start, std::vector<double>(4, 1.0));
  // The degree is the largest index_t, since the derivatives of a general power do not end at a
  // finite order, and the Woodbury solve is declined.
  EXPECT_EQ(bridge.degree(), std::numeric_limits<index_t>::max());
  EXPECT_FALSE(bridge.supports_woodbury_solve());
}

TEST(BridgeRegularizer, SmoothingTargetsAtExponentsTwoAndOne) {
  const double eps = 0.01;
  // q = 2: targets (eps^2, 2 eps, 2, 0, 0), coefficients (eps^2, 0, 0, 0, 0).
  const auto square = regularizer_detail::make_bridge_smoothing_targets(1.0, eps);
  const std::array<double, 5> square_targets = {eps * eps, 2 * eps, 2.0, 0.0, 0.0};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(square.value[k], square_targets[k], 1e-15);
  const std::array<double, 5> c2 = coefficients_for(1.0, eps);
  EXPECT_NEAR(c2[0], eps * eps, 1e-15);
  for (std::size_t k = 1; k < 5; ++k) EXPECT_NEAR(c2[k], 0.0, 1e-15);
  // q = 1: the lasso's targets and coefficients.
  const auto absolute = regularizer_detail::make_bridge_smoothing_targets(0.0, eps);
  // At kappa = 0, q = 1 and dq/dkappa = 2 kappa = 0, so the kappa-derivative targets are exactly
  // zero and are checked with EXPECT_EQ rather than a tolerance.
  const std::array<double, 5> absolute_targets = {eps, 1.0, 0.0, 0.0, 0.0};
  const std::array<double, 5> exact = {3.0, -10.0, 15.0, -9.0, 2.0};
  // The coefficients for this q scale linearly with eps: each is eps times a fixed number, checked
  // to 1e-12.
  const std::array<double, 5> c1 = coefficients_for(0.0, eps);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(absolute.value[k], absolute_targets[k]);
    EXPECT_EQ(absolute.d_dkappa[k], 0.0);
    EXPECT_NEAR(c1[k], eps * exact[k], 1e-12);
  }
}

TEST(BridgeRegularizer, ExponentTwoIsTheSquareInsideTheBandToo) {
  // All three weights in one group with h = {1, 1} give scale 1 and q = 2; two weights lie inside
  // the 0.01 band and 0.5 lies outside, and all must give w^2 and its derivatives.
  const bridge_regularizer bridge(make_mapping({index_t{0}, index_t{0}, index_t{0}}), 0.01);
  const std::vector<double> h = {1.0, 1.0};
  const std::vector<double> w = {0.004, -0.0093, 0.5};
  // Order 0 is one penalty value, the sum of squares with 0.5^2 = 0.25; orders 1 to 4 hold one
  // entry per weight: 2w, 2, 0, 0.
  const std::vector<double> expected[5] = {
      {0.004 * 0.004 + 0.0093 * 0.0093 + 0.25},
      {0.008, -0.0186, 1.0},
      {2.0, 2.0, 2.0},
      {0.0, 0.0, 0.0},
      {0.0, 0.0, 0.0},
  };
  for (int order = 0; order <= 4; ++order)
    expect_close(dense_derivative(bridge, order, h, w), expected[order], 1e-11, 1e-11,
                 "order " + std::to_string(order));
}

TEST(BridgeRegularizer, ExponentFourIsReproducedExactlyInsideTheBand) {
  const double eps = 0.01;
  const bridge_regularizer bridge(make_mapping({index_t{0}, index_t{0}}), eps);
  // kappa = sqrt(3) gives q = 3 + 1 = 4, and both weights lie inside the band of 0.01.
  const std::vector<double> h = {1.0, std::sqrt(3.0)};
  const std::vector<double> w = {0.006, -0.0031};
  const double value = dense_derivative(bridge, 0, h, w)[0];
  const double expected = std::pow(0.006, 4) + std::pow(0.0031, 4);
  // The value is about 1.4e-9, so the tolerance is relative; the third derivative of w^4 is 24 w,
  // 0.144 at w = 0.006.
  EXPECT_NEAR(value, expected, 1e-9 * expected);
  const std::vector<double> third = dense_derivative(bridge, 3, h, w);
  EXPECT_NEAR(third[0], 24 * 0.006, 1e-9);
  EXPECT_NEAR(third[1], -24 * 0.0031, 1e-9);
}

TEST(BridgeRegularizer, ExactBranchOutsideTheBand) {
  const bridge_regularizer bridge(make_mapping({index_t{0}, index_t{0}}), 0.01);
  const std::vector<double> h = {1.0, 1.0};
  const std::vector<double> w = {0.5, -2.0};
  double value = 0.0;
  EXPECT_TRUE(bridge.value(view_of(h), view_of(w), value));
  // 0.5^2 + 2^2 = 4.25 with scale 1 and q = 2; the derivatives that follow are 2w, then 2, then 0.
  EXPECT_DOUBLE_EQ(value, 4.25);
  std::vector<double> out(2);
  EXPECT_EQ(bridge.derivative1(view_of(h), view_of(w), view_of(out)), regularizer_status::ok);
  EXPECT_DOUBLE_EQ(out[0], 1.0);
  EXPECT_DOUBLE_EQ(out[1], -4.0);
  EXPECT_EQ(bridge.derivative2(view_of(h), view_of(w), view_of(out)), regularizer_status::ok);
  EXPECT_DOUBLE_EQ(out[0], 2.0);
  EXPECT_DOUBLE_EQ(out[1], 2.0);
  EXPECT_EQ(bridge.derivative3(view_of(h), view_of(w), view_of(out)), regularizer_status::ok);
  EXPECT_EQ(out, std::vector<double>(2, 0.0));

  // |w|^1.25 at the band's edge itself.
  const std::vector<double> q125 = {1.0, 0.5};
  // w = 0.01 lies exactly on the edge and takes the exact branch, so with kappa 0.5, q = 1.25 and
  // the value must equal pow bit for bit; the zero weight adds nothing.
  const std::vector<double> edge = {0.01, 0.0};
  EXPECT_TRUE(bridge.value(view_of(q125), view_of(edge), value));
  EXPECT_EQ(value, std::pow(0.01, 1.25));
}

TEST(BridgeRegularizer, FixedVariablesTakeNoPart) {
  // The middle variable is fixed at 3.0, so its weight 5.0 must add nothing: the value equals that
  // of a two-variable regularizer given only the grouped weights, and column 1 of every derivative
  // is zero.
  const bridge_regularizer bridge(make_mapping({index_t{0}, 3.0, index_t{0}}), 0.01);
  const bridge_regularizer grouped_only(make_mapping({index_t{0}, index_t{0}}), 0.01);
  const std::vector<double> h = {1.2, 0.6};
  const std::vector<double> w = {0.4, 5.0, -0.003};
  double with_fixed = 0.0;
  double without = 0.0;
  EXPECT_TRUE(bridge.value(view_of(h), view_of(w), with_fixed));
  EXPECT_TRUE(grouped_only.value(view_of(h), view_of(std::vector<double>{0.4, -0.003}), without));
  EXPECT_EQ(with_fixed, without);
  for (int order = 1; order <= 4; ++order)
    EXPECT_EQ(dense_derivative(bridge, order, h, w)[1], 0.0) << order;
  for (const sparse_fn f : {&regularizer::derivative1_hyper1, &regularizer::derivative2_hyper1,
                            &regularizer::derivative3_hyper1}) {
    // The hyper1 outputs have one row per hyperparameter, 2 here, and the hyper2 outputs one row
    // per pair, 3.
    for (const auto& row : sparse_derivative(bridge, f, 2, h, w)) EXPECT_EQ(row[1], 0.0);
  }
  for (const sparse_fn f : {&regularizer::derivative1_hyper2, &regularizer::derivative2_hyper2}) {
    for (const auto& row : sparse_derivative(bridge, f, 3, h, w)) EXPECT_EQ(row[1], 0.0);
  }
}

TEST(BridgeRegularizer, ZeroWeightInsideTheBandHasNoFirstDerivativeEntries) {
  const bridge_regularizer bridge(make_mapping({index_t{0}, index_t{0}}), 0.01);
  const std::vector<double> h = {1.3, 0.8};
  const std::vector<double> w = {0.0, 0.7};
  // A zero weight inside the band contributes nothing to the value.
  EXPECT_EQ(dense_derivative(bridge, 0, h, std::vector<double>{0.0, 0.0})[0], 0.0);
  sparse_matrix out;
  // With w0 = 0 only w1 = 0.7 leaves entries, so both hyperparameter rows hold column 1 alone.
  ASSERT_EQ(bridge.derivative1_hyper1(view_of(h), view_of(w), out), regularizer_status::ok);
  expect_well_formed(out, 2, 2);
  EXPECT_EQ(std::vector<index_t>(out.column_indices.begin(), out.column_indices.end()),
            (std::vector<index_t>{1, 1}));
}

TEST(BridgeRegularizer, PairRowsOfTwoGroups) {
  // Mapping {1, 0, 1} puts variable 1 in group 0 and variables 0 and 2 in group 1; the
  // hyperparameters are scale0, scale1, kappa0, kappa1, and their pairs fill 10 rows.
  const bridge_regularizer bridge(make_mapping({index_t{1}, index_t{0}, index_t{1}}), 0.01);
  const std::vector<double> h = {1.1, 0.9, 0.6, 1.4};
  const std::vector<double> w = {0.3, -0.005, 2.0};
  for (const sparse_fn f : {&regularizer::derivative1_hyper2, &regularizer::derivative2_hyper2}) {
    sparse_matrix out;
    ASSERT_EQ((bridge.*f)(view_of(h), view_of(w), out), regularizer_status::ok);
    expect_well_formed(out, 10, 3);
    // Group 0: (0,0), (2,0), (2,2); group 1: (1,1), (3,1), (3,3).
    EXPECT_EQ(occupied_rows(out), (std::vector<index_t>{0, 2, 4, 6, 7, 9}));
    const dense_matrix dense = to_dense(out);
    // Row 2 pairs two group-0 hyperparameters, so column 0, a group-1 weight, stays zero and
    // column 1 does not; row 6 belongs to group 1 and fills columns 0 and 2.
    EXPECT_EQ(dense[2][0], 0.0);
    EXPECT_NE(dense[2][1], 0.0);
    EXPECT_NE(dense[6][0], 0.0);
    EXPECT_NE(dense[6][2], 0.0);
  }
}

TEST(BridgeRegularizer, ZeroThresholdUsesThePowerEverywhere) {
  // A threshold of 0 leaves no band, so even w = 0.001 takes |w|^q; h = {2, 0.5} means scale^2 = 4
  // and q = 1.25.
  const bridge_regularizer bridge(make_mapping({index_t{0}, index_t{0}}), 0.0);
  const std::vector<double> h = {2.0, 0.5};
  const std::vector<double> w = {0.001, -0.3};
  double value = 0.0;
  EXPECT_TRUE(bridge.value(view_of(h), view_of(w), value));
  EXPECT_DOUBLE_EQ(value, 4.0 * (std::pow(0.001, 1.25) + std::pow(0.3, 1.25)));
  std::vector<double> out(2);
  EXPECT_EQ(bridge.derivative1(view_of(h), view_of(w), view_of(out)), regularizer_status::ok);
  // d/dw |w|^q = q sign(w) |w|^(q-1): at w = -0.3 that is -1.25 * 0.3^0.25, times 4.
  EXPECT_DOUBLE_EQ(out[1], -4.0 * 1.25 * std::pow(0.3, 0.25));
}

TEST(BridgeRegularizer, NoGroupsMeansNoPenalty) {
  // Both entries are doubles, so both variables are fixed: no groups, no hyperparameters and an
  // empty h.
  const bridge_regularizer bridge(make_mapping({1.0, 0.0}), 0.01);
  const std::vector<double> h;
  const std::vector<double> w = {2.0, 3.0};
  // Outputs start at 7.0 so the test shows that value and derivative2 overwrite them with zero.
  double value = 7.0;
  EXPECT_TRUE(bridge.value(view_of(h), view_of(w), value));
  EXPECT_EQ(value, 0.0);
  std::vector<double> out(2, 7.0);
  EXPECT_EQ(bridge.derivative2(view_of(h), view_of(w), view_of(out)), regularizer_status::ok);
  EXPECT_EQ(out, std::vector<double>(2, 0.0));
  // The sentinel shows that an identically_zero status leaves the sparse output as it was.
  sparse_matrix sparse = sentinel_matrix();
  EXPECT_EQ(bridge.derivative1_hyper2(view_of(h), view_of(w), sparse),
            regularizer_status::identically_zero);
  EXPECT_EQ(bridge.derivative3_hyper1(view_of(h), view_of(w), sparse),
            regularizer_status::identically_zero);
  EXPECT_TRUE(is_sentinel(sparse));
}

TEST(BridgeRegularizer, NaNWeightIsReported) {
  const bridge_regularizer bridge(make_mapping({index_t{0}, index_t{0}}), 0.01);
  const std::vector<double> h = {1.0, 0.8};
  // A NaN weight makes value return false and derivative1 report undefined, while
  // derivative1_hyper2 still returns ok and carries the NaN in row 0, column 0.
  const std::vector<double> w = {nan, 0.5};
  double value = 0.0;
  EXPECT_FALSE(bridge.value(view_of(h), view_of(w), value));
  std::vector<double> out(2);
  EXPECT_EQ(bridge.derivative1(view_of(h), view_of(w), view_of(out)),
            regularizer_status::undefined);
  sparse_matrix sparse;
  ASSERT_EQ(bridge.derivative1_hyper2(view_of(h), view_of(w), sparse), regularizer_status::ok);
  expect_well_formed(sparse, 3, 2);
  EXPECT_TRUE(std::isnan(to_dense(sparse)[0][0]));
}

// Each call solves its coefficient sets on the factorization that every
// thread shares: a regularizer used by several threads at once gives each of
// them what it gives a single caller.
TEST(BridgeRegularizer, SharedBetweenThreadsGivesEachTheSingleCallerResults) {
  // Two groups and a fixed variable, with weights inside and outside the band, so both branches
  // and the sparse pair rows run.
  const bridge_regularizer bridge(make_mapping({index_t{0}, index_t{1}, index_t{0}, 0.0}), 0.01);
  const std::vector<double> h = {1.1, 0.7, 0.6, 1.3};
  const std::vector<double> w = {0.004, -0.007, 0.3, 1.0};
  const auto evaluate = [&] {
    std::vector<double> result = dense_derivative(bridge, 0, h, w);
    const std::vector<double> second = dense_derivative(bridge, 2, h, w);
    result.insert(result.end(), second.begin(), second.end());
    for (const auto& row : sparse_derivative(bridge, &regularizer::derivative2_hyper2, 10, h, w))
      result.insert(result.end(), row.begin(), row.end());
    return result;
  };
  // The single-thread result is the reference; each thread's result must equal it exactly, not
  // within a tolerance.
  const std::vector<double> alone = evaluate();

  constexpr std::size_t num_threads = 8;
  // A countdown barrier: each thread decrements waiting and spins until all have arrived, so the 8
  // threads start their 50 evaluations together.
  std::atomic<std::size_t> waiting{num_threads};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < num_threads; ++t) {
    threads.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int n = 0; n < 50; ++n)
        if (evaluate() != alone) mismatches.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The shared factorization is intact afterwards.
  EXPECT_EQ(evaluate(), alone);
}

}  // namespace
}  // namespace norla::model
