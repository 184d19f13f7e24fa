#include "common/neumaier_sum.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace norla {
namespace {

double sum_of(std::vector<double> terms) {
  return neumaier_sum({terms.data(), static_cast<index_t>(terms.size())});
}

TEST(NeumaierSum, RecoversTermsLostToCancellation) {
  // A plain or Kahan sum gives 0 for the first two.
  EXPECT_EQ(sum_of({1e100, 1.0, -1e100}), 1.0);
  EXPECT_EQ(sum_of({1.0, 1e100, 1.0, -1e100}), 2.0);
  EXPECT_EQ(sum_of({1e16, 1.0, 1.0, 1.0, 1.0, -1e16}), 4.0);
}

TEST(NeumaierSum, MatchesTheExactSumOfManySmallTerms) {
  // 0.1 is inexact; the exact sum of n copies of its double is n * 0.1
  // rounded once, which a plain loop misses by many ulps.
  std::vector<double> terms(1'000'000, 0.1);
  double plain = 0.0;
  for (double x : terms) plain += x;
  const double exact = 100000.0;  // 1e6 * 0.1000000000000000055511... rounded once
  EXPECT_EQ(sum_of(terms), exact);
  EXPECT_NE(plain, exact);
}

TEST(NeumaierSum, EmptyIsZeroAndNonFiniteTermsStayVisible) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(sum_of({}), 0.0);
  EXPECT_EQ(sum_of({1.0, inf, 2.0}), inf);
  EXPECT_EQ(sum_of({-inf}), -inf);
  EXPECT_TRUE(std::isnan(sum_of({inf, -inf})));
  EXPECT_TRUE(std::isnan(sum_of({1.0, std::nan("")})));
}

}  // namespace
}  // namespace norla
