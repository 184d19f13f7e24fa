/*
 * Checks the compressed sparse row record that regularizer results are written into, and the
 * builder that fills it. The pair-index test fixes the row-by-row packing of unordered
 * hyperparameter pairs. The record tests check that a default record holds no handle and that move
 * assignment leaves the handle on the target's own arrays. The builder tests cover rows that are
 * never begun, dropped zeros, the identically_zero status that leaves the output untouched, and
 * the broken contracts that abort with a message.
 */
#include "model/linear_linked/sparse_matrix.h"

#include <memory_resource>
#include <vector>

#include <gtest/gtest.h>

#include "model/linear_linked/detail/sparse_result_builder.h"
#include "model/linear_linked/regularizer.h"
#include "regularizer_test_support.h"

namespace norla::model {
namespace {

using namespace testing_support;
using regularizer_detail::sparse_result_builder;

TEST(HyperparameterPairIndex, PacksThePairsRowByRow) {
  // m = 3: (0,0) (0,1) (0,2) (1,1) (1,2) (2,2).
  const index_t m = 3;
  index_t expected = 0;
  for (index_t a = 0; a < m; ++a) {
    for (index_t b = a; b < m; ++b) {
      // Both argument orders must give the same index, so (a, b) and (b, a) name one pair.
      EXPECT_EQ(hyperparameter_pair_index(a, b, m), expected);
      EXPECT_EQ(hyperparameter_pair_index(b, a, m), expected);
      ++expected;
    }
  }
  // After both loops expected is the number of pairs: 3 * 4 / 2 = 6 for m = 3.
  EXPECT_EQ(expected, m * (m + 1) / 2);
  // m = 4: the diagonal pairs sit at rows 0, 4, 7, 9.
  EXPECT_EQ(hyperparameter_pair_index(1, 1, 4), 4);
  EXPECT_EQ(hyperparameter_pair_index(2, 2, 4), 7);
  EXPECT_EQ(hyperparameter_pair_index(3, 3, 4), 9);
  // (2, 0) is the pair (0, 2), the third entry of row 0.
  EXPECT_EQ(hyperparameter_pair_index(2, 0, 4), 2);
}

TEST(SparseMatrix, DefaultIsEmptyWithoutHandle) {
  const sparse_matrix m;
  EXPECT_EQ(m.rows, 0);
  EXPECT_EQ(m.cols, 0);
  EXPECT_TRUE(m.values.empty());
  EXPECT_EQ(m.handle.get(), nullptr);
}

TEST(SparseMatrix, MoveAcrossMemoryResourcesKeepsTheHandleOnItsOwnBuffers) {
  std::pmr::monotonic_buffer_resource arena;
  sparse_matrix target;
  {
    n_array<double, 1> values(2, &arena);
    values[0] = 1.5;
    values[1] = -2.0;
    n_array<index_t, 1> columns(2, &arena);
    columns[0] = 0;
    columns[1] = 2;
    n_array<index_t, 1> pointers(3, &arena);
    pointers[0] = 0;
    pointers[1] = 1;
    pointers[2] = 2;
    // Row pointers {0, 1, 2} give each of the two rows one entry, at columns 0 and 2 of the three.
    sparse_matrix source(2, 3, std::move(values), std::move(columns), std::move(pointers));
    // The source is destroyed at the closing brace, so after it only the target's arrays may be
    // reached through the handle.
    target = std::move(source);
  }
  // The arrays were copied onto the default resource; the handle must refer
  // to those copies, not to the source's released buffers.
  expect_well_formed(target, 2, 3);
  EXPECT_EQ(target.values[1], -2.0);
  // Comparing data pointers rather than contents shows the handle's column indices are the very
  // array the target owns.
  EXPECT_EQ(target.handle.get()->column_indices.data(), target.column_indices.data());
}

TEST(SparseMatrix, MovingAnEmptyRecordClearsTheHandle) {
  sparse_matrix target = sentinel_matrix();
  // Move-assigning a default record over a filled one must clear the handle as well as the sizes.
  target = sparse_matrix();
  EXPECT_EQ(target.handle.get(), nullptr);
  EXPECT_EQ(target.rows, 0);
}

TEST(SparseResultBuilder, SkippedRowsStayEmptyAndZerosAreDropped) {
  // Trace: row 1 keeps only 3.0 at column 0, since 0.0 and -0.0 are dropped; row 3 keeps the NaN
  // at column 1; rows 0, 2 and 4 are never begun, which gives row pointers 0, 0, 1, 1, 2, 2.
  sparse_result_builder builder(5, 4, 4);
  builder.begin_row(1);
  builder.add(0, 3.0);
  builder.add(2, 0.0);
  builder.add(3, -0.0);
  builder.begin_row(3);
  builder.add(1, std::numeric_limits<double>::quiet_NaN());
  sparse_matrix out;
  ASSERT_EQ(builder.finish(out), regularizer_status::ok);
  expect_well_formed(out, 5, 4);
  EXPECT_EQ(std::vector<index_t>(out.row_pointers.begin(), out.row_pointers.end()),
            (std::vector<index_t>{0, 0, 1, 1, 2, 2}));
  // Shrunk to the entries stored; the NaN is kept.
  EXPECT_EQ(out.values.size(), 2);
  EXPECT_TRUE(std::isnan(out.values[1]));
}

TEST(SparseResultBuilder, NothingStoredLeavesTheOutputAlone) {
  sparse_result_builder builder(2, 2, 2);
  builder.begin_row(0);
  // The only value added is a zero, so nothing is stored and finish returns identically_zero
  // without writing to out.
  builder.add(0, 0.0);
  sparse_matrix out = sentinel_matrix();
  EXPECT_EQ(builder.finish(out), regularizer_status::identically_zero);
  EXPECT_TRUE(is_sentinel(out));
}

TEST(SparseResultBuilderDeathTest, BrokenContractsPanic) {
  // The threadsafe style re-runs the test binary for each death statement instead of only forking
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sparse_result_builder builder(2, 2, 1);
        builder.begin_row(0);
        builder.add(0, 1.0);
        builder.add(1, 1.0);
      },
      "capacity");
  // Rows must be begun in increasing order; going from row 2 back to row 1 aborts.
  EXPECT_DEATH(
      {
        sparse_result_builder builder(3, 2, 2);
        builder.begin_row(2);
        builder.begin_row(1);
      },
      "increasing");
  // Three hyperparameter rows cannot be split evenly over two groups.
  EXPECT_DEATH(
      {
        const variable_mapping mapping = make_mapping({index_t{0}, index_t{1}});
        sparse_matrix out;
        regularizer_detail::build_hyperparameter_rows(
            mapping, 3, [](index_t, index_t) { return 1.0; }, out);
      },
      "multiple of the group count");
}

}  // namespace
}  // namespace norla::model
