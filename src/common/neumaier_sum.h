// Neumaier's compensated summation.
//
// A running sum s loses the low-order bits of every term smaller than s; the
// compensation c collects them: with t = s + x, the lost part is (s - t) + x
// when |s| >= |x| and (x - t) + s otherwise. The result s + c is exact to
// about one rounding of the true sum for any order of the terms, including
// cancellations such as 1e100 + 1 - 1e100 = 1 (where Kahan's form gives 0).
#pragma once

#include <algorithm>
#include <cmath>
#include <memory_resource>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "n_array/n_array.h"

namespace norla {

class neumaier_accumulator {
 public:
  neumaier_accumulator() = default;
  // Resumes a sum from its running sum and compensation.
  neumaier_accumulator(double running_sum, double compensation)
      : sum_(running_sum), compensation_(compensation) {}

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

  double running_sum() const { return sum_; }
  double compensation() const { return compensation_; }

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

// Compensated sums of count columns whose entries arrive a block of rows at a
// time: the sum of column c is bit for bit a neumaier_accumulator fed its
// entries in row order. Through a block, pairs of columns share SSE2
// registers (the compiler does not vectorise the choice between the two forms
// of the lost part by itself), two pairs side by side, so that their chains
// of dependent additions overlap.
class neumaier_column_accumulators {
 public:
  neumaier_column_accumulators(index_t count, std::pmr::memory_resource* resource)
      : series_(count, 2, resource) {
    for (index_t c = 0; c < count; ++c) series_(c, 0) = series_(c, 1) = 0.0;
  }

  // Columns [first, first + count) take, in row order, the rows x count
  // column-major block at data (leading dimension ld).
  void add(const double* data, index_t rows, index_t ld, index_t first, index_t count) {
    constexpr index_t group = 4;
    const double* columns[group];
    for (index_t c = 0; c < count; c += group) {
      const index_t width = std::min(group, count - c);
      for (index_t w = 0; w < width; ++w) columns[w] = data + (c + w) * ld;
      add(columns, 0, rows, first + c, width);
    }
  }

  // Columns [first, first + count) take, in row order, entries
  // [row_begin, row_begin + rows) of the arrays at columns[0], …,
  // columns[count − 1].
  void add(const double* const* columns, index_t row_begin, index_t rows, index_t first,
           index_t count) {
    double* sums = series_.col(0).data() + first;
    double* compensations = series_.col(1).data() + first;
    index_t c = 0;
#if defined(__SSE2__)
    for (; c + 4 <= count; c += 4)
      add_pairs<2>(columns + c, row_begin, rows, sums + c, compensations + c);
    for (; c + 2 <= count; c += 2)
      add_pairs<1>(columns + c, row_begin, rows, sums + c, compensations + c);
#endif
    for (; c < count; ++c) {
      neumaier_accumulator accumulator(sums[c], compensations[c]);
      for (index_t i = 0; i < rows; ++i) accumulator.add(columns[c][row_begin + i]);
      sums[c] = accumulator.running_sum();
      compensations[c] = accumulator.compensation();
    }
  }

  // neumaier_accumulator::result of column c.
  double sum(index_t c) const {
    return neumaier_accumulator(series_(c, 0), series_(c, 1)).result();
  }

  // out[c] = the sum of column c divided by rows, as neumaier_mean divides.
  void means(index_t rows, double* out) const {
    for (index_t c = 0; c < series_.rows(); ++c) out[c] = sum(c) / static_cast<double>(rows);
  }

 private:
#if defined(__SSE2__)
  // 2·pairs columns, the sums and compensations of columns 2w and 2w + 1 in
  // the lanes of s[w] and compensation[w]; the per-lane arithmetic of
  // neumaier_accumulator::add, both forms of the lost part formed and one
  // chosen by mask.
  template <int pairs>
  static void add_pairs(const double* const* columns, index_t row_begin, index_t rows,
                        double* sums, double* compensations) {
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d s[pairs], compensation[pairs];
    for (int w = 0; w < pairs; ++w) {
      s[w] = _mm_loadu_pd(sums + 2 * w);
      compensation[w] = _mm_loadu_pd(compensations + 2 * w);
    }
    for (index_t i = 0; i < rows; ++i) {
      for (int w = 0; w < pairs; ++w) {
        const index_t row = row_begin + i;
        const __m128d x =
            _mm_loadh_pd(_mm_load_sd(columns[2 * w] + row), columns[2 * w + 1] + row);
        const __m128d t = _mm_add_pd(s[w], x);
        const __m128d lost_of_x = _mm_add_pd(_mm_sub_pd(s[w], t), x);
        const __m128d lost_of_s = _mm_add_pd(_mm_sub_pd(x, t), s[w]);
        // |s| >= |x|, false where either is NaN.
        const __m128d s_larger =
            _mm_cmpge_pd(_mm_andnot_pd(sign, s[w]), _mm_andnot_pd(sign, x));
        compensation[w] = _mm_add_pd(
            compensation[w],
            _mm_or_pd(_mm_and_pd(s_larger, lost_of_x), _mm_andnot_pd(s_larger, lost_of_s)));
        s[w] = t;
      }
    }
    for (int w = 0; w < pairs; ++w) {
      _mm_storeu_pd(sums + 2 * w, s[w]);
      _mm_storeu_pd(compensations + 2 * w, compensation[w]);
    }
  }
#endif

  // Column 0 the running sums, column 1 their compensations.
  n_array<double, 2> series_;
};

// The compensated mean; NaN for no terms.
inline double neumaier_mean(n_array_view<const double, 1> terms) {
  return neumaier_sum(terms) / static_cast<double>(terms.size());
}

}  // namespace norla
