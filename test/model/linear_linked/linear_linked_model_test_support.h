// Independent reference computations for the linear-linked model tests:
// plain loops over row-major std::vector data, no library numerics, so that
// a fit can be checked against a solve that shares none of its code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "n_array/n_array.h"

namespace norla::model::linear_linked_testing {

using matrix = std::vector<std::vector<double>>;  // matrix[i][j], row i

// A deterministic data source (splitmix64), identical on every platform.
class data_source {
 public:
  explicit data_source(std::uint64_t seed) : state_(seed) {}
  double uniform() {  // in [0, 1)
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }
  double normal() {  // Box-Muller
    const double u = 1.0 - uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * uniform());
  }

 private:
  std::uint64_t state_;
};

// A column-major copy for the library, kept alongside the rows.
struct dataset {
  matrix rows;                  // n x c
  std::vector<double> column_major;
  std::vector<double> targets;  // n
  index_t n() const { return static_cast<index_t>(rows.size()); }
  index_t c() const { return rows.empty() ? 0 : static_cast<index_t>(rows[0].size()); }
  n_array_view<const double, 2> x() const { return {column_major.data(), n(), c()}; }
  n_array_view<const double, 1> y() const {
    return {targets.data(), static_cast<index_t>(targets.size())};
  }
};

inline std::vector<double> to_column_major(const matrix& rows, std::size_t cols) {
  std::vector<double> out(rows.size() * cols);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < cols; ++j) out[i + j * rows.size()] = rows[i][j];
  return out;
}

inline dataset make_dataset(matrix rows, std::vector<double> targets, std::size_t cols) {
  dataset d;
  d.column_major = to_column_major(rows, cols);
  d.rows = std::move(rows);
  d.targets = std::move(targets);
  return d;
}

// Features with shifted means and unequal spreads, and targets
// offset + scale * (x . beta + noise).
inline dataset regression_data(std::uint64_t seed, std::size_t n, const std::vector<double>& beta,
                               double noise, double offset = 3.0, double scale = 2.0) {
  data_source source(seed);
  const std::size_t c = beta.size();
  matrix rows(n, std::vector<double>(c));
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    double u = 0.0;
    for (std::size_t j = 0; j < c; ++j) {
      rows[i][j] = (1.0 + static_cast<double>(j)) * source.normal() + 0.5 * static_cast<double>(j);
      u += rows[i][j] * beta[j];
    }
    y[i] = offset + scale * (u + noise * source.normal());
  }
  return make_dataset(std::move(rows), std::move(y), c);
}

// Labels `low` / `high` drawn from a logistic model with the given weights,
// so the classes overlap and the penalised fit is finite.
inline dataset classification_data(std::uint64_t seed, std::size_t n,
                                   const std::vector<double>& beta, double bias, double low,
                                   double high) {
  data_source source(seed);
  const std::size_t c = beta.size();
  matrix rows(n, std::vector<double>(c));
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    double u = bias;
    for (std::size_t j = 0; j < c; ++j) {
      rows[i][j] = source.normal() + 0.3 * static_cast<double>(j);
      u += rows[i][j] * beta[j];
    }
    const double p = 1.0 / (1.0 + std::exp(-u));
    y[i] = source.uniform() < p ? high : low;
  }
  return make_dataset(std::move(rows), std::move(y), c);
}

// ---- normalization, as a user would write it from the definitions ----

struct normalized_problem {
  matrix x;                    // n x p; the intercept column 1/sqrt(n) last when fitted
  std::vector<double> y;       // normalized targets
  std::vector<double> means;   // p
  std::vector<double> scales;  // p
  double target_mean = 0.0;
  double target_scale = 1.0;
};

