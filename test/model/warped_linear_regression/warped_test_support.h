// Independent reference computations and data for the warped model tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "n_array/n_array.h"

namespace norla::model::warped_test {

// Column-major n x p matrix of standard normal-ish entries (sum of uniforms),
// from a seeded engine, so data do not depend on the library's distributions.
inline n_array<double, 2> random_matrix(std::mt19937& engine, index_t n, index_t p) {
  n_array<double, 2> x(n, p);
  for (index_t j = 0; j < p; ++j)
    for (index_t i = 0; i < n; ++i) {
      double s = -6.0;
      for (int r = 0; r < 12; ++r) s += static_cast<double>(engine()) / 4294967296.0;
      x(i, j) = s;
    }
  return x;
}

inline double random_normal(std::mt19937& engine) {
  double s = -6.0;
  for (int r = 0; r < 12; ++r) s += static_cast<double>(engine()) / 4294967296.0;
  return s;
}

// The tanh warping written out directly: f(u) = u + Σ a²(tanh(b²(u + c)) − m)
// with m the mean of the step over the centring targets.
struct reference_warp {
  std::vector<double> theta;
  std::vector<double> means;

  reference_warp(const std::vector<double>& parameters, n_array_view<const double, 1> centring)
      : theta(parameters), means(parameters.size() / 3, 0.0) {
    for (std::size_t k = 0; k < means.size(); ++k) {
      long double sum = 0.0L;
      for (const double u : centring) sum += std::tanh(b2(k) * (u + c(k)));
      means[k] = static_cast<double>(sum / static_cast<long double>(centring.size()));
    }
  }
  double a2(std::size_t k) const { return theta[3 * k] * theta[3 * k]; }
  double b2(std::size_t k) const { return theta[3 * k + 1] * theta[3 * k + 1]; }
  double c(std::size_t k) const { return theta[3 * k + 2]; }

  double value(double u) const {
    double z = u;
    for (std::size_t k = 0; k < means.size(); ++k)
      z += a2(k) * (std::tanh(b2(k) * (u + c(k))) - means[k]);
    return z;
  }
  double derivative(double u) const {
    double d = 1.0;
    for (std::size_t k = 0; k < means.size(); ++k) {
      const double t = std::tanh(b2(k) * (u + c(k)));
      d += a2(k) * b2(k) * (1.0 - t * t);
    }
    return d;
  }
};

// Residual sum of squares of the least-squares fit of z on the columns of X,
// by twice-repeated modified Gram-Schmidt in extended precision.
inline double least_squares_rss(n_array_view<const double, 2> x, n_array_view<const double, 1> z) {
  const index_t n = x.rows();
  const index_t p = x.cols();
  std::vector<std::vector<long double>> q;
  for (index_t j = 0; j < p; ++j) {
    std::vector<long double> v(n);
    for (index_t i = 0; i < n; ++i) v[i] = x(i, j);
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& e : q) {
        long double d = 0.0L;
        for (index_t i = 0; i < n; ++i) d += e[i] * v[i];
        for (index_t i = 0; i < n; ++i) v[i] -= d * e[i];
      }
    long double norm = 0.0L;
    for (const long double vi : v) norm += vi * vi;
    norm = std::sqrt(norm);
    for (long double& vi : v) vi /= norm;
    q.push_back(std::move(v));
  }
  std::vector<long double> r(z.begin(), z.end());
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& e : q) {
      long double d = 0.0L;
      for (index_t i = 0; i < n; ++i) d += e[i] * r[i];
      for (index_t i = 0; i < n; ++i) r[i] -= d * e[i];
    }
  long double ss = 0.0L;
  for (const long double ri : r) ss += ri * ri;
  return static_cast<double>(ss);
}

// Solves the symmetric positive definite system A x = b (n x n, full storage)
// by Cholesky in extended precision.
inline std::vector<double> solve_spd(std::vector<long double> a, std::vector<long double> b,
                                     index_t n) {
  for (index_t j = 0; j < n; ++j) {
    for (index_t k = 0; k < j; ++k) a[j + j * n] -= a[j + k * n] * a[j + k * n];
    a[j + j * n] = std::sqrt(a[j + j * n]);
    for (index_t i = j + 1; i < n; ++i) {
      for (index_t k = 0; k < j; ++k) a[i + j * n] -= a[i + k * n] * a[j + k * n];
      a[i + j * n] /= a[j + j * n];
    }
  }
  for (index_t i = 0; i < n; ++i) {
    for (index_t k = 0; k < i; ++k) b[i] -= a[i + k * n] * b[k];
    b[i] /= a[i + i * n];
  }
  for (index_t i = n - 1; i >= 0; --i) {
    for (index_t k = i + 1; k < n; ++k) b[i] -= a[k + i * n] * b[k];
    b[i] /= a[i + i * n];
  }
  return {b.begin(), b.end()};
}

// Least-squares weights of z on the columns of X from the normal equations,
// formed and solved in extended precision.
inline std::vector<double> least_squares_weights(n_array_view<const double, 2> x,
                                                 n_array_view<const double, 1> z) {
  const index_t n = x.rows();
  const index_t p = x.cols();
  std::vector<long double> gram(p * p, 0.0L), rhs(p, 0.0L);
  for (index_t a = 0; a < p; ++a) {
    for (index_t i = 0; i < n; ++i) rhs[a] += static_cast<long double>(x(i, a)) * z[i];
    for (index_t b = 0; b < p; ++b)
      for (index_t i = 0; i < n; ++i)
        gram[a + b * p] += static_cast<long double>(x(i, a)) * x(i, b);
  }
  return solve_spd(std::move(gram), std::move(rhs), p);
}

}  // namespace norla::model::warped_test
