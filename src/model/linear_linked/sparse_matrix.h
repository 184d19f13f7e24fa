// A matrix in compressed sparse rows: the exchange format of a regularizer's
// mixed derivatives in the weights and the hyperparameters.
#pragma once

#include "common/sparse_matrix_handle.h"
#include "n_array/n_array.h"

namespace norla {

// Entries of row r sit at positions row_pointers[r] .. row_pointers[r+1] - 1
// of values and column_indices; row_pointers has rows + 1 entries and never
// decreases, and row_pointers[rows] is the number of entries.
class sparse_matrix {
 public:
  // Rows 0, cols 0, empty arrays on the default resource, no handle.
  sparse_matrix() = default;

  // Adopts the three arrays (and their memory resources) and creates the
  // handle over them; malformed rows end in panic.
  sparse_matrix(index_t rows, index_t cols, n_array<double, 1>&& values,
                n_array<index_t, 1>&& column_indices, n_array<index_t, 1>&& row_pointers);

  sparse_matrix(sparse_matrix&& other) noexcept = default;
  // Takes the other's arrays. The handle is made anew over this record's own
  // buffers, which differ from the other's when the arrays had to be copied
  // between unequal memory resources.
  sparse_matrix& operator=(sparse_matrix&& other);
  sparse_matrix(const sparse_matrix&) = delete;
  sparse_matrix& operator=(const sparse_matrix&) = delete;
  ~sparse_matrix() = default;

  index_t rows = 0;
  index_t cols = 0;
  n_array<double, 1> values;
  n_array<index_t, 1> column_indices;
  n_array<index_t, 1> row_pointers;
  // Declared last so that it is destroyed before the arrays it refers to.
  sparse_matrix_handle handle;
};

}  // namespace norla
