// Owner of one sparse-matrix handle over compressed sparse rows.
#pragma once

#include <cstdint>
#include <span>

#include "n_array/n_array.h"

namespace norla {

// The kit's sparse handle is never operated on, so the handle is our own small
// token recording the matrix it was created from. Creation validates the
// compressed rows; a malformed record is a broken invariant (panic).
class sparse_matrix_handle {
 public:
  struct record {
    index_t rows;
    index_t cols;
    std::span<const double> values;
    std::span<const index_t> column_indices;
    std::span<const index_t> row_pointers;
  };

  sparse_matrix_handle() = default;
  sparse_matrix_handle(index_t rows, index_t cols, std::span<const double> values,
                       std::span<const index_t> column_indices,
                       std::span<const index_t> row_pointers);
  ~sparse_matrix_handle();
  sparse_matrix_handle(const sparse_matrix_handle&) = delete;
  sparse_matrix_handle& operator=(const sparse_matrix_handle&) = delete;
  sparse_matrix_handle(sparse_matrix_handle&& other) noexcept : handle(other.handle) {
    other.handle = nullptr;
  }
  sparse_matrix_handle& operator=(sparse_matrix_handle&& other) noexcept;

  const record* get() const { return handle; }

 private:
  void release() noexcept;

  record* handle = nullptr;
};

}  // namespace norla
