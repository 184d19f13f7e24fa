// Small dense helpers shared by the models.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>

#include "common/scoped_allocator.h"
#include "n_array/n_array.h"

namespace norla {

// The Q factor of a Householder QR factorization as lapack::geqrf leaves it.
struct householder_q_view {
  std::uint32_t flag = 0;   // always 0; other values are not supported
  std::uint32_t trans = 0;  // 0 applies Q, 1 applies Q transposed
  const double* data = nullptr;
  index_t rows = 0;  // rows of the factored matrix
  index_t cols = 0;  // columns of the factored matrix = number of reflectors
  index_t stride = 1;
  index_t leading_dimension = 0;
  n_array_view<const double, 1> tau;
};

// Largest |x_i| over a strided vector. NaN entries are passed over; an empty
// vector yields the lowest finite double.
double max_abs(index_t count, const double* data, index_t stride);

// Sum of squares in index order (plain summation).
double squared_norm(n_array_view<const double, 1> x);

// Q v or Q^T v, in an array on the caller's allocator (usually a
// scoped_allocator). Empty when the kit reports a failure. The factor is left
// as it was, but is written and restored during the call (see lapack::ormqr):
// one thread at a time.
std::optional<n_array<double, 1>> apply_q(std::pmr::memory_resource& allocator,
                                          const householder_q_view& q,
                                          n_array_view<const double, 1> v);

}  // namespace norla
