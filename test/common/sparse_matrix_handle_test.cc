/*
 * Checks that moving a sparse_matrix_handle transfers its held handle and empties the source, and
 * that malformed compressed-row arrays make construction panic with the returned status.
 */
#include "common/sparse_matrix_handle.h"

#include <vector>

#include <gtest/gtest.h>

namespace norla {
namespace {

TEST(SparseMatrixHandle, MoveReleasesTheHeldHandleAndEmptiesTheSource) {
  const std::vector<double> values = {1.0, 2.0};
  const std::vector<index_t> columns = {0, 1};
  // Row pointers: row i holds the entries in [rows[i], rows[i+1]), so two rows need three values.
  const std::vector<index_t> rows = {0, 1, 2};
  sparse_matrix_handle a(2, 2, values, columns, rows);
  sparse_matrix_handle b(2, 2, values, columns, rows);
  ASSERT_NE(a.get(), nullptr);
  b = std::move(a);  // b's own handle goes first; LeakSanitizer sees a leak otherwise
  EXPECT_EQ(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);
  EXPECT_EQ(b.get()->rows, 2);
}

TEST(SparseMatrixHandleDeathTest, MalformedRowsPanic) {
  const std::vector<double> values = {1.0};
  const std::vector<index_t> columns = {5};  // outside a 2-column matrix
  // The row pointers are well formed, so the panic comes only from column 5.
  const std::vector<index_t> rows = {0, 1, 1};
  EXPECT_DEATH(sparse_matrix_handle(2, 2, values, columns, rows),
               "panic: failed to construct sparse matrix: rcode 3");
}

}  // namespace
}  // namespace norla
