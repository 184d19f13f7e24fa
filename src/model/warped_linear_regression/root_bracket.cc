#include "model/warped_linear_regression/root_bracket.h"

#include <algorithm>
#include <cmath>

namespace norla {

root_bracket::root_bracket(double lower, double upper, double lower_value, double upper_value)
    : lower(lower),
      upper(upper),
      lower_sign(std::copysign(1.0, lower_value)),
      upper_sign(std::copysign(1.0, upper_value)) {}

void root_bracket::update(double x, double residual) {
  const double sign = std::signbit(residual) ? -1.0 : 1.0;
  if (lower_sign * sign == -1.0) {
    upper = x;
    upper_sign = sign;
  } else {
    lower = x;
    lower_sign = sign;
  }
}

double root_bracket::safeguard(double x, double threshold) const {
  if (lower_sign * upper_sign != -1.0) return x;
  const double low = std::min(lower, upper);
  const double high = std::max(lower, upper);
  // Written with comparisons so that a NaN proposal passes through as NaN.
  double clamped = x;
  if (clamped < low) clamped = low;
  if (clamped > high) clamped = high;
  // Relative distance to the nearer end; NaN for a bracket of zero width,
  // which keeps the clamped point.
  const double distance =
      std::min(std::fabs(upper - clamped), std::fabs(lower - clamped)) / std::fabs(upper - lower);
  if (threshold > distance) return lower + 0.5 * (upper - lower);
  return clamped;
}

}  // namespace norla
