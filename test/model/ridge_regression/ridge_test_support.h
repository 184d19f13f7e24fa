// Seeded data and independent reference computations for the ridge tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "n_array/n_array.h"

namespace norla::model::ridge_regression_detail::testing {

// A dense row-major-agnostic matrix for reference computations.
struct dense {
  dense(index_t rows, index_t cols) : rows(rows), cols(cols), v(rows * cols, 0.0) {}
  index_t rows;
  index_t cols;
  std::vector<double> v;
  double& operator()(index_t i, index_t j) { return v[i + j * rows]; }
  double operator()(index_t i, index_t j) const { return v[i + j * rows]; }
};

struct problem_data {
  n_array<double, 2> design;  // n x p
  n_array<double, 1> target;  // n
};

// A design of Gaussian columns; with intercept, the last column is the
// constant 1/√n as the normalizer builds it. Targets are a noisy linear model.
inline problem_data make_problem(index_t n, index_t p, bool intercept, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  problem_data data{n_array<double, 2>(n, p), n_array<double, 1>(n)};
  const index_t features = intercept ? p - 1 : p;
  for (index_t j = 0; j < features; ++j)
    for (index_t i = 0; i < n; ++i) data.design(i, j) = normal(random);
  if (intercept)
    for (index_t i = 0; i < n; ++i) data.design(i, p - 1) = 1.0 / std::sqrt(double(n));
  std::vector<double> truth(p);
  for (auto& t : truth) t = normal(random);
  for (index_t i = 0; i < n; ++i) {
    double y = 0.5 * normal(random);
    for (index_t j = 0; j < p; ++j) y += data.design(i, j) * truth[j];
    data.target[i] = y;
  }
  return data;
}

inline std::vector<double> make_hyperparameters(index_t k, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> uniform(0.3, 2.0);
  std::vector<double> lambda(k);
  for (auto& l : lambda) l = uniform(random);
  return lambda;
}

// Solves a x = b by Gaussian elimination with partial pivoting in extended
// precision (a is square, b has any number of columns).
inline dense solve(dense a, dense b) {
  const index_t n = a.rows;
  std::vector<long double> m(n * n), r(n * b.cols);
  for (index_t i = 0; i < n * n; ++i) m[i] = a.v[i];
  for (index_t i = 0; i < n * b.cols; ++i) r[i] = b.v[i];
  const auto at = [&](index_t i, index_t j) -> long double& { return m[i + j * n]; };
  const auto rhs = [&](index_t i, index_t j) -> long double& { return r[i + j * n]; };
  for (index_t c = 0; c < n; ++c) {
    index_t pivot = c;
    for (index_t i = c + 1; i < n; ++i)
      if (std::fabs(at(i, c)) > std::fabs(at(pivot, c))) pivot = i;
    for (index_t j = 0; j < n; ++j) std::swap(at(c, j), at(pivot, j));
    for (index_t j = 0; j < b.cols; ++j) std::swap(rhs(c, j), rhs(pivot, j));
    for (index_t i = c + 1; i < n; ++i) {
      const long double f = at(i, c) / at(c, c);
      for (index_t j = c; j < n; ++j) at(i, j) -= f * at(c, j);
      for (index_t j = 0; j < b.cols; ++j) rhs(i, j) -= f * rhs(c, j);
    }
  }
  for (index_t j = 0; j < b.cols; ++j)
    for (index_t i = n - 1; i >= 0; --i) {
      long double s = rhs(i, j);
      for (index_t l = i + 1; l < n; ++l) s -= at(i, l) * rhs(l, j);
      rhs(i, j) = s / at(i, i);
    }
  dense x(n, b.cols);
  for (index_t i = 0; i < n * b.cols; ++i) x.v[i] = static_cast<double>(r[i]);
  return x;
}

// The penalized fit (XᵀX + diag(λ_0², ..., λ_{k-1}², 0, ...))⁻¹ Xᵀy over the
// rows of X listed in rows.
inline std::vector<double> ridge_fit(n_array_view<const double, 2> x,
                                     n_array_view<const double, 1> y,
                                     const std::vector<double>& lambda,
                                     const std::vector<index_t>& rows) {
  const index_t p = x.cols();
  dense a(p, p), b(p, 1);
  for (index_t j = 0; j < p; ++j) {
    for (index_t l = 0; l < p; ++l) {
      long double s = 0.0L;
      for (index_t i : rows) s += (long double)x(i, j) * x(i, l);
      a(j, l) = static_cast<double>(s);
    }
    long double s = 0.0L;
    for (index_t i : rows) s += (long double)x(i, j) * y[i];
    b(j, 0) = static_cast<double>(s);
  }
  for (std::size_t j = 0; j < lambda.size(); ++j) a(j, j) += lambda[j] * lambda[j];
  const dense w = solve(a, b);
  return w.v;
}

inline std::vector<index_t> all_rows(index_t n) {
  std::vector<index_t> rows(n);
  for (index_t i = 0; i < n; ++i) rows[i] = i;
  return rows;
}

// XᵀX + diag(λ_0², ..., λ_{k-1}², 0, ...) (p x p).
inline dense penalized_gram(n_array_view<const double, 2> x, const std::vector<double>& lambda) {
  const index_t n = x.rows();
  const index_t p = x.cols();
  dense a(p, p);
  for (index_t j = 0; j < p; ++j)
    for (index_t l = 0; l < p; ++l) {
      double s = 0.0;
      for (index_t i = 0; i < n; ++i) s += x(i, j) * x(i, l);
      a(j, l) = s;
    }
  for (std::size_t j = 0; j < lambda.size(); ++j) a(j, j) += lambda[j] * lambda[j];
  return a;
}

// Xᵀ (p x n).
inline dense transpose(n_array_view<const double, 2> x) {
  dense xt(x.cols(), x.rows());
  for (index_t j = 0; j < x.cols(); ++j)
    for (index_t i = 0; i < x.rows(); ++i) xt(j, i) = x(i, j);
  return xt;
}

// The hat matrix X (XᵀX + Λ²)⁻¹ Xᵀ (n x n).
inline dense hat_matrix(n_array_view<const double, 2> x, const std::vector<double>& lambda) {
  const index_t n = x.rows();
  const index_t p = x.cols();
  const dense s = solve(penalized_gram(x, lambda), transpose(x));  // A⁻¹Xᵀ
  dense h(n, n);
  for (index_t i = 0; i < n; ++i)
    for (index_t l = 0; l < n; ++l) {
      double sum = 0.0;
      for (index_t j = 0; j < p; ++j) sum += x(i, j) * s(j, l);
      h(i, l) = sum;
    }
  return h;
}

// Central differences of a function of λ, step relative to |λ_j|.
inline std::vector<double> numeric_gradient(
    const std::function<double(const std::vector<double>&)>& f, std::vector<double> lambda) {
  std::vector<double> g(lambda.size());
  for (std::size_t j = 0; j < lambda.size(); ++j) {
    const double h = 1e-5 * std::max(1.0, std::fabs(lambda[j]));
    const double saved = lambda[j];
    lambda[j] = saved + h;
    const double up = f(lambda);
    lambda[j] = saved - h;
    const double down = f(lambda);
    lambda[j] = saved;
    g[j] = (up - down) / (2.0 * h);
  }
  return g;
}

}  // namespace norla::model::ridge_regression_detail::testing
