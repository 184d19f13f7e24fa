#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/real_fft.h"

namespace norla {
namespace {

// Coefficient b of the direct sum Σ_t x_t exp(-2πi t b / n).
std::complex<double> direct_coefficient(const double* x, int n, int b) {
  std::complex<long double> sum = 0.0L;
  for (int t = 0; t < n; ++t) {
    const long double angle = -2.0L * std::numbers::pi_v<long double> * b * t / n;
    sum += static_cast<long double>(x[t]) * std::polar(1.0L, angle);
  }
  return {static_cast<double>(sum.real()), static_cast<double>(sum.imag())};
}

// Transforms are planned once per length and buffer alignment and reused:
// the same length at every offset of the buffer, and more lengths than are
// kept, cycled twice so that evicted plans are made again, all come out right.
TEST(RealFftPlanReuse, LengthsAndAlignmentsInTurnMatchTheDirectSum) {
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  std::vector<double> storage(200);
  for (int cycle = 0; cycle < 2; ++cycle)
    for (int n = 3; n <= 21; n += 2)
      for (int offset = 0; offset < 3; ++offset) {
        double* buffer = storage.data() + offset;
        std::vector<double> x(n);
        for (double& v : x) v = normal(rng);
        std::copy(x.begin(), x.end(), buffer);
        real_fft_forward(buffer, n);
        for (int b = 0; b <= n / 2; ++b) {
          const auto expected = direct_coefficient(x.data(), n, b);
          EXPECT_NEAR(buffer[2 * b], expected.real(), 1e-12) << n << " " << offset << " " << b;
          EXPECT_NEAR(buffer[2 * b + 1], expected.imag(), 1e-12) << n << " " << offset << " " << b;
        }
      }
}

}  // namespace
}  // namespace norla
