// Column-major BLAS operations over the numerical kit.
//
// Codes: transpose 0 none, 1 transpose, 2 conjugate transpose; triangle 0
// upper, any other value lower; side 0 left, any other value right; diagonal
// 1 unit, 2 unsupported (ends the process), any other value non-unit.
#pragma once

#include "common/kit_int.h"

namespace norla::blas {

inline constexpr int no_transpose = 0;
inline constexpr int transpose = 1;
inline constexpr int upper = 0;
inline constexpr int lower = 1;
inline constexpr int left = 0;
inline constexpr int right = 1;
inline constexpr int non_unit = 0;
inline constexpr int unit = 1;

void gemv(int trans, kit_int m, kit_int n, double alpha, const double* a, kit_int lda,
          const double* x, kit_int incx, double beta, double* y, kit_int incy);
void gemm(int trans_a, int trans_b, kit_int m, kit_int n, kit_int k, double alpha,
          const double* a, kit_int lda, const double* b, kit_int ldb, double beta, double* c,
          kit_int ldc);
void symv(int uplo, kit_int n, double alpha, const double* a, kit_int lda, const double* x,
          kit_int incx, double beta, double* y, kit_int incy);
void symm(int side, int uplo, kit_int m, kit_int n, double alpha, const double* a, kit_int lda,
          const double* b, kit_int ldb, double beta, double* c, kit_int ldc);
void trsv(int uplo, int trans, int diag, kit_int n, const double* a, kit_int lda, double* x,
          kit_int incx);
void trsm(int side, int uplo, int trans, int diag, kit_int m, kit_int n, double alpha,
          const double* a, kit_int lda, double* b, kit_int ldb);
void trmm(int side, int uplo, int trans, int diag, kit_int m, kit_int n, double alpha,
          const double* a, kit_int lda, double* b, kit_int ldb);
void trmv(int uplo, int trans, int diag, kit_int n, const double* a, kit_int lda, double* x,
          kit_int incx);
void syr(int uplo, kit_int n, double alpha, const double* x, kit_int incx, double* a,
         kit_int lda);
// A := alpha x y^T + A for A m x n.
void ger(kit_int m, kit_int n, double alpha, const double* x, kit_int incx, const double* y,
         kit_int incy, double* a, kit_int lda);
// The Euclidean norm of x (n entries), free of overflow and underflow in the
// squares.
double nrm2(kit_int n, const double* x, kit_int incx);
void syrk(int uplo, int trans, kit_int n, kit_int k, double alpha, const double* a, kit_int lda,
          double beta, double* c, kit_int ldc);
void syr2k(int uplo, int trans, kit_int n, kit_int k, double alpha, const double* a,
           kit_int lda, const double* b, kit_int ldb, double beta, double* c, kit_int ldc);

// C := alpha op(A) op(B) + beta C on the triangle of the n x n matrix C named
// by uplo, with op(A) n x k and op(B) k x n. The other triangle is never
// written; with beta 0, C is never read.
void gemmt(int uplo, int trans_a, int trans_b, kit_int n, kit_int k, double alpha,
           const double* a, kit_int lda, const double* b, kit_int ldb, double beta, double* c,
           kit_int ldc);

}  // namespace norla::blas
