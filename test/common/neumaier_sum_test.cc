#include "common/neumaier_sum.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <vector>

#include <gtest/gtest.h>

namespace norla {
namespace {

double sum_of(std::vector<double> terms) {
  return neumaier_sum({terms.data(), static_cast<index_t>(terms.size())});
}

TEST(NeumaierSum, RecoversTermsLostToCancellation) {
  // A plain or Kahan sum gives 0 for the first two.
  EXPECT_EQ(sum_of({1e100, 1.0, -1e100}), 1.0);
  EXPECT_EQ(sum_of({1.0, 1e100, 1.0, -1e100}), 2.0);
  EXPECT_EQ(sum_of({1e16, 1.0, 1.0, 1.0, 1.0, -1e16}), 4.0);
}

TEST(NeumaierSum, MatchesTheExactSumOfManySmallTerms) {
  // 0.1 is inexact; the exact sum of n copies of its double is n * 0.1
  // rounded once, which a plain loop misses by many ulps.
  std::vector<double> terms(1'000'000, 0.1);
  double plain = 0.0;
  for (double x : terms) plain += x;
  const double exact = 100000.0;  // 1e6 * 0.1000000000000000055511... rounded once
  EXPECT_EQ(sum_of(terms), exact);
  EXPECT_NE(plain, exact);
}

TEST(NeumaierSum, EmptyIsZeroAndNonFiniteTermsStayVisible) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(sum_of({}), 0.0);
  EXPECT_EQ(sum_of({1.0, inf, 2.0}), inf);
  EXPECT_EQ(sum_of({-inf}), -inf);
  EXPECT_TRUE(std::isnan(sum_of({inf, -inf})));
  EXPECT_TRUE(std::isnan(sum_of({1.0, std::nan("")})));
}

// Columns of cancellations, of many small terms, of non-finite terms and of
// random terms at varying scales (so that the running sum is sometimes the
// larger term and sometimes the smaller), rows x columns with leading
// dimension ld, column-major.
std::vector<double> awkward_columns(index_t rows, index_t ld, index_t columns) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> data(static_cast<std::size_t>(ld * columns), -7.0);
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
  };
  for (index_t c = 0; c < columns; ++c)
    for (index_t i = 0; i < rows; ++i) {
      double& x = data[static_cast<std::size_t>(i + c * ld)];
      switch (c % 5) {
        case 0: x = i == 0 ? 1e100 : i == rows - 1 ? -1e100 : 1.0; break;
        case 1: x = 0.1; break;
        case 2: x = i == 500 ? inf : next(); break;
        case 3: x = i == 7 ? std::nan("") : next() * 1e-3; break;
        default: x = std::ldexp(next(), static_cast<int>(i % 60) - 30); break;
      }
    }
  return data;
}

bool same_bits_or_both_nan(double actual, double expected) {
  return std::memcmp(&actual, &expected, sizeof(double)) == 0 ||
         (std::isnan(actual) && std::isnan(expected));
}

// Fed a block of rows at a time, each column's mean is bit for bit its own
// neumaier_mean: the same awkward columns, in column counts that put every
// kind of column in either lane of a pair, in either pair of a group and in
// the ones left over, in blocks of one row, of a few, and of all; the second
// half of the columns given by pointer from a shifted start.
TEST(NeumaierColumnAccumulators, EachColumnIsItsOwnMeanBitForBit) {
  const index_t ld = 1001;
  const std::vector<double> data = awkward_columns(ld, ld, 11);
  std::pmr::monotonic_buffer_resource resource;
  for (const index_t rows : {0, 1, 2, 1001})
    for (const index_t block : {1, 7, 1001})
      for (const index_t count : {0, 1, 2, 3, 5, 6, 9, 11}) {
        neumaier_column_accumulators accumulators(count, &resource);
        const index_t by_pointer = count / 2;
        const index_t by_stride = count - by_pointer;
        std::vector<const double*> columns;
        for (index_t c = by_stride; c < count; ++c) columns.push_back(data.data() + c * ld);
        for (index_t begin = 0; begin < rows; begin += block) {
          const index_t length = std::min(block, rows - begin);
          accumulators.add(data.data() + begin, length, ld, 0, by_stride);
          accumulators.add(columns.data(), begin, length, by_stride, by_pointer);
        }
        std::vector<double> means(static_cast<std::size_t>(count) + 1, 42.0);
        accumulators.means(rows, means.data());
        for (index_t c = 0; c < count; ++c) {
          const double expected = neumaier_mean({data.data() + c * ld, rows});
          const double actual = means[static_cast<std::size_t>(c)];
          EXPECT_TRUE(same_bits_or_both_nan(actual, expected))
              << "rows " << rows << " block " << block << " count " << count << " column " << c
              << ": " << actual << " vs " << expected;
        }
        EXPECT_EQ(means[static_cast<std::size_t>(count)], 42.0) << "written past the columns";
      }
}

}  // namespace
}  // namespace norla
