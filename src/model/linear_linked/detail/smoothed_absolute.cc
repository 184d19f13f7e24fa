/*
 * Builds the smoothed absolute value for one threshold and evaluates it over vectors of weights.
 * The constructor asks smoothing_system for the five polynomial coefficients and keeps them.
 * operator() passes them, with eps, to smoothed_absolute_value. write_band_terms uses the same
 * open band test, so the terms it writes and the polynomial branch cover the same weights.
 */
#include "model/linear_linked/detail/smoothed_absolute.h"

#include <algorithm>
#include <limits>

#include "model/linear_linked/detail/smoothing_polynomial.h"
#include "model/linear_linked/detail/smoothing_system.h"

namespace norla::model::regularizer_detail {

smoothed_absolute::smoothed_absolute(double smoothing_threshold)
    : smoothing_threshold_(smoothing_threshold) {
  const smoothing_system system(smoothing_threshold);
  if (smoothing_threshold != 0.0) {
    // Value and first four derivatives of |w| at w = eps.
    system.solve({smoothing_threshold, 1.0, 0.0, 0.0, 0.0},
                 {coefficients_.data(), static_cast<index_t>(coefficients_.size())});
  } else {
    std::fill(coefficients_.begin(), coefficients_.end(),
              std::numeric_limits<double>::quiet_NaN());
  }
}

double smoothed_absolute::operator()(double w, int order) const {
  return smoothed_absolute_value(coefficients_.data(), smoothing_threshold_, w, order);
}

index_t write_band_terms(const smoothed_absolute& s, n_array_view<const double, 1> w,
                         n_array_view<const double, 1> multipliers, n_array_view<double, 1> out,
                         int order) {
  const double eps = s.smoothing_threshold();
  index_t num_in_band = 0;
  // The loop runs over out.size(), so w and multipliers need at least that many entries; their
  // sizes are not checked here.
  for (index_t i = 0; i < out.size(); ++i) {
    if (in_smoothing_band(w[i], eps)) {
      // The multiplier enters squared, so its sign is lost: m = -2 with s' = 0.5 gives 4 * 0.5 =
      // 2.
      out[i] = (multipliers[i] * multipliers[i]) * s(w[i], order);
      ++num_in_band;
    } else {
      out[i] = 0.0;
    }
  }
  return num_in_band;
}

}  // namespace norla::model::regularizer_detail
