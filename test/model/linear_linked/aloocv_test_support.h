// Reference arithmetic, problem data and test doubles for the tests of the
// approximate leave-one-out objective and its computation helpers.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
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
#include "optimization/trust_region_optimizer.h"

namespace norla::model::linear_linked_detail::aloocv_testing {

inline constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

using matrix = dense_testing::dense_matrix;
using dense_testing::multiply;
using dense_testing::random_matrix;
using dense_testing::random_vector;
using dense_testing::transpose;
using dense_testing::view_of;

// Entry i of a vector, indexed like the library's arrays.
template <class T>
T& at(std::vector<T>& v, index_t i) {
  // Converts the library's index type with a plain cast and reads through operator[], so nothing
  // is checked: a negative i wraps to a huge size_t, and callers must keep 0 <= i < v.size().
  return v[static_cast<std::size_t>(i)];
}
template <class T>
const T& at(const std::vector<T>& v, index_t i) {
  return v[static_cast<std::size_t>(i)];
}

// Copies m.values in the order they are stored, so the array matches m only while n_array<double,
// 2>(rows, cols) and the dense test matrix lay entries out in the same order; the vector overload
// below does the same in one dimension.
inline n_array<double, 2> to_array(const matrix& m) {
  n_array<double, 2> a(m.rows, m.cols);
  std::copy(m.values.begin(), m.values.end(), a.data());
  return a;
}
inline n_array<double, 1> to_array(const std::vector<double>& v) {
  n_array<double, 1> a(static_cast<index_t>(v.size()));
  std::copy(v.begin(), v.end(), a.data());
  return a;
}

// Solves A X = B for a symmetric positive definite A (full storage) by a
// Cholesky factorization of its own.
inline matrix solve_spd(const matrix& a, const matrix& b) {
  // Factors A = L L^T one column at a time, reading only the diagonal of a and the entries below
  // it; for A = [[4, 2], [2, 5]] this gives l(0,0) = 2, l(1,0) = 2 / 2 = 1 and l(1,1) = sqrt(5 -
  // 1) = 2.
  const index_t n = a.rows;
  matrix l(n, n);
  for (index_t j = 0; j < n; ++j) {
    double d = a(j, j);
    for (index_t k = 0; k < j; ++k) d -= l(j, k) * l(j, k);
    // EXPECT_GT records the failure but lets the test go on, so a matrix that is not positive
    // definite still yields a result, with NaN or infinite entries from the square root of a
    // negative number or from division by zero.
    EXPECT_GT(d, 0.0) << "reference matrix is not positive definite";
    l(j, j) = std::sqrt(d);
    for (index_t i = j + 1; i < n; ++i) {
      double s = a(i, j);
      for (index_t k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / l(j, j);
    }
  }
  // Each column of B is solved in place: forward substitution for L z = b, then back substitution
  // for L^T x = z, where l(k, i) is read as the transposed entry.
  matrix x = b;
  for (index_t c = 0; c < b.cols; ++c) {
    for (index_t i = 0; i < n; ++i) {
      double s = x(i, c);
      for (index_t k = 0; k < i; ++k) s -= l(i, k) * x(k, c);
      x(i, c) = s / l(i, i);
    }
    // The countdown relies on index_t being signed so that i >= 0 can become false; with n = 0 it
    // starts at -1 and runs no step.
    for (index_t i = n - 1; i >= 0; --i) {
      double s = x(i, c);
      for (index_t k = i + 1; k < n; ++k) s -= l(k, i) * x(k, c);
      x(i, c) = s / l(i, i);
    }
  }
  return x;
}

// The shared_ptr takes ownership of the factory's result and deletes it once the last copy is
// gone.
inline std::shared_ptr<const linear_loss_link> make_link(loss_link_kind kind) {
  return std::shared_ptr<const linear_loss_link>(make_linear_loss_link(kind));
}

enum class penalty_kind { ridge, lasso, elastic, bridge };

// Any kind other than l2 and sigmoid falls to the default and is named logistic; the penalty
// overload below does the same with bridge.
inline std::string name_of(loss_link_kind kind) {
  switch (kind) {
    case loss_link_kind::l2: return "l2";
    case loss_link_kind::sigmoid: return "sigmoid";
    default: return "logistic";
  }
}
inline std::string name_of(penalty_kind kind) {
  switch (kind) {
    case penalty_kind::ridge: return "ridge";
    case penalty_kind::lasso: return "lasso";
    case penalty_kind::elastic: return "elastic";
    default: return "bridge";
  }
}

// One group number per variable; a negative number fixes the variable's
// hyperparameter at 0 (an unpenalised intercept column, say).
inline variable_mapping mapping_of(const std::vector<index_t>& groups) {
  // A negative number emplaces the double 0.0, a fixed value, and any other number emplaces the
  // group index itself; for {0, 0, -1} the first two variables share group 0 and the third is
  // fixed.
  variable_grouping grouping;
  for (const index_t g : groups) {
    if (g < 0)
      grouping.emplace_back(0.0);
    else
      grouping.emplace_back(g);
  }
  // The variable count is the length of groups, fixed entries included.
  return variable_mapping(static_cast<index_t>(groups.size()), grouping);
}

// Ridge takes no threshold and ignores smoothing_threshold; lasso, elastic and bridge each get it,
// 1e-3 unless the caller passes another. Each call builds a fresh mapping.
inline std::shared_ptr<const regularizer> make_penalty(penalty_kind kind,
                                                       const std::vector<index_t>& groups,
                                                       double smoothing_threshold = 1e-3) {
  switch (kind) {
    case penalty_kind::ridge: return std::make_shared<ridge_regularizer>(mapping_of(groups));
    case penalty_kind::lasso:
      return std::make_shared<lasso_regularizer>(mapping_of(groups), smoothing_threshold);
    case penalty_kind::elastic:
      return std::make_shared<elastic_regularizer>(mapping_of(groups), smoothing_threshold);
    default: return std::make_shared<bridge_regularizer>(mapping_of(groups), smoothing_threshold);
  }
}

// An inner optimizer held tight, so that the weights satisfy the optimality
// condition that the derivatives of the criterion assume.
inline std::shared_ptr<const trust_region_optimizer> tight_weight_optimizer() {
  // Both tolerances are set near the limits of double precision so the inner fit ends close to a
  // stationary point; a looser stop would leave a residual gradient that the objective's
  // derivatives, which assume it vanishes, do not account for.
  trust_region_optimizer_options options;
  options.value_tolerance = 1e-15;
  options.gradient_tolerance = 1e-11;
  return make_trust_region_optimizer(options);
}

// Classification targets in {-1, +1} drawn from a logistic model of x.
inline std::vector<double> classification_targets(const matrix& x, std::uint32_t seed) {
  // The coefficient vector comes from seed + 1 and the uniform draws from seed itself, so a single
  // seed fixes both the model and the draws.
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const std::vector<double> beta = random_vector(x.cols, seed + 1);
  std::vector<double> y(static_cast<std::size_t>(x.rows));
  for (index_t i = 0; i < x.rows; ++i) {
    double u = 0.0;
    for (index_t j = 0; j < x.cols; ++j) u += x(i, j) * at(beta, j);
    // Row i gets +1 with probability 1 / (1 + exp(-x_i beta)): at x_i beta = 0 that is 0.5, and at
    // x_i beta = 2 about 0.88.
    at(y, i) = uniform(engine) < 1.0 / (1.0 + std::exp(-u)) ? 1.0 : -1.0;
  }
  return y;
}

// Regression targets x beta + noise.
inline std::vector<double> regression_targets(const matrix& x, std::uint32_t seed) {
  // Coefficients come from seed + 1 and noise from seed + 2, two different seeds; y starts as the
  // noise and each row then adds x_i beta.
  const std::vector<double> beta = random_vector(x.cols, seed + 1);
  const std::vector<double> noise = random_vector(x.rows, seed + 2, 0.5);
  std::vector<double> y(noise);
  for (index_t i = 0; i < x.rows; ++i)
    for (index_t j = 0; j < x.cols; ++j)
      at(y, i) += x(i, j) * at(beta, j);
  return y;
}

// Forwards to a regularizer and counts the curvature evaluations, one per
// solve of the closed-form inner solver.
class counting_regularizer final : public regularizer {
 public:
  explicit counting_regularizer(std::shared_ptr<const regularizer> inner)
      : inner_(std::move(inner)) {}

  // Reads the shared counter, which counts every derivative2 call made through this object or any
  // copy of it.
  int curvature_calls() const { return *calls_; }

  index_t num_hyperparameters() const override { return inner_->num_hyperparameters(); }
  index_t degree() const override { return inner_->degree(); }
  bool supports_woodbury_solve() const override { return inner_->supports_woodbury_solve(); }
  void initial_hyperparameters(n_array_view<double, 1> out) const override {
    inner_->initial_hyperparameters(out);
  }
  bool value(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
             double& result) const override {
    return inner_->value(h, w, result);
  }
  regularizer_status derivative1(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override {
    return inner_->derivative1(h, w, out);
  }
  regularizer_status derivative2(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override {
    // Only derivative2 counts; value, the other weight derivatives and the hyperparameter
    // derivatives pass through uncounted.
    ++*calls_;
    return inner_->derivative2(h, w, out);
  }
  regularizer_status derivative3(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override {
    return inner_->derivative3(h, w, out);
  }
  regularizer_status derivative4(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override {
    return inner_->derivative4(h, w, out);
  }
  regularizer_status derivative1_hyper1(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override {
    return inner_->derivative1_hyper1(h, w, out);
  }
  regularizer_status derivative1_hyper2(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override {
    return inner_->derivative1_hyper2(h, w, out);
  }
  regularizer_status derivative2_hyper1(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override {
    return inner_->derivative2_hyper1(h, w, out);
  }
  regularizer_status derivative2_hyper2(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override {
    return inner_->derivative2_hyper2(h, w, out);
  }
  regularizer_status derivative3_hyper1(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override {
    return inner_->derivative3_hyper1(h, w, out);
  }

 private:
  std::shared_ptr<const regularizer> inner_;
  // Held by shared_ptr so a const derivative2 can still increment the int, and so copies of the
  // wrapper share one count.
  std::shared_ptr<int> calls_ = std::make_shared<int>(0);
};

// l(y, u) = (u - y)^2 / 2 with overridable loss values: a degree-2 link whose
// curvature is exactly 1.
class half_squared_error final : public linear_loss_link {
 public:
  using loss_function = std::function<double(double y, double u)>;
  half_squared_error() = default;
  // A supplied loss replaces only the values from l; the derivatives stay those of (u - y)^2 / 2,
  // so a test can make the loss values disagree with the derivatives.
  explicit half_squared_error(loss_function loss) : loss_(std::move(loss)) {}

  index_t degree() const override { return 2; }
  bool supports_woodbury_solve() const override { return true; }
  // The identity link: the mean equals the linear predictor u.
  void inverse_link(n_array_view<const double, 1> u, n_array_view<double, 1> out) const override {
    for (index_t i = 0; i < out.size(); ++i) out[i] = u[i];
  }
  bool l(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
         n_array_view<double, 1> out) const override {
    for (index_t i = 0; i < out.size(); ++i)
      out[i] = loss_ ? loss_(y[i], u[i]) : 0.5 * (u[i] - y[i]) * (u[i] - y[i]);
    return true;
  }
  bool l_derivative1(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override {
    for (index_t i = 0; i < out.size(); ++i) out[i] = u[i] - y[i];
    return true;
  }
  bool l_derivative2(n_array_view<const double, 1>, n_array_view<const double, 1>,
                     n_array_view<double, 1> out) const override {
    // Curvature 1 and zero third and fourth derivatives for any y and u, matching degree()
    // returning 2.
    for (index_t i = 0; i < out.size(); ++i) out[i] = 1.0;
    return true;
  }
  bool l_derivative3(n_array_view<const double, 1>, n_array_view<const double, 1>,
                     n_array_view<double, 1> out) const override {
    for (index_t i = 0; i < out.size(); ++i) out[i] = 0.0;
    return true;
  }
  bool l_derivative4(n_array_view<const double, 1>, n_array_view<const double, 1>,
                     n_array_view<double, 1> out) const override {
    for (index_t i = 0; i < out.size(); ++i) out[i] = 0.0;
    return true;
  }

 private:
  loss_function loss_;
};

}  // namespace norla::model::linear_linked_detail::aloocv_testing
