#include "model/feature_scaling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/neumaier_sum.h"
#include "common/parallel_for.h"

namespace norla::model {
namespace {

// body(j) for every column j, spread over parallel_for's threads when the
// matrix is large; a column's numbers do not depend on the thread it runs on.
template <class Body>
void for_each_column(index_t rows, index_t cols, Body&& body) {
  constexpr index_t parallel_entries = index_t{1} << 16;
  if (rows * cols < parallel_entries) {
    for (index_t j = 0; j < cols; ++j) body(j);
    return;
  }
  // A few compensated additions per entry.
  parallel_for(cols, parallel_worker_count(4 * rows * cols), [&](index_t j, index_t) { body(j); });
}

}  // namespace

double centred_norm(n_array_view<const double, 1> values, double mean) {
  double largest = 0.0;
  for (const double x : values) {
    const double magnitude = std::fabs(x - mean);
    if (std::isnan(magnitude)) return magnitude;
    largest = std::max(largest, magnitude);
  }
  if (largest == 0.0 || std::isinf(largest)) return largest;
  int exponent = 0;
  std::frexp(largest, &exponent);
  // With the largest deviation within 2^±400 no square overflows, and a
  // square that underflows is below 2^-200 of the largest one's; the common
  // case needs no rescaling.
  if (exponent > -400 && exponent < 400) exponent = 0;
  double sum = 0.0;  // a plain sum in row order
  if (exponent == 0) {
    // ldexp by 0 is exact: the same sum without a library call per entry.
    for (const double x : values) {
      const double d = x - mean;
      sum += d * d;
    }
    return std::sqrt(sum);
  }
  for (const double x : values) {
    const double d = std::ldexp(x - mean, -exponent);
    sum += d * d;
  }
  return std::ldexp(std::sqrt(sum), exponent);
}

double centred_norm_or_one(n_array_view<const double, 1> values, double mean) {
  const double norm = centred_norm(values, mean);
  return norm == 0.0 ? 1.0 : norm;
}

feature_scaling compute_feature_scaling(n_array_view<const double, 2> features, bool center,
                                        bool scale, bool fit_intercept) {
  const index_t p = features.cols();
  if (fit_intercept && p == std::numeric_limits<index_t>::max())
    throw std::length_error("too many feature columns");
  const index_t count = p + (fit_intercept ? 1 : 0);
  feature_scaling result{n_array<double, 1>(count), n_array<double, 1>(count)};
  for_each_column(features.rows(), p, [&](index_t j) {
    const n_array_view<const double, 1> column = features.col(j);
    result.means[j] = center ? neumaier_mean(column) : 0.0;
    result.scales[j] = scale ? centred_norm_or_one(column, result.means[j]) : 1.0;
  });
  if (fit_intercept) {
    result.means[p] = 0.0;
    result.scales[p] = std::sqrt(static_cast<double>(features.rows()));
  }
  return result;
}

void apply_feature_scaling(n_array_view<const double, 1> means,
                           n_array_view<const double, 1> scales, bool fit_intercept,
                           n_array_view<const double, 2> features,
                           n_array_view<double, 2> normalized) {
  const index_t p = features.cols();
  const index_t rows = features.rows();
  const index_t count = scales.size();
  if (means.size() != count || count != p + (fit_intercept ? 1 : 0) ||
      normalized.rows() != rows || normalized.cols() != count)
    throw std::invalid_argument("feature matrix does not match the normalizer");
  if (fit_intercept) {
    const double constant = 1.0 / scales[p];
    for (double& x : normalized.col(p)) x = constant;
  }
  for_each_column(rows, p, [&](index_t j) {
    const double mean = means[j];
    const double scale = scales[j];
    const n_array_view<const double, 1> in = features.col(j);
    const n_array_view<double, 1> out = normalized.col(j);
    for (index_t i = 0; i < rows; ++i) out[i] = (in[i] - mean) / scale;
  });
}

}  // namespace norla::model
