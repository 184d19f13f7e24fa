/*
 * Evaluates the elastic penalty r(w; h) = sum_i 1/2 (lambda_i w_i)^2 + mu_i^2 s(w_i) and its
 * derivatives in the weights and in the hyperparameters, where h holds one lambda per group
 * followed by one mu per group. Each evaluating method checks its arguments, expands the group
 * values to one lambda and one mu per variable with the mapping, and fills either a dense vector
 * or, for the hyperparameter derivatives, a sparse matrix through the shared row builders. Only
 * the smoothed part has derivatives of order 3 and 4, so those orders and the band terms of order
 * 2 go through write_band_terms. The hyperparameter rows choose the ridge part or the smoothed
 * part by whether the row index falls among the lambdas.
 */
#include "model/linear_linked/elastic_regularizer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/regularizer_support.h"
#include "model/linear_linked/detail/sparse_result_builder.h"

namespace norla::model {

using regularizer_detail::build_hyperparameter_pair_rows;
using regularizer_detail::build_hyperparameter_rows;
using regularizer_detail::check_arguments;
using regularizer_detail::finiteness_status;
using regularizer_detail::slice;
using regularizer_detail::write_band_terms;

// dr/dw_i = lambda_i^2 w_i + mu_i^2 s'(w_i), d^2r/dw_i^2 = lambda_i^2 + mu_i^2 s''(w_i),
// and the higher ones mu_i^2 s^(k)(w_i). In the hyperparameters of i's group:
// d/dlambda = 2 lambda (w, 1, 0), d^2/dlambda^2 = 2 (w, 1, 0) for k = 1, 2, 3;
// d/dmu = 2 mu s^(k), d^2/dmu^2 = 2 s^(k).

elastic_regularizer::elastic_regularizer(variable_mapping&& mapping, double smoothing_threshold)
    : mapping_(std::move(mapping)), s_(smoothing_threshold) {}

// The lambdas occupy h[0, num_groups) and the mus h[num_groups, 2 num_groups); value, the
// derivatives and the row callbacks below all rely on this order.
index_t elastic_regularizer::num_hyperparameters() const { return 2 * num_groups(); }

// With lambda = mu = 0.5 the starting penalty per variable is 0.125 w^2 + 0.25 s(w); for w = 2
// outside the band this is 0.5 + 0.5 = 1.0.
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
    sum += (mu[i] * mu[i]) * s_(w[i], 0);
  }
  result = sum;
  // result is written even when the sum has overflowed or picked up a NaN, so the return value is
  // the only sign that it cannot be used.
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
    // E.g. lambda = mu = 0.5 and w = 2 outside the band, where s' = 1: 0.25 * 2 + 0.25 * 1 = 0.75.
    out[i] = (lambda[i] * lambda[i]) * w[i];
    out[i] += (mu[i] * mu[i]) * s_(w[i], 1);
  }
  return finiteness_status(out);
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
  // write_band_terms writes every entry of out (mu_i^2 s''(w_i), zero outside the band), so the
  // ridge term lambda_i^2 must be added after it, not before. Its count is ignored here because
  // the ridge term is present whether or not any weight lies in the band.
  write_band_terms(s_, w, mu, out, 2);
  for (index_t i = 0; i < out.size(); ++i) out[i] += lambda[i] * lambda[i];
  return finiteness_status(out);
}

regularizer_status elastic_regularizer::band_derivative(n_array_view<const double, 1> h,
                                                        n_array_view<const double, 1> w,
                                                        n_array_view<double, 1> out,
                                                        int order) const {
  check_arguments(num_hyperparameters(), mapping_, h, w, out);
  scoped_allocator scratch;
  // Only mu is needed: this path serves orders 3 and 4, where the quadratic ridge part has no
  // derivatives left.
  n_array<double, 1> mu(w.size(), &scratch);
  mapping_.expand(slice(h, num_groups(), num_groups()), mu);
  // A zero count means no weight lies in the band, so out holds only zeros and is reported as
  // identically_zero without a finiteness scan.
  if (write_band_terms(s_, w, mu, out, order) == 0) return regularizer_status::identically_zero;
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

namespace {

// d^k/dw^k of the ridge part 1/2 w^2 for k = 1, 2, 3: w, 1, 0.
double ridge_part(double w, int order) {
  // Any order other than 1 and 2 gives 0.0; the callers here pass orders 1 to 3.
  switch (order) {
    case 1:
      return w;
    case 2:
      return 1.0;
    default:
      return 0.0;
  }
}

}  // namespace

// Where the ridge part is 0 (order 3), and outside the band for the mu rows,
// the entry is 0.0 times the hyperparameter: stored only when it is not
// finite.
regularizer_status elastic_regularizer::hyperparameter_rows(n_array_view<const double, 1> h,
                                                            n_array_view<const double, 1> w,
                                                            sparse_matrix& out, int order) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  const index_t num_lambda = num_groups();
  return build_hyperparameter_rows(
      mapping_, h.size(),
      [&](index_t j, index_t i) {
        // j indexes h directly, and rows below num_lambda are lambda rows. E.g. order 1, h[j] =
        // 0.5 and w[i] = 2 gives (2 * 2) * 0.5 = 2.0, which is d/dlambda of lambda^2 w = 2 lambda
        // w.
        const double part = j < num_lambda ? ridge_part(w[i], order) : s_(w[i], order);
        return (part * 2.0) * h[j];
      },
      out);
}

regularizer_status elastic_regularizer::hyperparameter_pair_rows(n_array_view<const double, 1> h,
                                                                 n_array_view<const double, 1> w,
                                                                 sparse_matrix& out,
                                                                 int order) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  const index_t num_lambda = num_groups();
  return build_hyperparameter_pair_rows(
      mapping_, num_hyperparameters(),
      [&](index_t j, index_t i) {
        // The second derivative in one hyperparameter has no factor h, so for order 1 and w = 2 a
        // lambda row gives 4.0 whatever lambda is.
        const double part = j < num_lambda ? ridge_part(w[i], order) : s_(w[i], order);
        return part * 2.0;
      },
      out);
}

regularizer_status elastic_regularizer::derivative1_hyper1(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out) const {
  return hyperparameter_rows(h, w, out, 1);
}

regularizer_status elastic_regularizer::derivative1_hyper2(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out) const {
  return hyperparameter_pair_rows(h, w, out, 1);
}

regularizer_status elastic_regularizer::derivative2_hyper1(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out) const {
  return hyperparameter_rows(h, w, out, 2);
}

regularizer_status elastic_regularizer::derivative2_hyper2(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out) const {
  return hyperparameter_pair_rows(h, w, out, 2);
}

regularizer_status elastic_regularizer::derivative3_hyper1(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out) const {
  return hyperparameter_rows(h, w, out, 3);
}

}  // namespace norla::model
