/*
 * Provides small dense helpers: a strided largest-magnitude scan, a plain sum of squares, and
 * applying a Householder Q factor to one vector through lapack::ormqr.
 */
#include "common/dense.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "common/blas.h"
#include "common/lapack.h"

namespace norla {

double max_abs(index_t count, const double* data, index_t stride) {
  double result = std::numeric_limits<double>::lowest();
  for (index_t i = 0; i < count; ++i) {
    const double value = std::abs(data[i * stride]);
    if (value > result) result = value;
  }
  return result;
}

double squared_norm(n_array_view<const double, 1> x) {
  double sum = 0.0;
  for (const double value : x) sum += value * value;
  return sum;
}

std::optional<n_array<double, 1>> apply_q(std::pmr::memory_resource& allocator,
                                          const householder_q_view& q,
                                          n_array_view<const double, 1> v) {
  const index_t m = v.size();
  // v is copied first because ormqr overwrites its input with the product.
  n_array<double, 1> result(v, &allocator);
  if (q.flag != 0) {
    std::fputs("not supported yet\n", stderr);
    std::terminate();
  }
  // An empty vector returns its empty copy before the kit is reached, since ormqr rejects a
  // leading dimension m of 0 (it needs at least 1) and would report -11.
  if (m == 0) return result;
  // result is treated as an m x 1 matrix with q.cols reflectors applied from the left; a trans of
  // 1 selects Q transposed.
  const int info = lapack::ormqr(blas::left, static_cast<int>(q.trans), m, 1, q.cols, q.data,
                                 q.leading_dimension, q.tau.data(), result.data(), m);
  if (info != 0) return std::nullopt;
  return result;
}

}  // namespace norla
