// A column-major matrix of the tests' own, independent of the library's
// arrays, and the plain-loop arithmetic on it that the leave-one-out and
// inner-objective tests share.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail::dense_testing {

// Column-major storage: entry (i, j) sits at values[i + j*rows], so a 3×2 matrix keeps (2, 1) at
// index 5. view() hands out this same buffer without copying.
struct dense_matrix {
  index_t rows = 0;
  index_t cols = 0;
  std::vector<double> values;

  dense_matrix() = default;
  // r*c is computed in index_t before the cast; a zero in either dimension gives an empty buffer.
  dense_matrix(index_t r, index_t c, double fill = 0.0)
      : rows(r), cols(c), values(static_cast<std::size_t>(r * c), fill) {}

  double& operator()(index_t i, index_t j) {
    return values[static_cast<std::size_t>(i + j * rows)];
  }
  double operator()(index_t i, index_t j) const {
    return values[static_cast<std::size_t>(i + j * rows)];
  }
  n_array_view<const double, 2> view() const { return {values.data(), rows, cols}; }
  n_array_view<double, 2> view() { return {values.data(), rows, cols}; }
};

inline n_array_view<const double, 1> view_of(const std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}
inline n_array_view<double, 1> view_of(std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}

// Entries drawn from N(0, scale^2) in column-major order.
inline dense_matrix random_matrix(index_t rows, index_t cols, std::uint32_t seed,
                                  double scale = 1.0) {
  // A fixed seed gives the same draws on every run with a given standard library, so the test
  // expectations are reproducible.
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal(0.0, scale);
  dense_matrix m(rows, cols);
  for (double& e : m.values) e = normal(engine);
  return m;
}

inline std::vector<double> random_vector(index_t size, std::uint32_t seed, double scale = 1.0) {
  // A size×1 column-major matrix already holds its entries in vector order, so its buffer is
  // returned as the vector.
  return random_matrix(size, 1, seed, scale).values;
}

inline dense_matrix multiply(const dense_matrix& a, const dense_matrix& b) {
  dense_matrix out(a.rows, b.cols);
  // The j-l-i order walks down contiguous columns of out and a. out starts at zero from the
  // constructor, which the += relies on.
  for (index_t j = 0; j < b.cols; ++j)
    for (index_t l = 0; l < a.cols; ++l)
      for (index_t i = 0; i < a.rows; ++i) out(i, j) += a(i, l) * b(l, j);
  return out;
}

inline dense_matrix transpose(const dense_matrix& a) {
  dense_matrix out(a.cols, a.rows);
  for (index_t j = 0; j < a.cols; ++j)
    for (index_t i = 0; i < a.rows; ++i) out(j, i) = a(i, j);
  return out;
}

}  // namespace norla::model::linear_linked_detail::dense_testing
