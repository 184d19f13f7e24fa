// Neumaier's compensated summation.
//
// A running sum s loses the low-order bits of every term smaller than s; the
// compensation c collects them: with t = s + x, the lost part is (s - t) + x
// when |s| >= |x| and (x - t) + s otherwise. The result s + c is exact to
// about one rounding of the true sum for any order of the terms, including
// cancellations such as 1e100 + 1 - 1e100 = 1 (where Kahan's form gives 0).
#pragma once

#include <cmath>

#include "n_array/n_array.h"

namespace norla {

class neumaier_accumulator {
 public:
  void add(double x) {
    const double t = sum_ + x;
    if (std::fabs(sum_) >= std::fabs(x)) {
      compensation_ += (sum_ - t) + x;
    } else {
      compensation_ += (x - t) + sum_;
    }
    sum_ = t;
  }

  // Once the running sum is no longer finite the compensation holds
  // inf - inf = NaN; the running sum itself then says more (an infinite term
  // or an overflow stays infinite rather than turning into NaN).
  double result() const { return std::isfinite(sum_) ? sum_ + compensation_ : sum_; }

 private:
  double sum_ = 0.0;
  double compensation_ = 0.0;
};

// Compensated sum of the terms in index order; 0.0 for none.
inline double neumaier_sum(n_array_view<const double, 1> terms) {
  neumaier_accumulator accumulator;
  for (const double x : terms) accumulator.add(x);
  return accumulator.result();
}

// out[c] = neumaier_sum of column c, bit for bit, for the count columns of a
// rows x count column-major block (leading dimension ld). Four columns are
// summed side by side: their chains of dependent additions are independent and
// overlap, where one sum alone waits on each addition in turn.
inline void neumaier_column_sums(const double* data, index_t rows, index_t ld, index_t count,
                                 double* out) {
  constexpr index_t width = 4;
  index_t first = 0;
  for (; first + width <= count; first += width) {
    neumaier_accumulator accumulators[width];
    for (index_t i = 0; i < rows; ++i)
      for (index_t c = 0; c < width; ++c) accumulators[c].add(data[i + (first + c) * ld]);
    for (index_t c = 0; c < width; ++c) out[first + c] = accumulators[c].result();
  }
  for (; first < count; ++first)
    out[first] = neumaier_sum(n_array_view<const double, 1>(data + first * ld, rows));
}

// The compensated mean; NaN for no terms.
inline double neumaier_mean(n_array_view<const double, 1> terms) {
  return neumaier_sum(terms) / static_cast<double>(terms.size());
}

}  // namespace norla
