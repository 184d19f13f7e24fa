#include "model/linear_linked/detail/weighted_gram_builder.h"

#include <algorithm>
#include <cmath>

#include "common/blas.h"
#include "common/panic.h"
#include "common/parallel_for.h"
#include "model/linear_linked/detail/kept_work_array.h"

namespace norla::model::linear_linked_detail {
namespace {

// Rows of X taken per pass: 512 rows of 100 columns fill 400 KiB per sign.
constexpr index_t block_rows = 512;

// Rows per task, all of them for a wide matrix: at least one pass, whose rank-k updates (rows p^2 / 2
// multiply-adds) far outweigh adding the task's partial result (p^2 / 2 adds);
// small tasks keep the threads evenly loaded. The partials of all tasks
// together stay within 16 MiB; beyond that a task takes more rows. A function
// of the shape alone, so the same tasks, and the same numbers, come at any
// thread count.
index_t chunk_rows(index_t n, index_t p, index_t count_of_matrices) {
  if (p > row_split_max_columns) return std::max(n, index_t{1});
  constexpr index_t partial_bytes = index_t{16} << 20;
  const index_t bytes_per_chunk = static_cast<index_t>(sizeof(double)) * p * p * count_of_matrices;
  const index_t max_chunks = std::max<index_t>(1, partial_bytes / bytes_per_chunk);
  const index_t spread = (n + max_chunks - 1) / max_chunks;
  return std::max(block_rows, (spread + block_rows - 1) / block_rows * block_rows);
}

// out = beta out on the lower triangle; beta = 0 writes zeros whatever out held.
void scale_lower(index_t p, double beta, double* out) {
  for (index_t c = 0; c < p; ++c)
    for (index_t r = c; r < p; ++r) out[r + c * p] = beta == 0.0 ? 0.0 : beta * out[r + c * p];
}

// out += partial on the lower triangle.
void add_lower(index_t p, const double* partial, double* out) {
  for (index_t c = 0; c < p; ++c)
    for (index_t r = c; r < p; ++r) out[r + c * p] += partial[r + c * p];
}

}  // namespace

void weighted_gram_builder::scaled_rows::reserve(index_t block, index_t p) {
  kept_matrix(positive, block, p);
  kept_matrix(negative, block, p);
  kept_vector(positive_roots, block);
  kept_vector(negative_roots, block);
  kept_vector(positive_source, block);
  kept_vector(negative_source, block);
}

void weighted_gram_builder::scaled_rows::scale(n_array_view<const double, 2> features,
                                               const double* weights, index_t first,
                                               index_t count, index_t block) {
  const index_t n = features.rows();
  num_positive = 0;
  num_negative = 0;
  for (index_t k = 0; k < count; ++k) {
    const double d = weights[first + k];
    if (d > 0.0 || std::isnan(d)) {
      positive_source[num_positive] = k;
      positive_roots[num_positive++] = std::sqrt(d);
    } else if (d < 0.0) {
      negative_source[num_negative] = k;
      negative_roots[num_negative++] = std::sqrt(-d);
    }
  }
  for (index_t j = 0; j < features.cols(); ++j) {
    const double* const x = features.data() + j * n + first;
    double* const a = positive.data() + j * block;
    if (num_positive == count)  // every row in its own place
      for (index_t k = 0; k < count; ++k) a[k] = positive_roots[k] * x[k];
    else
      for (index_t k = 0; k < num_positive; ++k) a[k] = positive_roots[k] * x[positive_source[k]];
    double* const b = negative.data() + j * block;
    for (index_t k = 0; k < num_negative; ++k) b[k] = negative_roots[k] * x[negative_source[k]];
  }
}

void weighted_gram_builder::lower(n_array_view<const double, 2> features,
                                  n_array_view<const double, 1> weights, double beta,
                                  double* out) {
  double* const outs[] = {out};
  lower_each(features, {weights.data(), weights.size(), 1}, beta, outs);
}

// Rows go to tasks in chunks fixed by the shape alone. The first chunk's
// updates land in out itself; each other chunk sums into a p x p partial of
// its own, and the partials are added to out in chunk order, so the numbers
// are the same whichever thread ran which chunk.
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
  const index_t chunk = chunk_rows(n, p, count_of_matrices);
  const index_t num_chunks = n == 0 ? 1 : (n + chunk - 1) / chunk;
  const index_t workers =
      std::min(parallel_worker_count(n * p * (p + 1) / 2 * count_of_matrices), num_chunks);
  if (static_cast<index_t>(scaled_.size()) < workers) scaled_.resize(static_cast<std::size_t>(workers));
  for (index_t w = 0; w < workers; ++w) scaled_[static_cast<std::size_t>(w)].reserve(block, p);
  double* const partials =
      kept_matrix(partials_, p * p, (num_chunks - 1) * count_of_matrices).data();
  const n_array_view<index_t, 2> written =
      kept_matrix(written_, count_of_matrices, num_chunks);
  std::fill_n(written.data(), written.num_elements(), index_t{0});

  const auto target = [&](index_t c, index_t r) {
    return c == 0 ? outs[static_cast<std::size_t>(r)]
                  : partials + ((c - 1) * count_of_matrices + r) * p * p;
  };
  const auto sum_chunk = [&](index_t c, index_t worker) {
    scaled_rows& rows = scaled_[static_cast<std::size_t>(worker)];
    const auto update = [&](const double* part, index_t num, double alpha, index_t r) {
      if (num == 0) return;
      blas::syrk(blas::lower, blas::transpose, p, num, alpha, part, block,
                 written(r, c) != 0 ? 1.0 : c == 0 ? beta : 0.0, target(c, r), p);
      written(r, c) = 1;
    };
    const index_t end = std::min(n, (c + 1) * chunk);
    for (index_t first = c * chunk; first < end; first += block) {
      const index_t count = std::min(block, end - first);
      for (index_t r = 0; r < count_of_matrices; ++r) {
        rows.scale(features, weights.col(r).data(), first, count, block);
        update(rows.positive.data(), rows.num_positive, 1.0, r);
        update(rows.negative.data(), rows.num_negative, -1.0, r);
      }
    }
  };
  // One chunk runs here, its updates free to use the kit's threads.
  if (num_chunks == 1)
    sum_chunk(0, 0);
  else
    parallel_for(num_chunks, workers, sum_chunk);

  for (index_t r = 0; r < count_of_matrices; ++r) {
    double* const out = outs[static_cast<std::size_t>(r)];
    if (written(r, 0) == 0) scale_lower(p, beta, out);
    for (index_t c = 1; c < num_chunks; ++c)
      if (written(r, c) != 0) add_lower(p, target(c, r), out);
  }
}

}  // namespace norla::model::linear_linked_detail
