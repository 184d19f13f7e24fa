// Evaluation of the smoothing polynomial
//   p_c(a) = c0 a^2 + c1 a^4 + c2 |a|^5 + c3 a^6 + c4 |a|^7
// and of the smoothed absolute value built on it.
#pragma once

#include <cmath>

namespace norla::model::regularizer_detail {

// -1 exactly when the sign bit is set, so sgn(-0.0) = -1.
inline double sign_of(double x) { return std::signbit(x) ? -1.0 : 1.0; }

// The band is open: |w| = eps is outside. A threshold of 0, below 0 or NaN
// leaves it empty.
inline bool in_smoothing_band(double w, double smoothing_threshold) {
  return std::abs(w) < smoothing_threshold;
}

// p_c^(order)(a), order 0 .. 4; powers are formed by multiplication.
double smoothing_polynomial(const double* c, double a, int order);

// d^order/dw^order p_c(w / eps) = p_c^(order)(w / eps) / eps^order, the
// divisions by eps made one at a time.
double smoothed_in_band(const double* c, double smoothing_threshold, double w, int order);

// s^(order)(w) for the smoothed absolute value s: the polynomial inside the
// band, and |w|, sgn(w), 0, 0, 0 outside it.
double smoothed_absolute_value(const double* c, double smoothing_threshold, double w, int order);

}  // namespace norla::model::regularizer_detail
