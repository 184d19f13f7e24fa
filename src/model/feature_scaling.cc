#include "model/feature_scaling.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/neumaier_sum.h"

namespace norla::model {

namespace {

double column_mean(n_array_view<const double, 1> column) {
  return neumaier_sum(column) / static_cast<double>(column.size());
}

// sqrt(sum_i (x_i - mean)^2), a plain sum in row order; 1 for a zero norm
// so that the column can be divided by it.
double centred_norm_or_one(n_array_view<const double, 1> column, double mean) {
  double sum = 0.0;
  for (const double x : column) {
    const double d = x - mean;
    sum += d * d;
  }
  const double norm = std::sqrt(sum);
  return norm == 0.0 ? 1.0 : norm;
}

}  // namespace

feature_scaling compute_feature_scaling(n_array_view<const double, 2> features, bool center,
                                        bool scale, bool fit_intercept) {
  const index_t p = features.cols();
  if (fit_intercept && p == std::numeric_limits<index_t>::max())
    throw std::length_error("too many feature columns");
  const index_t count = p + (fit_intercept ? 1 : 0);
  feature_scaling result{n_array<double, 1>(count), n_array<double, 1>(count)};
  for (index_t j = 0; j < p; ++j) {
    const n_array_view<const double, 1> column = features.col(j);
    result.means[j] = center ? column_mean(column) : 0.0;
    result.scales[j] = scale ? centred_norm_or_one(column, result.means[j]) : 1.0;
  }
  if (fit_intercept) {
    result.means[p] = 0.0;
    result.scales[p] = std::sqrt(static_cast<double>(features.rows()));
  }
  return result;
}

void apply_feature_scaling(n_array_view<const double, 1> means,
                           n_array_view<const double, 1> scales,
                           n_array_view<const double, 2> features,
                           n_array_view<double, 2> normalized) {
  const index_t p = features.cols();
  const index_t rows = features.rows();
  const index_t count = scales.size();
  if (means.size() != count || (count != p && count != p + 1) || normalized.rows() != rows ||
      normalized.cols() != count)
    throw std::invalid_argument("feature matrix does not match the normalizer");
  if (count == p + 1) {
    const double constant = 1.0 / scales[p];
    for (double& x : normalized.col(p)) x = constant;
  }
  for (index_t j = 0; j < p; ++j) {
    const double mean = means[j];
    const double scale = scales[j];
    const n_array_view<const double, 1> in = features.col(j);
    const n_array_view<double, 1> out = normalized.col(j);
    for (index_t i = 0; i < rows; ++i) out[i] = (in[i] - mean) / scale;
  }
}

}  // namespace norla::model
