// Helpers shared by the regularizer tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/sparse_matrix.h"
#include "model/variable_mapping.h"

namespace norla::model::testing_support {

using dense_matrix = std::vector<std::vector<double>>;

inline n_array_view<const double, 1> view_of(const std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}
inline n_array_view<double, 1> view_of(std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}

// A grouping from a list of entries: a group number, or a fixed value.
inline variable_mapping make_mapping(const variable_grouping& grouping) {
  return variable_mapping(static_cast<index_t>(grouping.size()), grouping);
}

// Checks the compressed-rows invariants of a regularizer result: row pointers
// from 0, never decreasing, ending at the entry count; columns in range and
// strictly increasing within a row (the groups list their variables in
// ascending order); no stored exact zero; a handle over the record.
inline void expect_well_formed(const sparse_matrix& m, index_t rows, index_t cols) {
  ASSERT_EQ(m.rows, rows);
  ASSERT_EQ(m.cols, cols);
  ASSERT_EQ(m.row_pointers.size(), rows + 1);
  ASSERT_EQ(m.values.size(), m.column_indices.size());
  EXPECT_EQ(m.row_pointers[0], 0);
  EXPECT_EQ(m.row_pointers[rows], m.values.size());
  for (index_t r = 0; r < rows; ++r) {
    ASSERT_LE(m.row_pointers[r], m.row_pointers[r + 1]) << "row " << r;
    for (index_t e = m.row_pointers[r]; e < m.row_pointers[r + 1]; ++e) {
      EXPECT_GE(m.column_indices[e], 0);
      EXPECT_LT(m.column_indices[e], cols);
      if (e > m.row_pointers[r]) {
        EXPECT_LT(m.column_indices[e - 1], m.column_indices[e]);
      }
      EXPECT_FALSE(m.values[e] == 0.0) << "stored zero in row " << r;
    }
  }
  ASSERT_NE(m.handle.get(), nullptr);
  EXPECT_EQ(m.handle.get()->values.data(), m.values.data());
  EXPECT_EQ(m.handle.get()->row_pointers.data(), m.row_pointers.data());
}

inline dense_matrix to_dense(const sparse_matrix& m) {
  dense_matrix dense(static_cast<std::size_t>(m.rows),
                     std::vector<double>(static_cast<std::size_t>(m.cols), 0.0));
  for (index_t r = 0; r < m.rows; ++r)
    for (index_t e = m.row_pointers[r]; e < m.row_pointers[r + 1]; ++e)
      dense[static_cast<std::size_t>(r)][static_cast<std::size_t>(m.column_indices[e])] =
          m.values[e];
  return dense;
}

// Rows holding at least one entry.
inline std::vector<index_t> occupied_rows(const sparse_matrix& m) {
  std::vector<index_t> rows;
  for (index_t r = 0; r < m.rows; ++r)
    if (m.row_pointers[r + 1] > m.row_pointers[r]) rows.push_back(r);
  return rows;
}

// A non-empty matrix to pass where a result must leave its output untouched.
inline sparse_matrix sentinel_matrix() {
  n_array<double, 1> values(1);
  values[0] = 42.0;
  n_array<index_t, 1> columns(1);
  columns[0] = 0;
  n_array<index_t, 1> pointers(2);
  pointers[0] = 0;
  pointers[1] = 1;
  return sparse_matrix(1, 1, std::move(values), std::move(columns), std::move(pointers));
}

inline bool is_sentinel(const sparse_matrix& m) {
  return m.rows == 1 && m.cols == 1 && m.values.size() == 1 && m.values[0] == 42.0;
}

using dense_fn = regularizer_status (regularizer::*)(n_array_view<const double, 1>,
                                                     n_array_view<const double, 1>,
                                                     n_array_view<double, 1>) const;
using sparse_fn = regularizer_status (regularizer::*)(n_array_view<const double, 1>,
                                                      n_array_view<const double, 1>,
                                                      sparse_matrix&) const;

// The k-th derivative in w, k = 1 .. 4.
inline dense_fn dense_derivative_fn(int order) {
  switch (order) {
    case 1:
      return &regularizer::derivative1;
    case 2:
      return &regularizer::derivative2;
    case 3:
      return &regularizer::derivative3;
    default:
      return &regularizer::derivative4;
  }
}

// d/dh of the k-th derivative in w, k = 1 .. 3.
inline sparse_fn hyper1_fn(int order) {
  switch (order) {
    case 1:
      return &regularizer::derivative1_hyper1;
    case 2:
      return &regularizer::derivative2_hyper1;
    default:
      return &regularizer::derivative3_hyper1;
  }
}

// d^2/dh dh of the k-th derivative in w, k = 1 .. 2.
inline sparse_fn hyper2_fn(int order) {
  return order == 1 ? &regularizer::derivative1_hyper2 : &regularizer::derivative2_hyper2;
}

// The k-th derivative in w as a dense vector (order 0: the value in entry 0),
// an identically zero result read as zeros.
inline std::vector<double> dense_derivative(const regularizer& r, int order,
                                            const std::vector<double>& h,
                                            const std::vector<double>& w) {
  if (order == 0) {
    double value = std::numeric_limits<double>::quiet_NaN();
    r.value(view_of(h), view_of(w), value);
    return {value};
  }
  std::vector<double> out(w.size(), std::numeric_limits<double>::quiet_NaN());
  const regularizer_status status = (r.*dense_derivative_fn(order))(view_of(h), view_of(w),
                                                                  view_of(out));
  if (status == regularizer_status::identically_zero) out.assign(w.size(), 0.0);
  return out;
}

// A sparse result as a dense matrix, checked for well-formedness; an
// identically zero result as zeros, after checking the output was untouched.
inline dense_matrix sparse_derivative(const regularizer& r, sparse_fn f, index_t rows,
                                      const std::vector<double>& h,
                                      const std::vector<double>& w) {
  sparse_matrix out = sentinel_matrix();
  const regularizer_status status = (r.*f)(view_of(h), view_of(w), out);
  if (status == regularizer_status::identically_zero) {
    EXPECT_TRUE(is_sentinel(out));
    return dense_matrix(static_cast<std::size_t>(rows), std::vector<double>(w.size(), 0.0));
  }
  EXPECT_EQ(status, regularizer_status::ok);
  expect_well_formed(out, rows, static_cast<index_t>(w.size()));
  EXPECT_GT(out.values.size(), 0);
  return to_dense(out);
}

struct difference {
  std::vector<double> slope;
  std::vector<double> noise;  // rounding allowance of each slope entry
};

inline double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (const double x : v) m = std::max(m, std::abs(x));
  return m;
}

