/*
 * Products with a tall matrix whose rows are split into blocks that row_blocks fixes from the
 * shape alone. Products with one output row per input row (A B, and the column-split A^T B) give
 * each block its own slice of C, so for_each_row_block runs one BLAS call per block and nothing is
 * merged. Products over the rows go through sum_over_row_blocks, which keeps one partial per block
 * and adds the partials serially after parallel_for returns.
 */
#include "common/row_parallel_products.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/blas.h"
#include "common/parallel_for.h"

namespace norla::row_parallel {
namespace {

// Rows per block: enough multiply-adds that a block outweighs handing it to a
// thread, at most max_blocks blocks, and for products over the rows few
// enough blocks that their partial results (result_size doubles each) stay
// within 32 MiB. A multiple of 8 rows, so blocks start aligned.
struct row_blocks {
  // Example: m = 100000 and work_per_row = result_size = 100 give most = 64 (2^22 / 100 is
  // clamped), rows = max(656, 1563) rounded up to 1568, and count = 64. A zero work_per_row or
  // result_size counts as 1, and count never exceeds most.
  row_blocks(std::int64_t m, std::int64_t work_per_row, std::int64_t result_size) {
    constexpr std::int64_t min_work = std::int64_t{1} << 16;
    constexpr std::int64_t max_blocks = 64;
    constexpr std::int64_t partial_doubles = std::int64_t{1} << 22;
    const std::int64_t most = std::clamp<std::int64_t>(
        partial_doubles / std::max<std::int64_t>(result_size, 1), 1, max_blocks);
    rows = std::max((min_work + work_per_row - 1) / std::max<std::int64_t>(work_per_row, 1),
                    (m + most - 1) / most);
    rows = std::max<std::int64_t>(8, (rows + 7) / 8 * 8);
    count = m == 0 ? 0 : (m + rows - 1) / rows;
  }
  std::int64_t size(std::int64_t block, std::int64_t m) const {
    // The last block may be short: in that example block 63 has 100000 - 98784 = 1216 rows.
    return std::min(rows, m - block * rows);
  }

  std::int64_t rows;
  std::int64_t count;
};

// C = beta C (m x n), beta = 0 writing zeros whatever C held.
void scale(std::int64_t m, std::int64_t n, double beta, double* c, std::int64_t ldc) {
  // A beta of 0 writes zeros instead of multiplying, since 0 times a NaN or infinity left in C
  // would be NaN.
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t i = 0; i < m; ++i) c[i + j * ldc] = beta == 0.0 ? 0.0 : beta * c[i + j * ldc];
}

// C = alpha A^T B + beta C: block 0 lands in C, every other block in a
// partial of its own, and the partials are added to C in block order.
void sum_over_row_blocks(std::int64_t m, std::int64_t n, std::int64_t k, double alpha,
                         const double* a, std::int64_t lda, const double* b, std::int64_t ldb,
                         double beta, double* c, std::int64_t ldc) {
  if (k == 0 || n == 0) return;
  const row_blocks blocks(m, k * n, k * n);
  // With no rows, A^T B is the zero matrix and only beta C remains.
  if (blocks.count == 0) {
    scale(k, n, beta, c, ldc);
    return;
  }
  // One packed k x n partial (leading dimension k) for each block after the first; row_blocks
  // keeps their total within 2^22 doubles.
  std::vector<double> partials(static_cast<std::size_t>((blocks.count - 1) * k * n));
  parallel_for(blocks.count, parallel_worker_count(m * k * n),
               [&](std::int64_t block, std::int64_t) {
    const std::int64_t first = block * blocks.rows;
    // Only block 0 takes beta; the partials use beta 0, so the old value of C is counted once.
    double* const out = block == 0 ? c : partials.data() + (block - 1) * k * n;
    const std::int64_t ld = block == 0 ? ldc : k;
    if (n == 1)
      blas::gemv(blas::transpose, blocks.size(block, m), k, alpha, a + first, lda, b + first, 1,
                 block == 0 ? beta : 0.0, out, 1);
    else
      blas::gemm(blas::transpose, blas::no_transpose, k, n, blocks.size(block, m), alpha,
                 a + first, lda, b + first, ldb, block == 0 ? beta : 0.0, out, ld);
  });
  // These additions run only after parallel_for has returned, one at a time in block order, so the
  // rounding is the same at any thread count.
  for (std::int64_t block = 1; block < blocks.count; ++block) {
    const double* const partial = partials.data() + (block - 1) * k * n;
    for (std::int64_t j = 0; j < n; ++j)
      for (std::int64_t i = 0; i < k; ++i) c[i + j * ldc] += partial[i + j * k];
  }
}

}  // namespace

void for_each_row_block(std::int64_t m, std::int64_t work_per_row,
                        const std::function<void(std::int64_t first, std::int64_t rows)>& body) {
  // No partials are kept here, so a result_size of 0 leaves the cap at 64 blocks.
  const row_blocks blocks(m, work_per_row, 0);
  parallel_for(blocks.count, parallel_worker_count(m * work_per_row),
               [&](std::int64_t block, std::int64_t) {
                 body(block * blocks.rows, blocks.size(block, m));
               });
}

void multiply(kit_int m, kit_int k, double alpha, const double* a, kit_int lda, const double* x,
              double beta, double* y) {
  multiply_matrix(m, 1, k, alpha, a, lda, x, k, beta, y, m);
}

void multiply_transposed(kit_int m, kit_int k, double alpha, const double* a, kit_int lda,
                         const double* x, double beta, double* y) {
  sum_over_row_blocks(m, 1, k, alpha, a, lda, x, m, beta, y, k);
}

void multiply_matrix(kit_int m, kit_int n, kit_int k, double alpha, const double* a, kit_int lda,
                     const double* b, kit_int ldb, double beta, double* c, kit_int ldc) {
  if (n == 0) return;
  // Each block writes only its own rows of C, so the blocks need no merging.
  for_each_row_block(m, std::int64_t{k} * n, [&](std::int64_t first, std::int64_t rows) {
    if (k == 0) {
      scale(rows, n, beta, c + first, ldc);
    } else if (n == 1) {
      blas::gemv(blas::no_transpose, rows, k, alpha, a + first, lda, b, 1, beta, c + first, 1);
    } else {
      blas::gemm(blas::no_transpose, blas::no_transpose, rows, n, k, alpha, a + first, lda, b,
                 ldb, beta, c + first, ldc);
    }
  });
}

void multiply_columns_transposed(kit_int m, kit_int n, kit_int k, double alpha, const double* a,
                                 kit_int lda, const double* b, kit_int ldb, double beta,
                                 double* c, kit_int ldc) {
  if (n == 0) return;
  // Row i of C comes from column i of A, so a block starting at row first starts at column first,
  // an offset of first * lda.
  for_each_row_block(m, std::int64_t{k} * n, [&](std::int64_t first, std::int64_t rows) {
    if (k == 0)
      scale(rows, n, beta, c + first, ldc);
    else
      blas::gemm(blas::transpose, blas::no_transpose, rows, n, k, alpha, a + first * lda, lda, b,
                 ldb, beta, c + first, ldc);
  });
}

void multiply_transposed_matrix(kit_int m, kit_int n, kit_int k, double alpha, const double* a,
                                kit_int lda, const double* b, kit_int ldb, double beta,
                                double* c, kit_int ldc) {
  sum_over_row_blocks(m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace norla::row_parallel
