#include "model/warped_linear_regression/gauss_hermite_rule.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

namespace norla {
namespace {

constexpr double sqrt_pi = 1.7724538509055159;

// ∫ x^d e^(−x²) dx: 0 for odd d, Γ((d + 1)/2) for even d.
long double hermite_moment(int degree) {
  if (degree % 2 == 1) return 0.0L;
  long double moment = 1.772453850905516027298167483341145182L;  // Γ(1/2)
  for (int m = 1; m <= degree / 2; ++m) moment *= static_cast<long double>(m) - 0.5L;
  return moment;
}

TEST(GaussHermiteRule, SmallRulesHaveTheirKnownNodesAndWeights) {
  const gauss_hermite_rule one = lookup_gauss_hermite_rule(1);
  ASSERT_EQ(one.nodes.size(), 1);
  EXPECT_EQ(one.nodes[0], 0.0);
  EXPECT_DOUBLE_EQ(one.weights[0], sqrt_pi);

  const gauss_hermite_rule two = lookup_gauss_hermite_rule(2);
  ASSERT_EQ(two.nodes.size(), 2);
  EXPECT_DOUBLE_EQ(two.nodes[0], -0.7071067811865475);
  EXPECT_DOUBLE_EQ(two.nodes[1], 0.7071067811865475);
  EXPECT_DOUBLE_EQ(two.weights[0], 0.8862269254527579);
  EXPECT_DOUBLE_EQ(two.weights[1], 0.8862269254527579);

  // H_3 = 8x³ − 12x: roots 0, ±√(3/2), weights 2√π/3 and √π/6.
  const gauss_hermite_rule three = lookup_gauss_hermite_rule(3);
  EXPECT_DOUBLE_EQ(three.nodes[0], -std::sqrt(1.5));
  EXPECT_EQ(three.nodes[1], 0.0);
  EXPECT_DOUBLE_EQ(three.nodes[2], std::sqrt(1.5));
  EXPECT_DOUBLE_EQ(three.weights[0], sqrt_pi / 6.0);
  EXPECT_DOUBLE_EQ(three.weights[1], 2.0 * sqrt_pi / 3.0);

  // H_4 = 16x⁴ − 48x² + 12: x² = (3 ∓ √6)/2.
  const gauss_hermite_rule four = lookup_gauss_hermite_rule(4);
  EXPECT_DOUBLE_EQ(four.nodes[2], std::sqrt((3.0 - std::sqrt(6.0)) / 2.0));
  EXPECT_DOUBLE_EQ(four.nodes[3], std::sqrt((3.0 + std::sqrt(6.0)) / 2.0));
  EXPECT_DOUBLE_EQ(four.weights[2], sqrt_pi / (4.0 * (3.0 - std::sqrt(6.0))));
  EXPECT_DOUBLE_EQ(four.weights[3], sqrt_pi / (4.0 * (3.0 + std::sqrt(6.0))));
}

TEST(GaussHermiteRule, EveryRuleIsSortedSymmetricAndPositive) {
  for (index_t k = 1; k <= max_gauss_hermite_points; ++k) {
    SCOPED_TRACE(k);
    const gauss_hermite_rule rule = lookup_gauss_hermite_rule(k);
    ASSERT_EQ(rule.nodes.size(), k);
    ASSERT_EQ(rule.weights.size(), k);
    for (index_t j = 0; j < k; ++j) {
      EXPECT_EQ(rule.nodes[j], -rule.nodes[k - 1 - j]);
      EXPECT_EQ(rule.weights[j], rule.weights[k - 1 - j]);
      EXPECT_GT(rule.weights[j], 0.0);
      if (j > 0) {
        EXPECT_LT(rule.nodes[j - 1], rule.nodes[j]);
      }
    }
  }
}

// A k-point rule integrates x^d exactly for d < 2k (up to the rounding of its
// nodes and weights) and misses x^(2k); this fixes both the accuracy of every
// node and weight and that rule k really has k points.
TEST(GaussHermiteRule, IntegratesPolynomialsExactlyUpToItsDegree) {
  for (index_t k = 1; k <= max_gauss_hermite_points; ++k) {
    SCOPED_TRACE(k);
    const gauss_hermite_rule rule = lookup_gauss_hermite_rule(k);
    for (int degree = 0; degree <= 2 * k; ++degree) {
      long double sum = 0.0L;
      long double magnitude = 0.0L;
      for (index_t j = 0; j < k; ++j) {
        const long double term = rule.weights[j] * std::pow(static_cast<long double>(rule.nodes[j]),
                                                            static_cast<long double>(degree));
        sum += term;
        magnitude += std::fabs(term);
      }
      const long double exact = hermite_moment(degree);
      if (degree < 2 * k) {
        EXPECT_LE(std::fabs(sum - exact), 1e-13L * magnitude) << "degree " << degree;
      } else if (k <= 15) {
        // The rule's error for x^(2k) is k! √π / 2^k; for larger k it sinks
        // below the rounding of the sum.
        long double error = 1.772453850905516027298167483341145182L;
        for (index_t m = 1; m <= k; ++m) error *= static_cast<long double>(m) / 2.0L;
        EXPECT_NEAR(static_cast<double>((exact - sum) / error), 1.0, 1e-6) << "degree " << degree;
      }
    }
  }
}

// A shifted polynomial of degree 2k − 1 mixes every moment, so it also checks
// the odd ones, which symmetry alone would make zero.
TEST(GaussHermiteRule, IntegratesShiftedPolynomials) {
  for (index_t k : {5, 12, 21}) {
    SCOPED_TRACE(k);
    const gauss_hermite_rule rule = lookup_gauss_hermite_rule(k);
    const int degree = static_cast<int>(2 * k - 1);
    long double sum = 0.0L;
    for (index_t j = 0; j < k; ++j)
      sum += rule.weights[j] * std::pow(static_cast<long double>(rule.nodes[j]) + 0.5L,
                                        static_cast<long double>(degree));
    // ∫ (x + 1/2)^d e^(−x²) dx = Σ_i C(d, i) (1/2)^(d − i) M_i.
    long double exact = 0.0L;
    long double binomial = 1.0L;
    for (int i = 0; i <= degree; ++i) {
      exact += binomial * std::pow(0.5L, static_cast<long double>(degree - i)) * hermite_moment(i);
      binomial = binomial * (degree - i) / (i + 1);
    }
    EXPECT_NEAR(static_cast<double>(sum / exact), 1.0, 1e-12);
  }
}

TEST(GaussHermiteRule, LargeRequestsGetTheFiftyPointRuleAndSmallOnesAreRejected) {
  const gauss_hermite_rule fifty = lookup_gauss_hermite_rule(50);
  const gauss_hermite_rule sixty = lookup_gauss_hermite_rule(60);
  EXPECT_EQ(sixty.nodes.size(), 50);
  EXPECT_EQ(sixty.nodes.data(), fifty.nodes.data());
  EXPECT_EQ(sixty.weights.data(), fifty.weights.data());
  EXPECT_THROW(lookup_gauss_hermite_rule(0), std::invalid_argument);
  EXPECT_THROW(lookup_gauss_hermite_rule(-3), std::invalid_argument);
}

TEST(GaussHermiteRule, RulesAreLaidOutInOneTableByTheirStart) {
  // Rule k starts at k (k − 1): its nodes, then its weights, then rule k + 1.
  const gauss_hermite_rule first = lookup_gauss_hermite_rule(1);
  for (index_t k = 1; k <= max_gauss_hermite_points; ++k) {
    const gauss_hermite_rule rule = lookup_gauss_hermite_rule(k);
    EXPECT_EQ(rule.nodes.data(), first.nodes.data() + k * (k - 1));
    EXPECT_EQ(rule.weights.data(), rule.nodes.data() + k);
  }
}

}  // namespace
}  // namespace norla
