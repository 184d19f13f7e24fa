// Pieces shared by the element-wise loss links.
#pragma once

#include <algorithm>
#include <cmath>

#include "common/parallel_for.h"
#include "n_array/n_array.h"

namespace norla::model::loss_link_detail {

// s(u) = 1 / (exp(-u) + 1): saturates at 0 or 1, never NaN for a number.
inline double logistic_sigmoid(double u) { return 1.0 / (std::exp(-u) + 1.0); }

// s(u) and b = 1 - s(u), the two factors of s' = s b.
struct sigmoid_pair {
  double s;
  double b;
};
inline sigmoid_pair logistic_sigmoid_pair(double u) {
  const double s = logistic_sigmoid(u);
  return {s, 1.0 - s};
}

// An input shorter than the output would be read past its end.
void check_input_covers_output(n_array_view<const double, 1> input,
                               n_array_view<const double, 1> output);

// body(first, last) over [0, n) in blocks, spread over parallel_for's threads
// when there are several: each entry's exp and log cost tens of nanoseconds,
// and an entry's value does not depend on the block it falls in.
template <class Body>
void for_each_block_of_entries(index_t n, Body&& body) {
  constexpr index_t block = 4096;
  if (n <= block) {
    body(index_t{0}, n);
    return;
  }
  constexpr index_t work_per_entry = 32;  // an exp or a log, in multiply-adds
  parallel_for((n + block - 1) / block, parallel_worker_count(work_per_entry * n),
               [&](index_t b, index_t) {
    body(b * block, std::min(n, (b + 1) * block));
  });
}

// out_i = f(u_i) over the output's entries. Entry i of u is read before entry
// i of out is written, so out may alias u.
template <class F>
void apply_elementwise(n_array_view<const double, 1> u, n_array_view<double, 1> out, F&& f) {
  check_input_covers_output(u, out);
  for_each_block_of_entries(out.size(), [&](index_t first, index_t last) {
    for (index_t i = first; i < last; ++i) out[i] = f(u[i]);
  });
}

// out_i = f(y_i, u_i), likewise.
template <class F>
void apply_elementwise(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                       n_array_view<double, 1> out, F&& f) {
  check_input_covers_output(y, out);
  check_input_covers_output(u, out);
  for_each_block_of_entries(out.size(), [&](index_t first, index_t last) {
    for (index_t i = first; i < last; ++i) out[i] = f(y[i], u[i]);
  });
}

}  // namespace norla::model::loss_link_detail
