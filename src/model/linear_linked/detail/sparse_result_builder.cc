/*
 * Assembles compressed-sparse-row results from entries given row by row. begin_row writes the
 * current entry count into the pointer of every row up to and including the one begun. add appends
 * each nonzero entry. finish fills the remaining pointers, trims the arrays to the stored count
 * and moves them into a sparse_matrix. groups_per_row_block checks that a row count splits evenly
 * over the mapping's groups.
 */
#include "model/linear_linked/detail/sparse_result_builder.h"

#include <algorithm>
#include <utility>

#include "common/panic.h"

namespace norla::model::regularizer_detail {

sparse_result_builder::sparse_result_builder(index_t rows, index_t cols, index_t capacity)
    : rows_(rows),
      cols_(cols),
      capacity_(std::max<index_t>(capacity, 0)),
      values_(capacity_),
      column_indices_(capacity_),
      row_pointers_(rows + 1) {}

void sparse_result_builder::fill_row_pointers_through(index_t row) {
  // Rows that were skipped get the same pointer and so stay empty. For example, with 2 entries in
  // row 0, begin_row(3) sets the pointers of rows 1, 2 and 3 to 2.
  for (; next_row_ <= row; ++next_row_) row_pointers_[next_row_] = count_;
}

void sparse_result_builder::begin_row(index_t row) {
  if (row < next_row_ || row >= rows_)
    panic("sparse result rows must be begun in increasing order", __LINE__, __FILE__);
  fill_row_pointers_through(row);
}

void sparse_result_builder::add(index_t column, double value) {
  // This test also drops -0.0. NaN never compares equal to 0, so it is stored.
  if (value == 0.0) return;
  // next_row_ == 0 means no row has been begun, so the entry would belong to no row.
  if (count_ >= capacity_ || next_row_ == 0)
    panic("sparse result entry beyond its capacity", __LINE__, __FILE__);
  values_[count_] = value;
  column_indices_[count_] = column;
  ++count_;
}

regularizer_status sparse_result_builder::finish(sparse_matrix& out) {
  fill_row_pointers_through(rows_);
  // With no entries the arrays are kept and out is not assigned.
  if (count_ == 0) return regularizer_status::identically_zero;
  // The arrays are copied into exact-size ones, so the matrix holds count_ entries and not
  // capacity_.
  if (count_ < capacity_) {
    n_array<double, 1> values(count_);
    n_array<index_t, 1> column_indices(count_);
    std::copy_n(values_.data(), count_, values.data());
    std::copy_n(column_indices_.data(), count_, column_indices.data());
    values_ = std::move(values);
    column_indices_ = std::move(column_indices);
  }
  out = sparse_matrix(rows_, cols_, std::move(values_), std::move(column_indices_),
                      std::move(row_pointers_));
  return regularizer_status::ok;
}

index_t groups_per_row_block(const variable_mapping& mapping, index_t num_rows) {
  const index_t num_groups = mapping.num_groups();
  // With zero groups the check is skipped and the callers return identically_zero. For example, 8
  // rows over 4 groups passes, and 6 rows over 4 groups panics.
  if (num_groups > 0 && (num_rows < 0 || num_rows % num_groups != 0))
    panic("hyperparameter count is not a multiple of the group count", __LINE__, __FILE__);
  return num_groups;
}

}  // namespace norla::model::regularizer_detail
