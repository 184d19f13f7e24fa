// Dense reference arithmetic, problem data and test doubles for the tests of
// the inner objective, its solvers and its inverse-Hessian operators.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dense_test_matrix.h"
#include "model/linear_linked/bridge_regularizer.h"
#include "model/linear_linked/elastic_regularizer.h"
#include "model/linear_linked/lasso_regularizer.h"
#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/ridge_regularizer.h"
#include "model/variable_mapping.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail::subobjective_testing {

// Used to prefill outputs so that any entry a call fails to write shows up as NaN.
inline constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

using dense_testing::dense_matrix;
using dense_testing::multiply;
using dense_testing::random_matrix;
using dense_testing::random_vector;
using dense_testing::transpose;
using dense_testing::view_of;

// Labels in {-1, +1}, both present.
inline std::vector<double> random_labels(index_t n, std::uint32_t seed) {
  // The low bit of each Mersenne Twister draw picks the sign, so a given seed always yields the
  // same labels.
  std::mt19937 engine(seed);
  std::vector<double> y(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = (engine() & 1u) ? 1.0 : -1.0;
  // Forcing the first two entries guarantees both classes for n >= 2. For n of 0 or 1 the draws
  // stand as they are.
  if (n >= 2) {
    y[0] = 1.0;
    y[1] = -1.0;
  }
  return y;
}

// out has a.rows entries, and x must hold at least a.cols. The loops walk column by column, adding
// a(i, j) x_j to each out_i.
inline std::vector<double> multiply(const dense_matrix& a, const std::vector<double>& x) {
  std::vector<double> out(static_cast<std::size_t>(a.rows), 0.0);
  for (index_t j = 0; j < a.cols; ++j)
    for (index_t i = 0; i < a.rows; ++i)
      out[static_cast<std::size_t>(i)] += a(i, j) * x[static_cast<std::size_t>(j)];
  return out;
}

// X^T diag(d) X + diag(lambda).
inline dense_matrix weighted_gram(const dense_matrix& x, const std::vector<double>& d,
                                  const std::vector<double>& lambda) {
  // Fills both triangles of the square result. d needs x.rows entries and lambda needs x.cols
  // entries, and each entry costs one pass over the rows.
  dense_matrix h(x.cols, x.cols);
  for (index_t a = 0; a < x.cols; ++a)
    for (index_t b = 0; b < x.cols; ++b) {
      double sum = 0.0;
      for (index_t k = 0; k < x.rows; ++k)
        sum += x(k, a) * d[static_cast<std::size_t>(k)] * x(k, b);
      h(a, b) = sum + (a == b ? lambda[static_cast<std::size_t>(a)] : 0.0);
    }
  return h;
}

// Gauss-Jordan elimination with partial pivoting on the full matrix.
inline dense_matrix inverse(dense_matrix a) {
  // Starts inv at the identity and applies to it every row operation that reduces a to the
  // identity. The matrix must be square and invertible.
  const index_t n = a.rows;
  dense_matrix inv(n, n);
  for (index_t i = 0; i < n; ++i) inv(i, i) = 1.0;
  for (index_t c = 0; c < n; ++c) {
    // Taking the row, among rows c and below, with the largest magnitude in column c as the pivot
    // limits the growth of rounding error.
    index_t pivot = c;
    for (index_t r = c + 1; r < n; ++r)
      if (std::fabs(a(r, c)) > std::fabs(a(pivot, c))) pivot = r;
    for (index_t j = 0; j < n; ++j) {
      std::swap(a(c, j), a(pivot, j));
      std::swap(inv(c, j), inv(pivot, j));
    }
    const double scale = 1.0 / a(c, c);
    for (index_t j = 0; j < n; ++j) {
      a(c, j) *= scale;
      inv(c, j) *= scale;
    }
    // Clears column c from every other row, above as well as below, so no back substitution is
    // needed afterwards.
    for (index_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double factor = a(r, c);
      for (index_t j = 0; j < n; ++j) {
        a(r, j) -= factor * a(c, j);
        inv(r, j) -= factor * inv(c, j);
      }
    }
  }
  return inv;
}

// Both matrices must hold the same number of values; the result is 0 when both are empty.
inline double max_abs_difference(const dense_matrix& a, const dense_matrix& b) {
  double largest = 0.0;
  for (std::size_t e = 0; e < a.values.size(); ++e)
    largest = std::fmax(largest, std::fabs(a.values[e] - b.values[e]));
  return largest;
}

// Returns 0 for an empty matrix.
inline double max_abs(const dense_matrix& a) {
  double largest = 0.0;
  for (double e : a.values) largest = std::fmax(largest, std::fabs(e));
  return largest;
}

// Entry-wise loss derivatives of a link at (y, u).
inline std::vector<double> loss_derivative(const linear_loss_link& link, int order,
                                           const std::vector<double>& y,
                                           const std::vector<double>& u) {
  // Order 0 gives the loss itself, order 1 its first derivative, and any other order the second
  // derivative. out matches y in length, and u must too.
  std::vector<double> out(y.size(), not_a_number);
  bool defined = false;
  switch (order) {
    case 0:
      defined = link.l(view_of(y), view_of(u), view_of(out));
      break;
    case 1:
      defined = link.l_derivative1(view_of(y), view_of(u), view_of(out));
      break;
    default:
      defined = link.l_derivative2(view_of(y), view_of(u), view_of(out));
      break;
  }
  // A link that reports undefined fails the expectation, but the caller still gets whatever was
  // written.
  EXPECT_TRUE(defined);
  return out;
}

inline variable_mapping mapping_of(const variable_grouping& grouping) {
  // The mapping's variable count is taken from the number of grouping entries.
  return variable_mapping(static_cast<index_t>(grouping.size()), grouping);
}

// Every variable in group 0.
inline variable_grouping one_group(index_t p) {
  return variable_grouping(static_cast<std::size_t>(p), index_t{0});
}

inline std::shared_ptr<const linear_loss_link> make_link(loss_link_kind kind) {
  return make_linear_loss_link(kind);
}

// The test file's case_name looks penalty names up by these values, so their order must stay in
// step with its name array.
enum class penalty_kind { ridge, lasso, elastic, bridge };

inline std::shared_ptr<const regularizer> make_penalty(penalty_kind kind,
                                                       const variable_grouping& grouping) {
  switch (kind) {
    case penalty_kind::ridge:
      return std::make_shared<ridge_regularizer>(mapping_of(grouping));
    case penalty_kind::lasso:
      return std::make_shared<lasso_regularizer>(mapping_of(grouping), 0.05);
    case penalty_kind::elastic:
      return std::make_shared<elastic_regularizer>(mapping_of(grouping), 0.05);
    case penalty_kind::bridge:
      return std::make_shared<bridge_regularizer>(mapping_of(grouping), 0.05);
  }
  // Reached only for a value outside the four enumerators.
  return nullptr;
}

// F(w) = sum_i l(y_i, x_i.w) + r(w; h) from the components alone.
inline double inner_objective(const linear_loss_link& link, const regularizer& penalty,
                              const dense_matrix& x, const std::vector<double>& y,
                              const std::vector<double>& h, const std::vector<double>& w) {
  // Order 0 of loss_derivative gives l at u = X w for each sample, and these are summed.
  const std::vector<double> losses = loss_derivative(link, 0, y, multiply(x, w));
  double sum = 0.0;
  for (double e : losses) sum += e;
  // Starts as NaN so that a failed penalty call leaving r unwritten also makes the sum NaN.
  double r = not_a_number;
  EXPECT_TRUE(penalty.value(view_of(h), view_of(w), r));
  return sum + r;
}

// A quadratic-plus-quartic penalty with scripted behaviour:
//   r(w) = sum_j (lambda_j / 2 w_j^2 + quartic / 4 w_j^4),
//   r''_j = lambda_j + 3 quartic w_j^2.
// One hyperparameter, not read. Counts its curvature requests.
class scripted_regularizer final : public regularizer {
 public:
  // lambda supplies one coefficient per variable and must cover every entry of any w passed in;
  // degree is returned as given.
  scripted_regularizer(std::vector<double> lambda, index_t degree, double quartic = 0.0)
      : lambda_(std::move(lambda)), degree_(degree), quartic_(quartic) {}

  // Mutable because derivative2 is const. Tests read it to count how often the curvature was
  // requested.
  mutable int curvature_requests = 0;
  // Returned by derivative2 after the curvature has been written, so a test can make the request
  // fail while out still holds values.
  regularizer_status curvature_status = regularizer_status::ok;

  index_t num_hyperparameters() const override { return 1; }
  index_t degree() const override { return degree_; }
  bool supports_woodbury_solve() const override { return true; }
  void initial_hyperparameters(n_array_view<double, 1> out) const override {
    for (double& e : out) e = 1.0;
  }
  bool value(n_array_view<const double, 1>, n_array_view<const double, 1> w,
             double& result) const override {
    result = 0.0;
    for (index_t j = 0; j < w.size(); ++j)
      result += lambda_[static_cast<std::size_t>(j)] / 2 * w[j] * w[j] +
                quartic_ / 4 * w[j] * w[j] * w[j] * w[j];
    // A non-finite sum, such as an overflowing quartic term, makes the call return false.
    return std::isfinite(result);
  }
  regularizer_status derivative1(n_array_view<const double, 1>, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override {
    for (index_t j = 0; j < w.size(); ++j)
      out[j] = lambda_[static_cast<std::size_t>(j)] * w[j] + quartic_ * w[j] * w[j] * w[j];
    return regularizer_status::ok;
  }
  regularizer_status derivative2(n_array_view<const double, 1>, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override {
    ++curvature_requests;
    for (index_t j = 0; j < w.size(); ++j)
      out[j] = lambda_[static_cast<std::size_t>(j)] + 3 * quartic_ * w[j] * w[j];
    return curvature_status;
  }
  regularizer_status derivative1_hyper1(n_array_view<const double, 1>,
                                        n_array_view<const double, 1>,
                                        sparse_matrix&) const override {
    // Each mixed derivative reports identically_zero without touching the matrix, in line with the
    // hyperparameter never being read.
    return regularizer_status::identically_zero;
  }
  regularizer_status derivative1_hyper2(n_array_view<const double, 1>,
                                        n_array_view<const double, 1>,
                                        sparse_matrix&) const override {
    return regularizer_status::identically_zero;
  }
  regularizer_status derivative2_hyper1(n_array_view<const double, 1>,
                                        n_array_view<const double, 1>,
                                        sparse_matrix&) const override {
    return regularizer_status::identically_zero;
  }
  regularizer_status derivative2_hyper2(n_array_view<const double, 1>,
                                        n_array_view<const double, 1>,
                                        sparse_matrix&) const override {
    return regularizer_status::identically_zero;
  }

  // The curvature at w as the tests compute it.
  std::vector<double> curvature(const std::vector<double>& w) const {
    // Same formula as derivative2, but without counting or status, for building expected values in
    // tests.
    std::vector<double> out(lambda_.size());
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = lambda_[j] + 3 * quartic_ * w[j] * w[j];
    return out;
  }

 private:
  std::vector<double> lambda_;
  index_t degree_;
  double quartic_;
};

// A real link with an overridden degree and a switch that makes its
// curvature undefined. Counts its curvature requests.
class adjustable_loss_link final : public linear_loss_link {
 public:
  // Owns a new real link of the given kind and forwards every loss call to it; only the reported
  // degree is replaced.
  adjustable_loss_link(loss_link_kind kind, index_t degree)
      : link_(make_linear_loss_link(kind)), degree_(degree) {}

  mutable int curvature_requests = 0;
  // Cleared by a test to make l_derivative2 report failure while still writing the real link's
  // values.
  bool curvature_defined = true;
  bool gradient_defined = true;

  index_t degree() const override { return degree_; }
  bool supports_woodbury_solve() const override { return true; }
  void inverse_link(n_array_view<const double, 1> u, n_array_view<double, 1> out) const override {
    link_->inverse_link(u, out);
  }
  bool l(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
         n_array_view<double, 1> out) const override {
    return link_->l(y, u, out);
  }
  bool l_derivative1(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override {
    // The real derivative is written to out even when gradient_defined is false; only the returned
    // flag changes.
    return link_->l_derivative1(y, u, out) && gradient_defined;
  }
  bool l_derivative2(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override {
    // Counted on every call, before the real link's result or the switch is consulted.
    ++curvature_requests;
    return link_->l_derivative2(y, u, out) && curvature_defined;
  }
  bool l_derivative3(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override {
    return link_->l_derivative3(y, u, out);
  }
  bool l_derivative4(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override {
    return link_->l_derivative4(y, u, out);
  }

 private:
  std::unique_ptr<linear_loss_link> link_;
  index_t degree_;
};

}  // namespace norla::model::linear_linked_detail::subobjective_testing
