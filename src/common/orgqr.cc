#include "common/orgqr.h"

#include <algorithm>

#include <lapacke.h>

#include "common/lapack.h"

namespace norla::lapack {

int orgqr(kit_int m, kit_int n, kit_int k, double* a, kit_int lda, const double* tau) {
  disable_nan_check();
  // The kit reports an illegal argument by printing to standard output; its
  // checks are made here instead (n is LAPACKE's third argument, k its
  // fourth, lda its sixth).
  if (m < 0) return -2;
  if (n < 0 || n > m) return -3;
  if (k < 0 || k > n) return -4;
  if (lda < std::max(1, m.value())) return -6;
  if (n == 0) return 0;
  return LAPACKE_dorgqr(LAPACK_COL_MAJOR, m, n, k, a, lda, tau);
}

}  // namespace norla::lapack
