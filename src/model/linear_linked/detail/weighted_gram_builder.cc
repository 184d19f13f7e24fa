#include "model/linear_linked/detail/weighted_gram_builder.h"

#include <algorithm>
#include <cmath>

#include "common/blas.h"
#include "model/linear_linked/detail/kept_work_array.h"

namespace norla::model::linear_linked_detail {
namespace {

// Rows scaled per rank-k update: 512 rows of 100 columns fill 400 KiB.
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
  const index_t n = features.rows();
  const index_t p = features.cols();
  if (p == 0) return;
  const n_array_view<double, 1> roots = kept_vector(roots_, n);
  const n_array_view<index_t, 1> source_rows = kept_vector(source_rows_, n);

  // Positive (and NaN) weights first, then the negative ones.
  index_t kept = 0;
  for (index_t i = 0; i < n; ++i) {
    const double d = weights[i];
    if (d > 0.0 || std::isnan(d)) {
      source_rows[kept] = i;
      roots[kept++] = std::sqrt(d);
    }
  }
  const index_t positive = kept;
  for (index_t i = 0; i < n; ++i) {
    const double d = weights[i];
    if (d < 0.0) {
      source_rows[kept] = i;
      roots[kept++] = std::sqrt(-d);
    }
  }
  const index_t negative = kept - positive;

  // Each part is added a block of rows at a time, scaled into a buffer that
  // stays in cache while the update reads it.
  bool written = false;
  const auto add_rows = [&](index_t first, index_t count, double alpha) {
    for (index_t start = first; start < first + count; start += block_rows) {
      const index_t rows = std::min(block_rows, first + count - start);
      double* const scaled = kept_matrix(scaled_, rows, p).data();
      for (index_t j = 0; j < p; ++j) {
        const double* const x = features.data() + j * n;
        double* const s = scaled + j * rows;
        if (positive == n || negative == n)  // every row kept, in its own order
          for (index_t k = 0; k < rows; ++k) s[k] = roots[start + k] * x[start + k];
        else
          for (index_t k = 0; k < rows; ++k) s[k] = roots[start + k] * x[source_rows[start + k]];
      }
      blas::syrk(blas::lower, blas::transpose, p, rows, alpha, scaled, rows,
                 written ? 1.0 : beta, out, p);
      written = true;
    }
  };
  add_rows(0, positive, 1.0);
  add_rows(positive, negative, -1.0);
  if (!written) scale_lower(p, beta, out);
}

}  // namespace norla::model::linear_linked_detail
