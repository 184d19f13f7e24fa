#include "model/linear_linked/elastic_regularizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/regularizer_support.h"
#include "model/linear_linked/detail/smoothing_polynomial.h"
#include "model/linear_linked/detail/sparse_result_builder.h"

namespace norla::model {

using regularizer_detail::build_hyperparameter_pair_rows;
using regularizer_detail::build_hyperparameter_rows;
using regularizer_detail::check_arguments;
using regularizer_detail::finiteness_status;
using regularizer_detail::in_smoothing_band;
using regularizer_detail::slice;

// dr/dw_i = lambda_i^2 w_i + mu_i^2 s'(w_i), d^2r/dw_i^2 = lambda_i^2 + mu_i^2 s''(w_i),
// and the higher ones mu_i^2 s^(k)(w_i). In the hyperparameters of i's group:
// d/dlambda = 2 lambda (w, 1, 0), d^2/dlambda^2 = 2 (w, 1, 0) for k = 1, 2, 3;
// d/dmu = 2 mu s^(k), d^2/dmu^2 = 2 s^(k).

elastic_regularizer::elastic_regularizer(variable_mapping&& mapping, double smoothing_threshold)
    : mapping_(std::move(mapping)), smoothing_coefficients_(5), smoothing_(smoothing_threshold) {
  if (smoothing_threshold != 0.0) {
    // Value and first four derivatives of |w| at w = eps.
    smoothing_.solve({smoothing_threshold, 1.0, 0.0, 0.0, 0.0}, smoothing_coefficients_);
  } else {
    std::fill(smoothing_coefficients_.begin(), smoothing_coefficients_.end(),
              std::numeric_limits<double>::quiet_NaN());
  }
}

double elastic_regularizer::s(double w, int order) const {
  return regularizer_detail::smoothed_absolute_value(smoothing_coefficients_.data(),
                                                     smoothing_.smoothing_threshold(), w, order);
}

index_t elastic_regularizer::num_hyperparameters() const { return 2 * num_groups(); }

void elastic_regularizer::initial_hyperparameters(n_array_view<double, 1> out) const {
  std::fill(out.begin(), out.end(), 0.5);
}

bool elastic_regularizer::value(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                double& result) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  scoped_allocator scratch;
  n_array<double, 1> lambda(w.size(), &scratch);
  n_array<double, 1> mu(w.size(), &scratch);
  mapping_.expand(slice(h, 0, num_groups()), lambda);
  mapping_.expand(slice(h, num_groups(), num_groups()), mu);
  double sum = 0.0;
  for (index_t i = 0; i < w.size(); ++i) {
    const double scaled = lambda[i] * w[i];
    sum += 0.5 * (scaled * scaled);
    sum += (mu[i] * mu[i]) * s(w[i], 0);
  }
  result = sum;
  return std::isfinite(sum);
}

regularizer_status elastic_regularizer::derivative1(n_array_view<const double, 1> h,
                                                    n_array_view<const double, 1> w,
                                                    n_array_view<double, 1> out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w, out);
  scoped_allocator scratch;
  n_array<double, 1> lambda(w.size(), &scratch);
  n_array<double, 1> mu(w.size(), &scratch);
  mapping_.expand(slice(h, 0, num_groups()), lambda);
  mapping_.expand(slice(h, num_groups(), num_groups()), mu);
  for (index_t i = 0; i < out.size(); ++i) {
    out[i] = (lambda[i] * lambda[i]) * w[i];
    out[i] += (mu[i] * mu[i]) * s(w[i], 1);
  }
  return finiteness_status(out);
}

index_t elastic_regularizer::write_band_terms(n_array_view<const double, 1> w,
                                              n_array_view<const double, 1> mu,
                                              n_array_view<double, 1> out, int order) const {
  const double eps = smoothing_.smoothing_threshold();
  index_t num_in_band = 0;
  for (index_t i = 0; i < out.size(); ++i) {
    if (in_smoothing_band(w[i], eps)) {
      out[i] = (mu[i] * mu[i]) * s(w[i], order);
      ++num_in_band;
    } else {
      out[i] = 0.0;
    }
  }
  return num_in_band;
}

