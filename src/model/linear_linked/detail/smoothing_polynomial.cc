/*
 * Evaluates the smoothing polynomial in the scaled variable a = w / eps, and its derivatives of
 * order 0 to 4. smoothed_in_band converts those derivatives back to w by the chain rule.
 * smoothed_absolute_value chooses between that polynomial inside the band and the exact
 * derivatives of |w| outside it.
 */
#include "model/linear_linked/detail/smoothing_polynomial.h"

#include "common/panic.h"

namespace norla::model::regularizer_detail {

double smoothing_polynomial(const double* c, double a, int order) {
  // The sgn factors come from d/da |a|^n = n sgn(a) |a|^(n-1). At a = 0 each of them multiplies a
  // zero power, so the sign chosen for -0.0 does not change the result.
  const double sgn = sign_of(a);
  const double abs_a = std::abs(a);
  const double a2 = a * a;
  const double a3 = a2 * a;
  const double a4 = a2 * a2;
  switch (order) {
    case 0: {
      const double a6 = a4 * a2;
      return c[0] * a2 + c[1] * a4 + c[2] * (abs_a * a4) + c[3] * a6 + c[4] * (abs_a * a6);
    }
    case 1: {
      const double a5 = a4 * a;
      const double a6 = a4 * a2;
      return 2.0 * c[0] * a + 4.0 * c[1] * a3 + 5.0 * c[2] * sgn * a4 + 6.0 * c[3] * a5 +
             7.0 * c[4] * sgn * a6;
    }
    case 2: {
      const double abs_a3 = abs_a * a2;
      const double abs_a5 = abs_a * a4;
      return 2.0 * c[0] + 12.0 * c[1] * a2 + 20.0 * c[2] * abs_a3 + 30.0 * c[3] * a4 +
             42.0 * c[4] * abs_a5;
    }
    case 3:
      return 24.0 * c[1] * a + 60.0 * c[2] * sgn * a2 + 120.0 * c[3] * a3 +
             210.0 * c[4] * sgn * a4;
    case 4: {
      const double abs_a3 = abs_a * a2;
      return 24.0 * c[1] + 120.0 * c[2] * abs_a + 360.0 * c[3] * a2 + 840.0 * c[4] * abs_a3;
    }
    default:
      // Orders outside 0 to 4 end in panic, both here and through both callers below.
      panic("smoothing polynomial derivative order out of range", __LINE__, __FILE__);
  }
}

double smoothed_in_band(const double* c, double smoothing_threshold, double w, int order) {
  double result = smoothing_polynomial(c, w / smoothing_threshold, order);
  // Each derivative in w carries a factor of 1/eps: with eps = 0.5 and order 2, the a-derivative
  // is divided twice, which is a factor of 4.
  for (int k = 0; k < order; ++k) result /= smoothing_threshold;
  return result;
}

double smoothed_absolute_value(const double* c, double smoothing_threshold, double w,
                               int order) {
  // Outside the band, including |w| = eps exactly, the exact values are used. The derivatives of
  // |w| of order 2 and up are zero there.
  if (in_smoothing_band(w, smoothing_threshold))
    return smoothed_in_band(c, smoothing_threshold, w, order);
  switch (order) {
    case 0:
      return std::abs(w);
    case 1:
      return sign_of(w);
    default:
      return 0.0;
  }
}

}  // namespace norla::model::regularizer_detail
