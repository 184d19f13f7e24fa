/*
 * Makes uniform and standard normal draws from raw std::mt19937 outputs by a fixed recipe.
 * polar_normal_distribution keeps the second value of each accepted pair in its members, so calls
 * alternate between drawing a new pair and returning the kept value.
 */
#include "model/warped_linear_regression/seeded_random.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace norla::model::warped_linear_regression_detail {

double canonical_53(std::mt19937& engine) {
  constexpr double two_32 = 4294967296.0;
  const double r0 = static_cast<double>(engine());
  const double r1 = static_cast<double>(engine());
  // r0 + r1 * 2^32 needs 64 bits and rounds to 53; the division by 2^64 is exact.
  const double u = (r0 + r1 * two_32) / (two_32 * two_32);
  // Rounding r0 + r1·2^32 to 53 bits can give exactly 2^64, and so u = 1.0.
  return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

double uniform_minus_one_one(std::mt19937& engine) { return 2.0 * canonical_53(engine) - 1.0; }

double polar_normal_distribution::operator()(std::mt19937& engine) {
  if (has_saved_) {
    has_saved_ = false;
    return saved_;
  }
  double x;
  double y;
  double s;
  do {
    x = uniform_minus_one_one(engine);
    y = uniform_minus_one_one(engine);
    s = x * x + y * y;
  } while (s > 1.0 || s == 0.0);
  const double m = std::sqrt(-2.0 * std::log(s) / s);
  saved_ = x * m;
  has_saved_ = true;
  return y * m;
}

}  // namespace norla::model::warped_linear_regression_detail
