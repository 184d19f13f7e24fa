#include "common/real_fft.h"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace norla {
namespace {

class RealFftTest : public ::testing::TestWithParam<int> {};

TEST_P(RealFftTest, MatchesTheDirectTransform) {
  const int n = GetParam();
  std::mt19937 rng(n);
  std::normal_distribution<double> normal;
  std::vector<double> x(n);
  for (double& v : x) v = normal(rng);
  std::vector<double> buffer(n + 2);
  std::copy(x.begin(), x.end(), buffer.begin());
  real_fft_forward(buffer.data(), n);

  for (int k = 0; k <= n / 2; ++k) {
    long double re = 0.0L, im = 0.0L;
    for (int t = 0; t < n; ++t) {
      const long double angle = -2.0L * std::numbers::pi_v<long double> * k * t / n;
      re += x[t] * std::cos(angle);
      im += x[t] * std::sin(angle);
    }
    EXPECT_NEAR(buffer[2 * k], static_cast<double>(re), 1e-12) << "k = " << k;
    EXPECT_NEAR(buffer[2 * k + 1], static_cast<double>(im), 1e-12) << "k = " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealFftTest, ::testing::Values(1, 2, 3, 8, 15));

TEST(RealFft, EmptyInputGivesAZeroCoefficient) {
  double buffer[2] = {7.0, 7.0};
  real_fft_forward(buffer, 0);
  EXPECT_EQ(buffer[0], 0.0);
  EXPECT_EQ(buffer[1], 0.0);
}

}  // namespace
}  // namespace norla
