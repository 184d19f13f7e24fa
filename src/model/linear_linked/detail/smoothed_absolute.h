// The absolute value smoothed inside |w| < eps: the polynomial of
// smoothing_polynomial.h whose value and first four derivatives match |w| at
// |w| = eps, so s has four continuous derivatives. Shared by the lasso and
// elastic-net penalties.
#pragma once

#include <array>

#include "n_array/n_array.h"

namespace norla::model::regularizer_detail {

class smoothed_absolute {
 public:
  // A threshold of 0 (no smoothing) leaves the coefficients NaN; they are
  // never read since the band is empty.
  explicit smoothed_absolute(double smoothing_threshold);

  double smoothing_threshold() const { return smoothing_threshold_; }

  // s^(order)(w), order 0 .. 4.
  double operator()(double w, int order) const;

 private:
  double smoothing_threshold_;
  std::array<double, 5> coefficients_;
};

// out_i = m_i^2 s^(order)(w_i) inside the band and 0.0 outside, where s^(order)
// vanishes for order >= 2: 0.0 rather than 0 times a multiplier that may not
// be finite. Returns the number of weights inside the band.
index_t write_band_terms(const smoothed_absolute& s, n_array_view<const double, 1> w,
                         n_array_view<const double, 1> multipliers, n_array_view<double, 1> out,
                         int order);

}  // namespace norla::model::regularizer_detail
