// The explicit Q of a Householder QR factorization.
#pragma once

#include "common/kit_int.h"

namespace norla::lapack {

// Overwrites the m x n matrix a, whose first k columns hold the reflectors
// that geqrf left below the diagonal (tau their k scalars), with the first n
// columns of Q = H_1 ⋯ H_k. With n = k these columns are an orthonormal
// basis of the span of the factored columns. Returns the kit's info: 0 on
// success, negative for an illegal argument (numbered as LAPACKE numbers
// them).
int orgqr(kit_int m, kit_int n, kit_int k, double* a, kit_int lda, const double* tau);

}  // namespace norla::lapack
