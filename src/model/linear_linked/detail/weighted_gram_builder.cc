#include "model/linear_linked/detail/weighted_gram_builder.h"

#include <cmath>

#include "common/blas.h"
#include "model/linear_linked/detail/kept_work_array.h"

namespace norla::model::linear_linked_detail {
namespace {

// out = beta out on the lower triangle; beta = 0 writes zeros whatever out held.
void scale_lower(index_t p, double beta, double* out) {
  for (index_t c = 0; c < p; ++c)
    for (index_t r = c; r < p; ++r) out[r + c * p] = beta == 0.0 ? 0.0 : beta * out[r + c * p];
}

}  // namespace

void weighted_gram_builder::lower(n_array_view<const double, 2> features,
                          n_array_view<const double, 1> weights, double beta, double* out) {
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

  // A copy of X with leading dimension n, so both parts are blocks of it.
  const index_t ld = n;
  if (kept > 0) {
    double* const scaled = kept_matrix(scaled_, ld, p).data();
    for (index_t j = 0; j < p; ++j) {
      const double* const x = features.data() + j * n;
      double* const s = scaled + j * ld;
      if (positive == n || negative == n)  // every row kept, in its own order
        for (index_t k = 0; k < n; ++k) s[k] = roots[k] * x[k];
      else
        for (index_t k = 0; k < kept; ++k) s[k] = roots[k] * x[source_rows[k]];
    }
  }
  if (positive > 0)
    blas::syrk(blas::lower, blas::transpose, p, positive, 1.0, scaled_.data(), ld, beta, out, p);
  else
    scale_lower(p, beta, out);
  if (negative > 0)
    blas::syrk(blas::lower, blas::transpose, p, negative, -1.0, scaled_.data() + positive, ld,
               1.0, out, p);
}

}  // namespace norla::model::linear_linked_detail
