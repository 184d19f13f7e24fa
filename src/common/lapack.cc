#include "common/lapack.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <lapacke.h>

#include "common/blas.h"

namespace norla::lapack {
namespace {

char uplo_char(int code) { return code == blas::upper ? 'U' : 'L'; }
char side_char(int code) { return code == blas::left ? 'L' : 'R'; }
// For real data the conjugate transpose is the transpose.
char trans_char(int code) { return code == blas::no_transpose ? 'N' : 'T'; }
constexpr int num_jobs = 4;
char job_char(int code) { return "ASON"[code]; }
int ld(kit_int value) { return std::max(1, value.value()); }

}  // namespace

void disable_nan_check() {
  static const bool done = [] {
    LAPACKE_set_nancheck(0);
    return true;
  }();
  (void)done;
}

int potrf(int uplo, kit_int n, double* a, kit_int lda) {
  disable_nan_check();
  const int info = LAPACKE_dpotrf(LAPACK_COL_MAJOR, uplo_char(uplo), n, a, ld(lda));
  if (info < 0) return info;
  // The kit can report success on input holding NaN, and an infinite pivot
  // does not stop it; the first pivot that is not finite and positive is the
  // failure, even when the kit stopped later. Columns from the kit's failure
  // on hold no factor.
  const int factored = info == 0 ? n.value() : info - 1;
  for (int j = 0; j < factored; ++j) {
    const double pivot = a[j + static_cast<std::ptrdiff_t>(j) * lda];
    if (!(pivot > 0.0 && std::isfinite(pivot))) return j + 1;
  }
  return info;
}

int potri(int uplo, kit_int n, double* a, kit_int lda) {
  disable_nan_check();
  return LAPACKE_dpotri(LAPACK_COL_MAJOR, uplo_char(uplo), n, a, ld(lda));
}

int trtri(int uplo, int diag, kit_int n, double* a, kit_int lda) {
  disable_nan_check();
  return LAPACKE_dtrtri(LAPACK_COL_MAJOR, uplo_char(uplo), diag == blas::unit ? 'U' : 'N', n, a,
                        ld(lda));
}

int lauum(int uplo, kit_int n, double* a, kit_int lda) {
  disable_nan_check();
  return LAPACKE_dlauum(LAPACK_COL_MAJOR, uplo_char(uplo), n, a, ld(lda));
}

int geqrf(kit_int m, kit_int n, double* a, kit_int lda, double* tau) {
  disable_nan_check();
  return LAPACKE_dgeqrf(LAPACK_COL_MAJOR, m, n, a, ld(lda), tau);
}

int ormqr(int side, int trans, kit_int m, kit_int n, kit_int k, const double* a, kit_int lda,
          const double* tau, double* c, kit_int ldc) {
  disable_nan_check();
  // The kit reports an illegal argument by printing to standard output; the
  // checks it would make are made here and reported as LAPACKE numbers them
  // (k is its sixth argument, lda its eighth, ldc its eleventh).
  const int reflector_length = side == blas::left ? m.value() : n.value();
  if (k < 0 || k > reflector_length) return -6;
  if (lda < std::max(1, reflector_length)) return -8;
  if (ldc < std::max(1, m.value())) return -11;
  return LAPACKE_dormqr(LAPACK_COL_MAJOR, side_char(side), trans_char(trans), m, n, k, a, ld(lda),
                        tau, c, ld(ldc));
}

int orgqr(kit_int m, kit_int n, kit_int k, double* a, kit_int lda, const double* tau) {
  disable_nan_check();
  // Checked here for the same reason as in ormqr (n is LAPACKE's third
  // argument, k its fourth, lda its sixth).
  if (m < 0) return -2;
  if (n < 0 || n > m) return -3;
  if (k < 0 || k > n) return -4;
  if (lda < std::max(1, m.value())) return -6;
  if (n == 0) return 0;
  return LAPACKE_dorgqr(LAPACK_COL_MAJOR, m, n, k, a, lda, tau);
}

int gesdd(int job, kit_int m, kit_int n, double* a, kit_int lda, double* s, double* u,
          kit_int ldu, double* vt, kit_int ldvt) {
  disable_nan_check();
  // An unknown job is an illegal argument, reported as LAPACKE numbers it
  // (jobz is its second), never an index past the table.
  if (job < 0 || job >= num_jobs) return -2;
  return LAPACKE_dgesdd(LAPACK_COL_MAJOR, job_char(job), m, n, a, ld(lda), s, u, ld(ldu), vt,
                        ld(ldvt));
}

}  // namespace norla::lapack
