#include "model/linear_linked/detail/weighted_gram_builder.h"

#include <algorithm>
#include <cmath>

#include "common/blas.h"
#include "common/panic.h"
#include "model/linear_linked/detail/kept_work_array.h"

namespace norla::model::linear_linked_detail {
namespace {

// Rows of X taken per pass: 512 rows of 100 columns fill 400 KiB per sign.
constexpr index_t block_rows = 512;

// out = beta out on the lower triangle; beta = 0 writes zeros whatever out held.
void scale_lower(index_t p, double beta, double* out) {
  for (index_t c = 0; c < p; ++c)
    for (index_t r = c; r < p; ++r) out[r + c * p] = beta == 0.0 ? 0.0 : beta * out[r + c * p];
}

}  // namespace

void weighted_gram_builder::lower(n_array_view<const double, 2> features,
                                  n_array_view<const double, 1> weights, double beta,
                                  double* out) {
  double* const outs[] = {out};
  lower_each(features, {weights.data(), weights.size(), 1}, beta, outs);
}

void weighted_gram_builder::lower_each(n_array_view<const double, 2> features,
                                       n_array_view<const double, 2> weights, double beta,
                                       std::span<double* const> outs) {
  const index_t n = features.rows();
  const index_t p = features.cols();
  const index_t count_of_matrices = weights.cols();
  if (static_cast<index_t>(outs.size()) != count_of_matrices || weights.rows() != n)
    panic("one n-vector of weights per output matrix", __LINE__, __FILE__);
  if (p == 0 || count_of_matrices == 0) return;
  const index_t block = std::min(block_rows, n);  // also the buffers' leading dimension
  double* const positive = kept_matrix(positive_rows_, block, p).data();
  double* const negative = kept_matrix(negative_rows_, block, p).data();
  const n_array_view<double, 1> positive_roots = kept_vector(positive_roots_, block);
  const n_array_view<double, 1> negative_roots = kept_vector(negative_roots_, block);
  const n_array_view<index_t, 1> positive_source = kept_vector(positive_source_, block);
  const n_array_view<index_t, 1> negative_source = kept_vector(negative_source_, block);
  const n_array_view<index_t, 1> written = kept_vector(written_, count_of_matrices);
  std::fill(written.begin(), written.end(), index_t{0});

  // X is read once, a block of rows at a time, for all the matrices; the
  // block's rows of A+ and A- are scaled into buffers that stay in cache while
  // the updates read them.
  const auto update = [&](const double* rows, index_t count, double alpha, index_t r) {
    if (count == 0) return;
    blas::syrk(blas::lower, blas::transpose, p, count, alpha, rows, block,
               written[r] != 0 ? 1.0 : beta, outs[static_cast<std::size_t>(r)], p);
    written[r] = 1;
  };
  for (index_t first = 0; first < n; first += block) {
    const index_t count = std::min(block, n - first);
    for (index_t r = 0; r < count_of_matrices; ++r) {
      index_t num_positive = 0;
      index_t num_negative = 0;
      for (index_t k = 0; k < count; ++k) {
        const double d = weights(first + k, r);
        if (d > 0.0 || std::isnan(d)) {
          positive_source[num_positive] = k;
          positive_roots[num_positive++] = std::sqrt(d);
        } else if (d < 0.0) {
          negative_source[num_negative] = k;
          negative_roots[num_negative++] = std::sqrt(-d);
        }
      }
      for (index_t j = 0; j < p; ++j) {
        const double* const x = features.data() + j * n + first;
        double* const a = positive + j * block;
        if (num_positive == count)  // every row in its own place
          for (index_t k = 0; k < count; ++k) a[k] = positive_roots[k] * x[k];
        else
          for (index_t k = 0; k < num_positive; ++k)
            a[k] = positive_roots[k] * x[positive_source[k]];
        double* const b = negative + j * block;
        for (index_t k = 0; k < num_negative; ++k)
          b[k] = negative_roots[k] * x[negative_source[k]];
      }
      update(positive, num_positive, 1.0, r);
      update(negative, num_negative, -1.0, r);
    }
  }
  for (index_t r = 0; r < count_of_matrices; ++r)
    if (written[r] == 0) scale_lower(p, beta, outs[static_cast<std::size_t>(r)]);
}

}  // namespace norla::model::linear_linked_detail
