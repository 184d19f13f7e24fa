// Householder QR factorization of a tall matrix whose work is spread over
// parallel_for's threads by rows, with numbers that do not depend on the
// thread count.
#pragma once

#include "common/kit_int.h"

namespace norla {

// Factors the column-major m x n matrix a (leading dimension lda) as
// A = Q R, Q = H_0 H_1 ⋯ H_{n-1}, H_j = I - tau_j v_j v_jᵀ, and leaves it as
// lapack::geqrf does: R on and above the diagonal, v_j below the diagonal of
// column j (v_j is 0 above row j and 1 on it), tau_j in tau. Q is applied or
// formed from it by lapack::ormqr and lapack::orgqr.
//
// Small problems (m n² below a threshold) and wide ones (m < n) are factored
// by lapack::geqrf itself, with its numbers and its thread count. Larger ones
// by a blocked Householder QR whose row blocks depend on the shape alone and
// whose sums over rows add the blocks in a fixed order, with the kit's BLAS
// held at one thread: the same numbers at any thread count, also when
// parallel_for is busy and the tasks run on the caller alone. They differ in
// rounding from lapack::geqrf's.
//
// Returns the kit's info: 0, or -2, -3, -5 for an illegal m, n or lda
// (numbered as LAPACKE numbers geqrf's arguments).
int parallel_geqrf(kit_int m, kit_int n, double* a, kit_int lda, double* tau);

}  // namespace norla
