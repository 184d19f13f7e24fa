// X^T diag(d) X, the loss part of every Hessian of a linear-linked model and
// of its derivatives along the hyperparameters.
#pragma once

#include <span>
#include <vector>

#include "common/blas_threads.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

// Matrices of at most this many columns, those of the fits whose numbers do
// not depend on the thread count, are summed over blocks of rows on
// parallel_for's threads, with a partial p x p result per task. A wider one
// is summed in one task, whose rank-k updates the kit splits over its own
// threads well: their p x p output is large enough.
inline constexpr index_t row_split_max_columns = reproducible_max_features;

// With d = d+ - d- split by sign, X^T diag(d) X = A+^T A+ - A-^T A-, where A+
// holds the rows sqrt(d+_i) x_i and A- the rows sqrt(d-_i) x_i. Each part is
// added by symmetric rank-k updates of the lower triangle, which touch half the
// entries of a general product and pack their operand without transposing it,
// one block of rows of X at a time.
// Rows with d_i = 0 add nothing and are left out; NaN and infinite weights go
// to the part of their sign (NaN to A+) and reach the result as they would
// through the product.
//
// Blocks of rows are spread over threads (parallel_for) with a fixed split,
// so the numbers do not depend on the thread count. The work arrays are kept
// between calls, so that a caller forming many matrices of one shape
// allocates them once; one builder serves one call at a time.
class weighted_gram_builder {
 public:
  // Lower triangle of out (p x p, leading dimension p) = beta out +
  // X^T diag(weights) X for features X (n x p) and n weights; the strict upper
  // triangle is never touched. beta = 0 does not read out.
  void lower(n_array_view<const double, 2> features, n_array_view<const double, 1> weights,
             double beta, double* out);

  // The same for the columns of weights (n x r) at once, column c into
  // outs[c] (r pointers to distinct p x p matrices): X is read from memory
  // once for all of them, and each matrix comes out as lower() gives it.
  void lower_each(n_array_view<const double, 2> features, n_array_view<const double, 2> weights,
                  double beta, std::span<double* const> outs);

 private:
  // One block of rows of A+ and of A-, with sqrt|d| and the row of the block
  // each comes from: one set per thread.
  struct scaled_rows {
    void reserve(index_t block, index_t p);
    // The rows [first, first + count) of X scaled by the roots of their
    // weights, into columns of leading dimension block.
    void scale(n_array_view<const double, 2> features, const double* weights, index_t first,
               index_t count, index_t block);

    n_array<double, 2> positive;
    n_array<double, 2> negative;
    n_array<double, 1> positive_roots;
    n_array<double, 1> negative_roots;
    n_array<index_t, 1> positive_source;
    n_array<index_t, 1> negative_source;
    index_t num_positive = 0;
    index_t num_negative = 0;
  };

  std::vector<scaled_rows> scaled_;
  n_array<double, 2> partials_;  // p x p per chunk after the first and matrix
  n_array<index_t, 2> written_;  // per matrix and chunk: whether an update has reached it
};

}  // namespace norla::model::linear_linked_detail