// Fourth-order central difference of a vector function of one variable. The
// rounding allowance grows with the largest entry the function takes and
// with 1 / step.
inline difference central_difference(const std::function<std::vector<double>(double)>& f,
                                     double x, double step) {
  const std::vector<double> m2 = f(x - 2 * step);
  const std::vector<double> m1 = f(x - step);
  const std::vector<double> p1 = f(x + step);
  const std::vector<double> p2 = f(x + 2 * step);
  const double magnitude =
      std::max({max_abs(m2), max_abs(m1), max_abs(p1), max_abs(p2)});
  difference d;
  d.slope.resize(m2.size());
  d.noise.assign(m2.size(), 1e-11 * magnitude / step);
  for (std::size_t i = 0; i < m2.size(); ++i)
    d.slope[i] = (m2[i] - 8 * m1[i] + 8 * p1[i] - p2[i]) / (12 * step);
  return d;
}

// Each entry of the analytic derivative within a relative tolerance, plus
// the difference's rounding allowance, of its finite difference.
inline void expect_matches_difference(const std::vector<double>& analytic, const difference& d,
                                      double rel, const std::string& what) {
  ASSERT_EQ(analytic.size(), d.slope.size()) << what;
  for (std::size_t i = 0; i < analytic.size(); ++i)
    EXPECT_NEAR(analytic[i], d.slope[i], rel * std::abs(d.slope[i]) + d.noise[i])
        << what << ", entry " << i;
}

// |a_i - b_i| within rel * (max|b| + max|a|) + abs, entry by entry.
inline void expect_close(const std::vector<double>& actual, const std::vector<double>& expected,
                         double rel, double abs, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  const double scale = max_abs(actual) + max_abs(expected);
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], rel * scale + abs) << what << ", entry " << i;
}

}  // namespace norla::model::testing_support
