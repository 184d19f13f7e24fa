// Each product against a long-double loop over the same mathematics, for
// shapes whose rows fall into one, several and a ragged last block; and bit
// for bit the same numbers at every thread count.
#include "common/row_parallel_products.h"

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cblas.h>
#include <gtest/gtest.h>

#include "common/blas_thread_count.h"

namespace norla {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A column-major matrix with a leading dimension larger than its rows.
struct matrix {
  std::int64_t rows, cols, ld;
  std::vector<double> data;
  matrix(std::int64_t r, std::int64_t c, double fill = nan)
      : rows(r), cols(c), ld(r + 3), data(static_cast<std::size_t>(ld * c), fill) {}
  double& operator()(std::int64_t i, std::int64_t j) {
    return data[static_cast<std::size_t>(i + j * ld)];
  }
  double operator()(std::int64_t i, std::int64_t j) const {
    return data[static_cast<std::size_t>(i + j * ld)];
  }
};

matrix random_matrix(std::int64_t rows, std::int64_t cols, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  matrix m(rows, cols);
  for (std::int64_t j = 0; j < cols; ++j)
    for (std::int64_t i = 0; i < rows; ++i) m(i, j) = uniform(engine);
  return m;
}

struct product_case {
  const char* name;
  std::int64_t m, k, n;  // A is m x k; B has n columns
  double alpha, beta;
};

// C = alpha op(A) B + beta C in long double, op(A) = A (m x n result) or A^T
// (k x n result).
matrix reference(const product_case& c, bool transposed, const matrix& a, const matrix& b,
                 const matrix& start) {
  const std::int64_t rows = transposed ? c.k : c.m;
  const std::int64_t inner = transposed ? c.m : c.k;
  matrix out(rows, c.n);
  for (std::int64_t j = 0; j < c.n; ++j) {
    for (std::int64_t i = 0; i < rows; ++i) {
      long double sum = 0.0L;
      for (std::int64_t l = 0; l < inner; ++l)
        sum += static_cast<long double>(transposed ? a(l, i) : a(i, l)) * b(l, j);
      const long double initial = c.beta == 0.0 ? 0.0L : c.beta * static_cast<long double>(start(i, j));
      out(i, j) = static_cast<double>(c.alpha * sum + initial);
    }
  }
  return out;
}

// A's transpose, stored k x m: the layout multiply_columns_transposed reads.
matrix transposed(const matrix& a) {
  matrix t(a.cols, a.rows);
  for (std::int64_t j = 0; j < a.cols; ++j)
    for (std::int64_t i = 0; i < a.rows; ++i) t(j, i) = a(i, j);
  return t;
}

// Every product of a case: the matrix forms, and the vector forms where B has
// one column; last, A B again from A's stored transpose. Results in C's
// layout, alternately of A B and of A^T B.
std::vector<matrix> products(const product_case& c, const matrix& a, const matrix& b_rows_k,
                             const matrix& b_rows_m, const matrix& start_m,
                             const matrix& start_k) {
  matrix ab = start_m, atb = start_k;
  row_parallel::multiply_matrix(c.m, c.n, c.k, c.alpha, a.data.data(), a.ld, b_rows_k.data.data(),
                                b_rows_k.ld, c.beta, ab.data.data(), ab.ld);
  row_parallel::multiply_transposed_matrix(c.m, c.n, c.k, c.alpha, a.data.data(), a.ld,
                                           b_rows_m.data.data(), b_rows_m.ld, c.beta,
                                           atb.data.data(), atb.ld);
  std::vector<matrix> out{ab, atb};
  if (c.n == 1) {
    matrix ax = start_m, atx = start_k;
    row_parallel::multiply(c.m, c.k, c.alpha, a.data.data(), a.ld, b_rows_k.data.data(), c.beta,
                           ax.data.data());
    row_parallel::multiply_transposed(c.m, c.k, c.alpha, a.data.data(), a.ld,
                                      b_rows_m.data.data(), c.beta, atx.data.data());
    out.push_back(ax);
    out.push_back(atx);
  }
  const matrix a_t = transposed(a);
  matrix ab_from_t = start_m;
  row_parallel::multiply_columns_transposed(c.m, c.n, c.k, c.alpha, a_t.data.data(), a_t.ld,
                                            b_rows_k.data.data(), b_rows_k.ld, c.beta,
                                            ab_from_t.data.data(), ab_from_t.ld);
  out.push_back(ab_from_t);
  return out;
}

class RowParallelProducts : public ::testing::TestWithParam<product_case> {};

TEST_P(RowParallelProducts, MatchTheSumsAndDoNotDependOnTheThreadCount) {
  const product_case& c = GetParam();
  const matrix a = random_matrix(c.m, c.k, 1);
  const matrix b_rows_k = random_matrix(c.k, c.n, 2);
  const matrix b_rows_m = random_matrix(c.m, c.n, 3);
  // beta = 0 must not read C: it starts as NaN then.
  const matrix start_m = c.beta == 0.0 ? matrix(c.m, c.n) : random_matrix(c.m, c.n, 4);
  const matrix start_k = c.beta == 0.0 ? matrix(c.k, c.n) : random_matrix(c.k, c.n, 5);
  const std::vector<matrix> expected{reference(c, false, a, b_rows_k, start_m),
                                     reference(c, true, a, b_rows_m, start_k)};

  std::vector<std::vector<matrix>> by_threads;
  for (const int threads : {1, 3, 8}) {
    const blas_testing::scoped_thread_count set(threads);
    by_threads.push_back(products(c, a, b_rows_k, b_rows_m, start_m, start_k));
  }
  for (std::size_t p = 0; p < by_threads[0].size(); ++p) {
    const matrix& got = by_threads[0][p];
    const matrix& want = expected[p % 2];
    for (std::int64_t j = 0; j < got.cols; ++j)
      for (std::int64_t i = 0; i < got.rows; ++i)
        EXPECT_NEAR(got(i, j), want(i, j), 1e-12 * (1.0 + static_cast<double>(c.m + c.k)))
            << "product " << p << " entry " << i << ", " << j;
    for (std::size_t t = 1; t < by_threads.size(); ++t)  // padding rows included
      EXPECT_EQ(0, std::memcmp(by_threads[t][p].data.data(), got.data.data(),
                               got.data.size() * sizeof(double)))
          << "product " << p << " differs at thread count index " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowParallelProducts,
    ::testing::Values(product_case{"VectorOneBlock", 50, 7, 1, 1.0, 0.0},
                      product_case{"VectorManyBlocks", 20011, 13, 1, -1.0, 0.0},
                      product_case{"VectorAccumulated", 9001, 40, 1, 0.5, 2.0},
                      product_case{"MatrixManyBlocks", 5003, 11, 3, 1.0, 0.0},
                      product_case{"MatrixAccumulated", 3001, 9, 4, -2.0, 1.0},
                      product_case{"NoRows", 0, 5, 2, 1.0, 0.5},
                      product_case{"NoRowsOverwrite", 0, 5, 1, 1.0, 0.0},
                      product_case{"NoColumns", 4000, 0, 2, 1.0, 0.5},
                      product_case{"NoColumnsOverwrite", 4000, 0, 1, 1.0, 0.0}),
    [](const ::testing::TestParamInfo<product_case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace norla