inline normalized_problem normalize(const dataset& d, bool center_features, bool scale_features,
                                    bool fit_intercept) {
  normalized_problem out;
  const std::size_t n = d.rows.size();
  const std::size_t c = static_cast<std::size_t>(d.c());
  for (std::size_t j = 0; j < c; ++j) {
    double mean = 0.0;
    if (center_features) {
      for (std::size_t i = 0; i < n; ++i) mean += d.rows[i][j];
      mean /= static_cast<double>(n);
    }
    double scale = 1.0;
    if (scale_features) {
      double ss = 0.0;
      for (std::size_t i = 0; i < n; ++i) ss += (d.rows[i][j] - mean) * (d.rows[i][j] - mean);
      scale = ss == 0.0 ? 1.0 : std::sqrt(ss);
    }
    out.means.push_back(mean);
    out.scales.push_back(scale);
  }
  if (fit_intercept) {
    out.means.push_back(0.0);
    out.scales.push_back(std::sqrt(static_cast<double>(n)));
  }
  out.x.assign(n, std::vector<double>(out.means.size()));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < c; ++j) out.x[i][j] = (d.rows[i][j] - out.means[j]) / out.scales[j];
    if (fit_intercept) out.x[i][c] = 1.0 / out.scales[c];
  }
  out.y = d.targets;
  return out;
}

inline void normalize_regression_targets(normalized_problem& p, bool center, bool scale) {
  const double n = static_cast<double>(p.y.size());
  double mean = 0.0;
  if (center) {
    for (const double v : p.y) mean += v;
    mean /= n;
  }
  double s = 1.0;
  if (scale) {
    double ss = 0.0;
    for (const double v : p.y) ss += (v - mean) * (v - mean);
    s = ss == 0.0 ? 1.0 : std::sqrt(ss);
  }
  for (double& v : p.y) v = (v - mean) / s;
  p.target_mean = mean;
  p.target_scale = s;
}

inline void map_labels(normalized_problem& p, double smallest) {
  for (double& v : p.y) v = v == smallest ? -1.0 : 1.0;
}

// ---- dense algebra ----

// Solves A z = b for symmetric positive definite A by Cholesky.
inline std::vector<double> spd_solve(matrix a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j][j];
    for (std::size_t k = 0; k < j; ++k) d -= a[j][k] * a[j][k];
    if (!(d > 0.0)) throw std::runtime_error("reference matrix not positive definite");
    a[j][j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = a[i][j];
      for (std::size_t k = 0; k < j; ++k) s -= a[i][k] * a[j][k];
      a[i][j] = s / a[j][j];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) b[i] -= a[i][k] * b[k];
    b[i] /= a[i][i];
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t k = i + 1; k < n; ++k) b[i] -= a[k][i] * b[k];
    b[i] /= a[i][i];
  }
  return b;
}

inline std::vector<double> times(const matrix& x, const std::vector<double>& w) {
  std::vector<double> u(x.size(), 0.0);
  for (std::size_t i = 0; i < x.size(); ++i)
    for (std::size_t j = 0; j < w.size(); ++j) u[i] += x[i][j] * w[j];
  return u;
}

// ---- the inner problem: min_w sum_i l(y_i, x_i w) + sum_j (h_j w_j)^2 ----
// penalty_of[j]: the hyperparameter multiplying w_j (0 for an unpenalised
// weight).

// Squared error l = (u - y)^2: (X^T X + diag(h^2)) w = X^T y.
inline std::vector<double> ridge_weights(const normalized_problem& p,
                                         const std::vector<double>& penalty_of) {
  const std::size_t m = penalty_of.size();
  matrix a(m, std::vector<double>(m, 0.0));
  std::vector<double> b(m, 0.0);
  for (std::size_t i = 0; i < p.x.size(); ++i)
    for (std::size_t j = 0; j < m; ++j) {
      b[j] += p.x[i][j] * p.y[i];
      for (std::size_t k = 0; k < m; ++k) a[j][k] += p.x[i][j] * p.x[i][k];
    }
  for (std::size_t j = 0; j < m; ++j) a[j][j] += penalty_of[j] * penalty_of[j];
  return spd_solve(a, b);
}

inline double sigmoid(double u) { return 1.0 / (1.0 + std::exp(-u)); }

