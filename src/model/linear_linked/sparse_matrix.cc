/*
 * Builds and move-assigns the compressed sparse row matrix so that its handle, when it has one, is
 * made over the arrays this object itself holds.
 */
#include "model/linear_linked/sparse_matrix.h"

#include <span>
#include <utility>

namespace norla {
namespace {

sparse_matrix_handle make_handle(index_t rows, index_t cols, const n_array<double, 1>& values,
                                 const n_array<index_t, 1>& column_indices,
                                 const n_array<index_t, 1>& row_pointers) {
  // The span covers each array's whole buffer, with its length converted to std::size_t.
  const auto span_of = [](const auto& array) {
    return std::span(array.data(), static_cast<std::size_t>(array.size()));
  };
  return sparse_matrix_handle(rows, cols, span_of(values), span_of(column_indices),
                              span_of(row_pointers));
}

}  // namespace

sparse_matrix::sparse_matrix(index_t rows_, index_t cols_, n_array<double, 1>&& values_,
                             n_array<index_t, 1>&& column_indices_,
                             n_array<index_t, 1>&& row_pointers_)
    : rows(rows_),
      cols(cols_),
      values(std::move(values_)),
      column_indices(std::move(column_indices_)),
      row_pointers(std::move(row_pointers_)),
      handle(make_handle(rows, cols, values, column_indices, row_pointers)) {}

sparse_matrix& sparse_matrix::operator=(sparse_matrix&& other) {
  if (this == &other) return *this;
  // Whether the other matrix had a handle must be read before it is reset on the next lines.
  const bool had_handle = other.handle.get() != nullptr;
  // Both handles are released before the arrays move, so that neither handle refers to buffers
  // that are being moved or freed.
  handle = sparse_matrix_handle();
  other.handle = sparse_matrix_handle();
  rows = other.rows;
  cols = other.cols;
  values = std::move(other.values);
  column_indices = std::move(other.column_indices);
  row_pointers = std::move(other.row_pointers);
  // A handle is created only when the source had one, so moving a default-constructed matrix
  // leaves no handle.
  if (had_handle) handle = make_handle(rows, cols, values, column_indices, row_pointers);
  return *this;
}

}  // namespace norla
