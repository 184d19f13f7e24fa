// Column-major LAPACK operations over the numerical kit. Codes as in blas.h;
// singular-vector job 0 to 3 for 'A', 'S', 'O', 'N'. Each returns the kit's
// info: 0 on success, negative for an illegal argument, positive for a
// numerical failure.
#pragma once

#include "common/kit_int.h"

namespace norla::lapack {

// Switches the kit's NaN scan of inputs off, once per process.
void disable_nan_check();

// Cholesky factor of the named triangle. Info k > 0: column k holds the first
// pivot that is not finite and positive (the leading minor of order k is not
// positive definite, or not finite).
int potrf(int uplo, kit_int n, double* a, kit_int lda);
int potri(int uplo, kit_int n, double* a, kit_int lda);
// The inverse of the named triangle (diag non_unit or unit), in place. Info
// k > 0: its diagonal entry k is exactly zero.
int trtri(int uplo, int diag, kit_int n, double* a, kit_int lda);
// The product of the named triangle with its transpose, in place: UUᵀ for the
// upper, LᵀL for the lower one (with L = C⁻¹ for a Cholesky factor C of S,
// LᵀL = S⁻¹ as potri gives it).
int lauum(int uplo, kit_int n, double* a, kit_int lda);
int geqrf(kit_int m, kit_int n, double* a, kit_int lda, double* tau);
// Applies Q of a geqrf factor to c. The kit sets each reflector's diagonal
// entry of a to 1 while it works and puts it back before returning, so a must
// be writable memory that no other thread reads or applies meanwhile.
int ormqr(int side, int trans, kit_int m, kit_int n, kit_int k, const double* a, kit_int lda,
          const double* tau, double* c, kit_int ldc);
// Overwrites the m x n matrix a, whose first k columns hold the reflectors
// that geqrf left below the diagonal (tau their k scalars), with the first n
// columns of Q = H_1 ⋯ H_k. With n = k these columns are an orthonormal
// basis of the span of the factored columns.
int orgqr(kit_int m, kit_int n, kit_int k, double* a, kit_int lda, const double* tau);
int gesdd(int job, kit_int m, kit_int n, double* a, kit_int lda, double* s, double* u,
          kit_int ldu, double* vt, kit_int ldvt);

}  // namespace norla::lapack
