/*
 * Validates compressed-sparse-row arrays and keeps them in a heap record that the handle alone
 * owns. A move hands the record over and leaves the source null. The destructor and move
 * assignment both free the record through release.
 */
#include "common/sparse_matrix_handle.h"

#include <new>
#include <string>

#include <fmt/format.h>

#include "common/panic.h"

namespace norla {
namespace {

// Status codes in the manner of the sparse interfaces: 0 success, 3 invalid value.
constexpr int status_success = 0;
constexpr int status_invalid_value = 3;

int validate(index_t rows, index_t cols, std::span<const double> values,
             std::span<const index_t> column_indices, std::span<const index_t> row_pointers) {
  if (rows < 0 || cols < 0) return status_invalid_value;
  // The size is checked first, so row_pointers[0] below is always in range: rows is at least 0, so
  // the size is at least 1.
  if (row_pointers.size() != static_cast<std::size_t>(rows) + 1) return status_invalid_value;
  if (values.size() != column_indices.size()) return status_invalid_value;
  if (row_pointers[0] != 0) return status_invalid_value;
  for (index_t i = 0; i < rows; ++i)
    if (row_pointers[i + 1] < row_pointers[i]) return status_invalid_value;
  // Because the pointers rise from 0, the last one is the entry count: row pointers {0, 2, 3} need
  // 3 values and 3 column indices.
  if (static_cast<std::size_t>(row_pointers[rows]) != values.size()) return status_invalid_value;
  for (const index_t column : column_indices)
    if (column < 0 || column >= cols) return status_invalid_value;
  return status_success;
}

}  // namespace

sparse_matrix_handle::sparse_matrix_handle(index_t rows, index_t cols,
                                           std::span<const double> values,
                                           std::span<const index_t> column_indices,
                                           std::span<const index_t> row_pointers) {
  const int status = validate(rows, cols, values, column_indices, row_pointers);
  if (status != status_success)
    panic(fmt::format("failed to construct sparse matrix: rcode {}", status), __LINE__, __FILE__);
  // The record holds spans, not copies, so the arrays must outlive the handle.
  handle = new record{rows, cols, values, column_indices, row_pointers};
}

sparse_matrix_handle::~sparse_matrix_handle() { release(); }

sparse_matrix_handle& sparse_matrix_handle::operator=(sparse_matrix_handle&& other) noexcept {
  if (this != &other) {
    release();
    handle = other.handle;
    other.handle = nullptr;
  }
  return *this;
}

void sparse_matrix_handle::release() noexcept {
  delete handle;
  handle = nullptr;
}

}  // namespace norla
