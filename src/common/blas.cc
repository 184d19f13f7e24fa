/*
 * Forwards each BLAS operation of the module to the kit's CBLAS interface in column-major order,
 * translating the module's integer codes for transpose, triangle, side and diagonal into CBLAS
 * enums. Every leading dimension passes through ld, which raises it to at least 1, while
 * dimensions and increments pass unchanged. Only gemv handles an empty matrix itself instead of
 * calling the kit.
 */
#include "common/blas.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>

#include <cblas.h>

namespace norla::blas {
namespace {

// CBLAS numbers its transpose values consecutively from CblasNoTrans, so codes 0, 1 and 2 become
// no transpose, transpose and conjugate transpose; no other code is checked.
CBLAS_TRANSPOSE to_transpose(int code) { return static_cast<CBLAS_TRANSPOSE>(CblasNoTrans + code); }
// Only the upper code gives CblasUpper, so lower (1) or any other value selects the lower
// triangle; to_side below follows the same pattern with left.
CBLAS_UPLO to_uplo(int code) { return code == upper ? CblasUpper : CblasLower; }
CBLAS_SIDE to_side(int code) { return code == left ? CblasLeft : CblasRight; }
CBLAS_DIAG to_diag(int code) {
  // Code 2 has no counterpart among the CBLAS diagonal values, so it ends the process instead of
  // being read as non-unit.
  if (code == 2) std::terminate();
  return code == unit ? CblasUnit : CblasNonUnit;
}

// The kit rejects a leading dimension of 0 even for an empty operand (and says
// so on standard output); 1 is always legal there.
int ld(kit_int value) { return std::max(1, value.value()); }

}  // namespace

void gemv(int trans, kit_int m, kit_int n, double alpha, const double* a, kit_int lda,
          const double* x, kit_int incx, double beta, double* y, kit_int incy) {
  // BLAS returns early on an empty A and leaves y as it was; the product of an
  // empty A is zero, so y must still become beta y (and 0 for beta 0, whatever
  // y held).
  const int y_length = trans == no_transpose ? m.value() : n.value();
  // For example, with trans no_transpose, m 3, n 0 and beta 2, the three entries of y are doubled;
  // with beta 0 they become 0 even if they held NaN.
  if (m == 0 || n == 0) {
    for (int i = 0; i < y_length; ++i) {
      // Stepping by |incy| from y[0] reaches the same entries that a negative increment would, in
      // another order, which does not change the result since each entry is scaled on its own.
      double& yi = y[static_cast<std::ptrdiff_t>(i) * std::abs(incy.value())];
      yi = beta == 0.0 ? 0.0 : beta * yi;
    }
    return;
  }
  cblas_dgemv(CblasColMajor, to_transpose(trans), m, n, alpha, a, ld(lda), x, incx, beta, y, incy);
}

void gemm(int trans_a, int trans_b, kit_int m, kit_int n, kit_int k, double alpha,
          const double* a, kit_int lda, const double* b, kit_int ldb, double beta, double* c,
          kit_int ldc) {
  cblas_dgemm(CblasColMajor, to_transpose(trans_a), to_transpose(trans_b), m, n, k, alpha, a,
              ld(lda), b, ld(ldb), beta, c, ld(ldc));
}

void symv(int uplo, kit_int n, double alpha, const double* a, kit_int lda, const double* x,
          kit_int incx, double beta, double* y, kit_int incy) {
  cblas_dsymv(CblasColMajor, to_uplo(uplo), n, alpha, a, ld(lda), x, incx, beta, y, incy);
}

void symm(int side, int uplo, kit_int m, kit_int n, double alpha, const double* a, kit_int lda,
          const double* b, kit_int ldb, double beta, double* c, kit_int ldc) {
  cblas_dsymm(CblasColMajor, to_side(side), to_uplo(uplo), m, n, alpha, a, ld(lda), b, ld(ldb),
              beta, c, ld(ldc));
}

void trsv(int uplo, int trans, int diag, kit_int n, const double* a, kit_int lda, double* x,
          kit_int incx) {
  cblas_dtrsv(CblasColMajor, to_uplo(uplo), to_transpose(trans), to_diag(diag), n, a, ld(lda), x,
              incx);
}

void trsm(int side, int uplo, int trans, int diag, kit_int m, kit_int n, double alpha,
          const double* a, kit_int lda, double* b, kit_int ldb) {
  cblas_dtrsm(CblasColMajor, to_side(side), to_uplo(uplo), to_transpose(trans), to_diag(diag), m,
              n, alpha, a, ld(lda), b, ld(ldb));
}

void trmm(int side, int uplo, int trans, int diag, kit_int m, kit_int n, double alpha,
          const double* a, kit_int lda, double* b, kit_int ldb) {
  cblas_dtrmm(CblasColMajor, to_side(side), to_uplo(uplo), to_transpose(trans), to_diag(diag), m,
              n, alpha, a, ld(lda), b, ld(ldb));
}

void trmv(int uplo, int trans, int diag, kit_int n, const double* a, kit_int lda, double* x,
          kit_int incx) {
  cblas_dtrmv(CblasColMajor, to_uplo(uplo), to_transpose(trans), to_diag(diag), n, a, ld(lda), x,
              incx);
}

void syr(int uplo, kit_int n, double alpha, const double* x, kit_int incx, double* a,
         kit_int lda) {
  cblas_dsyr(CblasColMajor, to_uplo(uplo), n, alpha, x, incx, a, ld(lda));
}

void ger(kit_int m, kit_int n, double alpha, const double* x, kit_int incx, const double* y,
         kit_int incy, double* a, kit_int lda) {
  cblas_dger(CblasColMajor, m, n, alpha, x, incx, y, incy, a, ld(lda));
}

double nrm2(kit_int n, const double* x, kit_int incx) { return cblas_dnrm2(n, x, incx); }

// As in CBLAS, only the triangle of C named by uplo is read or written.
void syrk(int uplo, int trans, kit_int n, kit_int k, double alpha, const double* a, kit_int lda,
          double beta, double* c, kit_int ldc) {
  cblas_dsyrk(CblasColMajor, to_uplo(uplo), to_transpose(trans), n, k, alpha, a, ld(lda), beta, c,
              ld(ldc));
}

void syr2k(int uplo, int trans, kit_int n, kit_int k, double alpha, const double* a,
           kit_int lda, const double* b, kit_int ldb, double beta, double* c, kit_int ldc) {
  cblas_dsyr2k(CblasColMajor, to_uplo(uplo), to_transpose(trans), n, k, alpha, a, ld(lda), b,
               ld(ldb), beta, c, ld(ldc));
}

}  // namespace norla::blas