// Logistic l = log(1 + exp(-y u)) by Newton's method to full precision.
inline std::vector<double> logistic_weights(const normalized_problem& p,
                                            const std::vector<double>& penalty_of) {
  const std::size_t m = penalty_of.size();
  std::vector<double> w(m, 0.0);
  for (int iteration = 0; iteration < 100; ++iteration) {
    const std::vector<double> u = times(p.x, w);
    matrix h(m, std::vector<double>(m, 0.0));
    std::vector<double> g(m, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
      g[j] = 2.0 * penalty_of[j] * penalty_of[j] * w[j];
      h[j][j] = 2.0 * penalty_of[j] * penalty_of[j];
    }
    for (std::size_t i = 0; i < p.x.size(); ++i) {
      const double d1 = -p.y[i] * sigmoid(-p.y[i] * u[i]);
      const double d2 = sigmoid(u[i]) * sigmoid(-u[i]);
      for (std::size_t j = 0; j < m; ++j) {
        g[j] += d1 * p.x[i][j];
        for (std::size_t k = 0; k < m; ++k) h[j][k] += d2 * p.x[i][j] * p.x[i][k];
      }
    }
    const std::vector<double> step = spd_solve(h, g);
    double largest = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      w[j] -= step[j];
      largest = std::max(largest, std::abs(step[j]));
    }
    if (largest < 1e-15) break;
  }
  return w;
}

// The approximate leave-one-out loss of the inner solution w: with
// t_i = x_i^T H^-1 x_i, H = X^T diag(l'') X + diag(2 h^2), the prediction
// without sample i is u_i + t_i l'_i / (1 - t_i l''_i).
struct loss_derivatives {
  std::function<double(double y, double u)> l, d1, d2;
};

inline loss_derivatives squared_error() {
  return {[](double y, double u) { return (u - y) * (u - y); },
          [](double y, double u) { return 2.0 * (u - y); }, [](double, double) { return 2.0; }};
}

inline loss_derivatives logistic_loss() {
  return {[](double y, double u) { return std::log1p(std::exp(-y * u)); },
          [](double y, double u) { return -y * sigmoid(-y * u); },
          [](double, double u) { return sigmoid(u) * sigmoid(-u); }};
}

inline double approximate_leave_one_out(const normalized_problem& p,
                                        const std::vector<double>& penalty_of,
                                        const std::vector<double>& w,
                                        const loss_derivatives& loss) {
  const std::size_t m = penalty_of.size();
  const std::vector<double> u = times(p.x, w);
  matrix h(m, std::vector<double>(m, 0.0));
  for (std::size_t j = 0; j < m; ++j) h[j][j] = 2.0 * penalty_of[j] * penalty_of[j];
  for (std::size_t i = 0; i < p.x.size(); ++i)
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t k = 0; k < m; ++k)
        h[j][k] += loss.d2(p.y[i], u[i]) * p.x[i][j] * p.x[i][k];
  double total = 0.0;
  for (std::size_t i = 0; i < p.x.size(); ++i) {
    const std::vector<double> z = spd_solve(h, p.x[i]);
    double t = 0.0;
    for (std::size_t j = 0; j < m; ++j) t += p.x[i][j] * z[j];
    const double d1 = loss.d1(p.y[i], u[i]);
    const double d2 = loss.d2(p.y[i], u[i]);
    total += loss.l(p.y[i], u[i] + t * d1 / (1.0 - t * d2));
  }
  return total;
}

// The exact leave-one-out squared error of ridge regression: every sample
// refitted without itself, on the (whole-data) normalized problem.
inline double exact_leave_one_out(const normalized_problem& p,
                                  const std::vector<double>& penalty_of) {
  double total = 0.0;
  for (std::size_t left_out = 0; left_out < p.x.size(); ++left_out) {
    normalized_problem rest;
    for (std::size_t i = 0; i < p.x.size(); ++i) {
      if (i == left_out) continue;
      rest.x.push_back(p.x[i]);
      rest.y.push_back(p.y[i]);
    }
    const std::vector<double> w = ridge_weights(rest, penalty_of);
    double u = 0.0;
    for (std::size_t j = 0; j < w.size(); ++j) u += p.x[left_out][j] * w[j];
    total += (u - p.y[left_out]) * (u - p.y[left_out]);
  }
  return total;
}

// Minimises a unimodal f over [lo, hi] by golden-section search.
inline double golden_section_minimum(const std::function<double(double)>& f, double lo,
                                     double hi, double tolerance = 1e-10) {
  const double r = 0.6180339887498949;
  double a = lo, b = hi;
  double c = b - r * (b - a), d = a + r * (b - a);
  double fc = f(c), fd = f(d);
  while (b - a > tolerance) {
    if (fc < fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - r * (b - a);
      fc = f(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + r * (b - a);
      fd = f(d);
    }
  }
  return 0.5 * (a + b);
}

}  // namespace norla::model::linear_linked_testing
