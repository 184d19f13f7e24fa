// Products with a tall column-major matrix A (m x k, leading dimension lda)
// whose rows are split into blocks spread over parallel_for's threads.
//
// The blocks depend on the shape alone, and products over the rows (A^T B)
// add the blocks' partial results in block order, so the numbers are the same
// at any thread count. They may differ in rounding from one BLAS call over
// all the rows.
#pragma once

#include <cstdint>
#include <functional>

#include "common/kit_int.h"

namespace norla::row_parallel {

// body(first, rows) once for each block of the m rows [first, first + rows),
// the blocks fixed by m and work_per_row (multiply-adds a row costs) alone;
// rows here are any items whose work is independent, columns as well.
void for_each_row_block(std::int64_t m, std::int64_t work_per_row,
                        const std::function<void(std::int64_t first, std::int64_t rows)>& body);

// y = alpha A x + beta y (x of k entries, y of m); beta = 0 does not read y.
void multiply(kit_int m, kit_int k, double alpha, const double* a, kit_int lda, const double* x,
              double beta, double* y);

// y = alpha A^T x + beta y (x of m entries, y of k); beta = 0 does not read y.
void multiply_transposed(kit_int m, kit_int k, double alpha, const double* a, kit_int lda,
                         const double* x, double beta, double* y);

// C = alpha A B + beta C for B k x n (leading dimension ldb) and C m x n.
void multiply_matrix(kit_int m, kit_int n, kit_int k, double alpha, const double* a, kit_int lda,
                     const double* b, kit_int ldb, double beta, double* c, kit_int ldc);

// C = alpha A^T B + beta C for A stored k x m (leading dimension lda), B
// k x n and C m x n: row i of C comes from column i of A, and the columns
// of A are split into blocks as the rows of a tall matrix would be.
void multiply_columns_transposed(kit_int m, kit_int n, kit_int k, double alpha, const double* a,
                                 kit_int lda, const double* b, kit_int ldb, double beta,
                                 double* c, kit_int ldc);

// C = alpha A^T B + beta C for B m x n (leading dimension ldb) and C k x n.
void multiply_transposed_matrix(kit_int m, kit_int n, kit_int k, double alpha, const double* a,
                                kit_int lda, const double* b, kit_int ldb, double beta,
                                double* c, kit_int ldc);

}  // namespace norla::row_parallel