regularizer_status elastic_regularizer::derivative2(n_array_view<const double, 1> h,
                                                    n_array_view<const double, 1> w,
                                                    n_array_view<double, 1> out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w, out);
  scoped_allocator scratch;
  n_array<double, 1> lambda(w.size(), &scratch);
  n_array<double, 1> mu(w.size(), &scratch);
  mapping_.expand(slice(h, 0, num_groups()), lambda);
  mapping_.expand(slice(h, num_groups(), num_groups()), mu);
  write_band_terms(w, mu, out, 2);
  for (index_t i = 0; i < out.size(); ++i) out[i] += lambda[i] * lambda[i];
  return finiteness_status(out);
}

regularizer_status elastic_regularizer::band_derivative(n_array_view<const double, 1> h,
                                                        n_array_view<const double, 1> w,
                                                        n_array_view<double, 1> out,
                                                        int order) const {
  check_arguments(num_hyperparameters(), mapping_, h, w, out);
  scoped_allocator scratch;
  n_array<double, 1> mu(w.size(), &scratch);
  mapping_.expand(slice(h, num_groups(), num_groups()), mu);
  if (write_band_terms(w, mu, out, order) == 0) return regularizer_status::identically_zero;
  return finiteness_status(out);
}

regularizer_status elastic_regularizer::derivative3(n_array_view<const double, 1> h,
                                                    n_array_view<const double, 1> w,
                                                    n_array_view<double, 1> out) const {
  return band_derivative(h, w, out, 3);
}

regularizer_status elastic_regularizer::derivative4(n_array_view<const double, 1> h,
                                                    n_array_view<const double, 1> w,
                                                    n_array_view<double, 1> out) const {
  return band_derivative(h, w, out, 4);
}

regularizer_status elastic_regularizer::derivative1_hyper1(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  const index_t num_lambda = num_groups();
  return build_hyperparameter_rows(
      mapping_, h.size(),
      [&](index_t j, index_t i) {
        const double slope = j < num_lambda ? w[i] : s(w[i], 1);
        return (slope + slope) * h[j];
      },
      out);
}

regularizer_status elastic_regularizer::derivative1_hyper2(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  const index_t num_lambda = num_groups();
  return build_hyperparameter_pair_rows(
      mapping_, num_hyperparameters(),
      [&](index_t j, index_t i) {
        const double slope = j < num_lambda ? w[i] : s(w[i], 1);
        return slope + slope;
      },
      out);
}

regularizer_status elastic_regularizer::derivative2_hyper1(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  const index_t num_lambda = num_groups();
  // Outside the band the mu entry is 0.0 * mu: stored only when mu is not finite.
  return build_hyperparameter_rows(
      mapping_, h.size(),
      [&](index_t j, index_t i) {
        return j < num_lambda ? 2.0 * h[j] : (s(w[i], 2) * 2.0) * h[j];
      },
      out);
}

regularizer_status elastic_regularizer::derivative2_hyper2(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  const index_t num_lambda = num_groups();
  return build_hyperparameter_pair_rows(
      mapping_, num_hyperparameters(),
      [&](index_t j, index_t i) { return j < num_lambda ? 2.0 : s(w[i], 2) * 2.0; }, out);
}

regularizer_status elastic_regularizer::derivative3_hyper1(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  const index_t num_lambda = num_groups();
  // The ridge part has no third derivative: 0.0 * lambda, stored only when
  // lambda is not finite.
  return build_hyperparameter_rows(
      mapping_, h.size(),
      [&](index_t j, index_t i) {
        return j < num_lambda ? 0.0 * h[j] : (s(w[i], 3) * 2.0) * h[j];
      },
      out);
}

}  // namespace norla::model
