// Work arrays an object keeps between its evaluations. They grow when a call
// needs more and never shrink, so that arrays of n x p and larger are
// allocated once per fit instead of once per call (a fresh block of that size
// comes from the system and costs its page faults again every time).
#pragma once

#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

// A view of the first `size` entries of array, grown first when too small.
// The contents are unspecified.
template <class T>
n_array_view<T, 1> kept_vector(n_array<T, 1>& array, index_t size) {
  if (array.capacity() < size) array = n_array<T, 1>(size);
  return {array.data(), size};
}

// A rows x cols view (leading dimension rows) of array's buffer, grown first
// when too small. The contents are unspecified.
template <class T>
n_array_view<T, 2> kept_matrix(n_array<T, 2>& array, index_t rows, index_t cols) {
  if (array.capacity() < rows * cols) array = n_array<T, 2>(rows, cols);
  return {array.data(), rows, cols};
}

// Rows of an n x p column-major array to take per block so that a copy of the
// block fills about 256 KiB and stays in cache between the passes that read it;
// at least 16.
inline index_t cache_block_rows(index_t p) {
  constexpr index_t block_bytes = 256 * 1024;
  const index_t row_bytes = static_cast<index_t>(sizeof(double)) * (p > 1 ? p : 1);
  return block_bytes / row_bytes > 16 ? block_bytes / row_bytes : 16;
}

}  // namespace norla::model::linear_linked_detail
