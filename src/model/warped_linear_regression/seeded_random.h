// Reproducible random draws of the warped model: the start point and the
// re-draws of degenerate warping steps.
//
// The draws follow a fixed recipe on top of the 32-bit Mersenne twister, so
// that a seed gives the same numbers with every standard library (the
// library's distributions are free to differ between implementations).
#pragma once

#include <random>

namespace norla::model::warped_linear_regression_detail {

// A double in [0, 1) from two engine outputs r0, r1:
// (r0 + r1 * 2^32) / 2^64, with a result that rounds up to 1 replaced by the
// largest double below 1.
double canonical_53(std::mt19937& engine);

// A double in [-1, 1): 2 u - 1 with u = canonical_53.
double uniform_minus_one_one(std::mt19937& engine);

// Standard normal draws by Marsaglia's polar method. Each accepted pair
// (x, y) in the unit disc yields y m now and keeps x m for the next draw,
// with m = sqrt(-2 log(s) / s), s = x^2 + y^2. A kept value lives as long as
// the distribution object.
class polar_normal_distribution {
 public:
  double operator()(std::mt19937& engine);

 private:
  bool has_saved_ = false;
  double saved_ = 0.0;
};

}  // namespace norla::model::warped_linear_regression_detail
