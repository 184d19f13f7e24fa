// Neumaier's compensated summation.
//
// A running sum s loses the low-order bits of every term smaller than s; the
// compensation c collects them: with t = s + x, the lost part is (s - t) + x
// when |s| >= |x| and (x - t) + s otherwise. The result s + c is exact to
// about one rounding of the true sum for any order of the terms, including
// cancellations such as 1e100 + 1 - 1e100 = 1 (where Kahan's form gives 0).
#pragma once

#include <cmath>
#include <memory_resource>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Compensated sums of count series whose terms arrive a row at a time, one
// term per series: series c is bit for bit a neumaier_accumulator fed the c-th
// entry of every row in turn. The series lie side by side so that the
// additions of one row run two series per instruction; the compiler does not
// vectorise the choice between the two forms of the lost part by itself.
class neumaier_row_sums {
 public:
  neumaier_row_sums(index_t count, std::pmr::memory_resource* resource)
      : series_(count, 2, resource) {
    for (index_t c = 0; c < count; ++c) series_(c, 0) = series_(c, 1) = 0.0;
  }

  void add(const double* row) {
    const index_t count = series_.rows();
    double* sums = series_.col(0).data();
    double* compensations = series_.col(1).data();
    index_t c = 0;
#if defined(__SSE2__)
    // The per-lane arithmetic of neumaier_accumulator::add, both forms of the
    // lost part formed and one chosen by mask.
    const __m128d sign = _mm_set1_pd(-0.0);
    for (; c + 2 <= count; c += 2) {
      const __m128d s = _mm_loadu_pd(sums + c);
      const __m128d x = _mm_loadu_pd(row + c);
      const __m128d t = _mm_add_pd(s, x);
      const __m128d lost_of_x = _mm_add_pd(_mm_sub_pd(s, t), x);
      const __m128d lost_of_s = _mm_add_pd(_mm_sub_pd(x, t), s);
      // |s| >= |x|, false where either is NaN.
      const __m128d s_larger = _mm_cmpge_pd(_mm_andnot_pd(sign, s), _mm_andnot_pd(sign, x));
      const __m128d lost =
          _mm_or_pd(_mm_and_pd(s_larger, lost_of_x), _mm_andnot_pd(s_larger, lost_of_s));
      _mm_storeu_pd(compensations + c, _mm_add_pd(_mm_loadu_pd(compensations + c), lost));
      _mm_storeu_pd(sums + c, t);
    }
#endif
    for (; c < count; ++c) {
      const double s = sums[c];
      const double x = row[c];
      const double t = s + x;
      if (std::fabs(s) >= std::fabs(x)) {
        compensations[c] += (s - t) + x;
      } else {
        compensations[c] += (x - t) + s;
      }
      sums[c] = t;
    }
  }

  // out[c] = the sum of series c divided by rows, as neumaier_mean divides.
  void means(index_t rows, double* out) const {
    for (index_t c = 0; c < series_.rows(); ++c) {
      const double s = series_(c, 0);
      out[c] = (std::isfinite(s) ? s + series_(c, 1) : s) / static_cast<double>(rows);
    }
  }

 private:
  // Column 0 the running sums, column 1 their compensations.
  n_array<double, 2> series_;
};

// The compensated mean; NaN for no terms.
inline double neumaier_mean(n_array_view<const double, 1> terms) {
  return neumaier_sum(terms) / static_cast<double>(terms.size());
}

}  // namespace norla
