#include "common/real_fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norla {
namespace {

class RealFftTest : public ::testing::TestWithParam<int> {};

std::vector<double> random_signal(int n) {
  std::mt19937 rng(n);
  std::normal_distribution<double> normal;
  std::vector<double> x(n);
  for (double& v : x) v = normal(rng);
  return x;
}

// The n/2 + 1 coefficients of the direct sum, interleaved, as the FFT leaves them.
std::vector<double> direct_transform(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<double> result;
  for (int k = 0; k <= n / 2; ++k) {
    long double re = 0.0L, im = 0.0L;
    for (int t = 0; t < n; ++t) {
      const long double angle = -2.0L * std::numbers::pi_v<long double> * k * t / n;
      re += x[t] * std::cos(angle);
      im += x[t] * std::sin(angle);
    }
    result.push_back(static_cast<double>(re));
    result.push_back(static_cast<double>(im));
  }
  return result;
}

// `offset` shifts the buffer by whole doubles, so the transform also meets
// buffers of a different SIMD alignment than the ones before it.
std::vector<double> fft_of(const std::vector<double>& x, int offset = 0) {
  const int n = static_cast<int>(x.size());
  std::vector<double> storage(n + 2 + offset);
  double* buffer = storage.data() + offset;
  std::copy(x.begin(), x.end(), buffer);
  real_fft_forward(buffer, n);
  return {buffer, buffer + 2 * (n / 2 + 1)};
}

TEST_P(RealFftTest, MatchesTheDirectTransform) {
  const int n = GetParam();
  const auto x = random_signal(n);
  const auto actual = fft_of(x);
  const auto expected = direct_transform(x);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-12) << "coefficient " << i / 2;
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealFftTest, ::testing::Values(1, 2, 3, 8, 15));

TEST(RealFft, EmptyInputGivesAZeroCoefficient) {
  double buffer[2] = {7.0, 7.0};
  real_fft_forward(buffer, 0);
  EXPECT_EQ(buffer[0], 0.0);
  EXPECT_EQ(buffer[1], 0.0);
}

TEST(RealFft, NegativeLengthsAreRefused) {
  double buffer[2] = {7.0, 7.0};
  EXPECT_THROW(real_fft_forward(buffer, -1), std::length_error);
  EXPECT_EQ(buffer[0], 7.0);
}

TEST(RealFft, ConcurrentTransformsAgreeWithTheDirectSum) {
  // Planning is serialised inside; transforms of many lengths and buffer
  // alignments at once from several threads must each come out right.
  const std::vector<int> lengths = {5, 8, 15, 16, 31, 64, 97, 128, 3, 250, 1, 12};
  std::vector<std::vector<double>> inputs, expected;
  for (const int n : lengths) {
    inputs.push_back(random_signal(n));
    expected.push_back(direct_transform(inputs.back()));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round)
        for (std::size_t c = 0; c < lengths.size(); ++c) {
          const auto actual = fft_of(inputs[(c + t) % lengths.size()], (round + t) % 2);
          const auto& want = expected[(c + t) % lengths.size()];
          for (std::size_t i = 0; i < want.size(); ++i)
            if (!(std::abs(actual[i] - want[i]) <= 1e-10)) ++mismatches[t];
        }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int count : mismatches) EXPECT_EQ(count, 0);
}

// Transforms are planned once per length and buffer alignment and reused:
// the same length at every offset of the buffer, and more lengths than are
// kept, cycled twice so that evicted plans are made again, all come out right.
TEST(RealFftPlanReuse, LengthsAndAlignmentsInTurnMatchTheDirectSum) {
  for (int cycle = 0; cycle < 2; ++cycle)
    for (int n = 3; n <= 21; n += 2)
      for (int offset = 0; offset < 3; ++offset) {
        const auto x = random_signal(n);
        const auto actual = fft_of(x, offset);
        const auto expected = direct_transform(x);
        for (std::size_t i = 0; i < expected.size(); ++i)
          EXPECT_NEAR(actual[i], expected[i], 1e-12) << n << " " << offset << " " << i / 2;
      }
}

}  // namespace
}  // namespace norla
