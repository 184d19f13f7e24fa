// C := alpha op(A) op(B) + beta C on one triangle of C.
//
// The kit lacks this extension, so it is assembled from gemm over column
// blocks: the part of each block strictly inside the triangle goes straight
// into C (gemm with beta 0 does not read C), and the square diagonal block is
// formed in scratch and merged entry by entry, so that nothing outside the
// triangle is touched.
#include <algorithm>

#include "common/blas.h"
#include "common/scoped_allocator.h"
#include "n_array/n_array.h"

#ifdef NORLA_HAVE_CBLAS_DGEMMT
#include <cblas.h>
#endif

namespace norla::blas {

#ifdef NORLA_HAVE_CBLAS_DGEMMT

void gemmt(int uplo, int trans_a, int trans_b, kit_int n, kit_int k, double alpha,
           const double* a, kit_int lda, const double* b, kit_int ldb, double beta, double* c,
           kit_int ldc) {
  cblas_dgemmt(CblasColMajor, uplo == upper ? CblasUpper : CblasLower,
               static_cast<CBLAS_TRANSPOSE>(CblasNoTrans + trans_a),
               static_cast<CBLAS_TRANSPOSE>(CblasNoTrans + trans_b), n, k, alpha, a,
               std::max(1, lda.value()), b, std::max(1, ldb.value()), beta, c,
               std::max(1, ldc.value()));
}

#else

namespace {

constexpr int block_size = 64;

// Rows [first, first + count) of op(A), as a pointer gemm can start from.
const double* op_rows(const double* a, int trans, int lda, int first) {
  return trans == no_transpose ? a + first : a + static_cast<std::ptrdiff_t>(first) * lda;
}

// Columns [first, first + count) of op(B).
const double* op_cols(const double* b, int trans, int ldb, int first) {
  return trans == no_transpose ? b + static_cast<std::ptrdiff_t>(first) * ldb : b + first;
}

}  // namespace

void gemmt(int uplo, int trans_a, int trans_b, kit_int n_in, kit_int k_in, double alpha,
           const double* a, kit_int lda_in, const double* b, kit_int ldb_in, double beta,
           double* c, kit_int ldc_in) {
  const int n = n_in, k = k_in, lda = lda_in, ldb = ldb_in, ldc = ldc_in;
  if (n <= 0) return;
  const bool lower_triangle = uplo != upper;

  scoped_allocator scratch;
  n_array<double, 2> block(std::min(n, block_size), std::min(n, block_size), &scratch);

  for (int j0 = 0; j0 < n; j0 += block_size) {
    const int nb = std::min(block_size, n - j0);
    double* c_block = c + j0 + static_cast<std::ptrdiff_t>(j0) * ldc;

    // Diagonal block: form alpha op(A) op(B) in scratch, merge one triangle.
    gemm(trans_a, trans_b, nb, nb, k, alpha, op_rows(a, trans_a, lda, j0), lda,
         op_cols(b, trans_b, ldb, j0), ldb, 0.0, block.data(), nb);
    for (int j = 0; j < nb; ++j) {
      const int i_begin = lower_triangle ? j : 0;
      const int i_end = lower_triangle ? nb : j + 1;
      for (int i = i_begin; i < i_end; ++i) {
        double& target = c_block[i + static_cast<std::ptrdiff_t>(j) * ldc];
        const double product = block.data()[i + j * nb];
        target = beta == 0.0 ? product : beta * target + product;
      }
    }

    // The rest of the block's columns lies wholly inside the triangle.
    if (lower_triangle) {
      const int below = n - (j0 + nb);
      if (below > 0)
        gemm(trans_a, trans_b, below, nb, k, alpha, op_rows(a, trans_a, lda, j0 + nb), lda,
             op_cols(b, trans_b, ldb, j0), ldb, beta, c_block + nb, ldc);
    } else if (j0 > 0) {
      gemm(trans_a, trans_b, j0, nb, k, alpha, a, lda, op_cols(b, trans_b, ldb, j0), ldb, beta,
           c + static_cast<std::ptrdiff_t>(j0) * ldc, ldc);
    }
  }
}

#endif

}  // namespace norla::blas
