// Assembly of the sparse mixed derivatives of the regularizers.
#pragma once

#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/sparse_matrix.h"
#include "model/variable_mapping.h"
#include "n_array/n_array.h"

namespace norla::model::regularizer_detail {

// Fills a compressed-sparse-rows result row by row. Rows are begun in
// increasing order; rows never begun stay empty. Exact zeros are dropped
// (a weight of 0 gives no entry), NaN is stored.
class sparse_result_builder {
 public:
  // At most `capacity` entries; one more ends in panic.
  sparse_result_builder(index_t rows, index_t cols, index_t capacity);

  void begin_row(index_t row);
  void add(index_t column, double value);

  // With at least one entry stored, move-assigns the result into out and
  // returns ok; otherwise leaves out untouched and returns identically_zero.
  regularizer_status finish(sparse_matrix& out);

 private:
  void fill_row_pointers_through(index_t row);

  index_t rows_;
  index_t cols_;
  index_t capacity_;
  index_t count_ = 0;
  index_t next_row_ = 0;
  n_array<double, 1> values_;
  n_array<index_t, 1> column_indices_;
  n_array<index_t, 1> row_pointers_;
};

// The number of groups, after checking that num_rows is a whole number of
// rows per group.
index_t groups_per_row_block(const variable_mapping& mapping, index_t num_rows);

// One row per hyperparameter j < num_rows, over the variables of group
// j mod G in the mapping's order; entry(j, i) gives the entry of variable i.
template <class Entry>
regularizer_status build_hyperparameter_rows(const variable_mapping& mapping, index_t num_rows,
                                             Entry&& entry, sparse_matrix& out) {
  const index_t num_groups = groups_per_row_block(mapping, num_rows);
  if (num_groups == 0) return regularizer_status::identically_zero;
  const index_t num_grouped = mapping.num_variables() - mapping.num_fixed();
  sparse_result_builder builder(num_rows, mapping.num_variables(),
                                (num_rows / num_groups) * num_grouped);
  for (index_t j = 0; j < num_rows; ++j) {
    builder.begin_row(j);
    for (const index_t i : mapping.group(j % num_groups)) builder.add(i, entry(j, i));
  }
  return builder.finish(out);
}

// The m(m + 1)/2 packed pairs of m hyperparameters, with entries only in the
// rows of the diagonal pairs (j, j), over the variables of group j mod G.
template <class Entry>
regularizer_status build_hyperparameter_pair_rows(const variable_mapping& mapping, index_t m,
                                                  Entry&& entry, sparse_matrix& out) {
  const index_t num_groups = groups_per_row_block(mapping, m);
  if (num_groups == 0) return regularizer_status::identically_zero;
  const index_t num_grouped = mapping.num_variables() - mapping.num_fixed();
  sparse_result_builder builder(num_hyperparameter_pairs(m), mapping.num_variables(),
                                (m / num_groups) * num_grouped);
  for (index_t j = 0; j < m; ++j) {
    builder.begin_row(hyperparameter_pair_index(j, j, m));
    for (const index_t i : mapping.group(j % num_groups)) builder.add(i, entry(j, i));
  }
  return builder.finish(out);
}

}  // namespace norla::model::regularizer_detail
