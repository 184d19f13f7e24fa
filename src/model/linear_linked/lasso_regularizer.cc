/*
 * Evaluates the lasso penalty r(w; h) = sum_i h_i^2 s(w_i) and its derivatives in the weights and
 * in the hyperparameters, with one hyperparameter per group expanded to one multiplier per
 * variable by the mapping. The gradient is formed directly. Orders 2 to 4 share band_derivative,
 * because s has nonzero higher derivatives only inside the smoothing band. The hyperparameter
 * derivatives pass a per-entry callback to the shared sparse row builders. Each evaluating method
 * checks its arguments before it reads h or w.
 */
#include "model/linear_linked/lasso_regularizer.h"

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
using regularizer_detail::write_band_terms;

// d^k r / dw_i^k = h_i^2 s^(k)(w_i); in the hyperparameter h_j of i's group
// its derivatives are 2 h_j s^(k)(w_i) and 2 s^(k)(w_i).

lasso_regularizer::lasso_regularizer(variable_mapping&& mapping, double smoothing_threshold)
    : mapping_(std::move(mapping)), s_(smoothing_threshold) {}

// There is one hyperparameter per group, so a row index j of the hyperparameter derivatives is an
// index into h.
index_t lasso_regularizer::num_hyperparameters() const { return mapping_.num_groups(); }

void lasso_regularizer::initial_hyperparameters(n_array_view<double, 1> out) const {
  // With h = 1 every multiplier is 1 and the starting penalty is the plain sum of s(w_i); e.g. w =
  // (2, -3) outside the band gives 5.
  std::fill(out.begin(), out.end(), 1.0);
}

bool lasso_regularizer::value(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                              double& result) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  scoped_allocator scratch;
  n_array<double, 1> multipliers(w.size(), &scratch);
  mapping_.expand(h, multipliers);
  double sum = 0.0;
  // h enters only squared, so h = -1 and h = 1 give the same penalty.
  for (index_t i = 0; i < w.size(); ++i) sum += s_(w[i], 0) * (multipliers[i] * multipliers[i]);
  result = sum;
  // The sum is stored even when it is not finite; only the return value flags it.
  return std::isfinite(sum);
}

regularizer_status lasso_regularizer::derivative1(n_array_view<const double, 1> h,
                                                  n_array_view<const double, 1> w,
                                                  n_array_view<double, 1> out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w, out);
  scoped_allocator scratch;
  n_array<double, 1> multipliers(w.size(), &scratch);
  mapping_.expand(h, multipliers);
  for (index_t i = 0; i < out.size(); ++i)
    out[i] = s_(w[i], 1) * (multipliers[i] * multipliers[i]);
  return finiteness_status(out);
}

// Outside the band s'' = s''' = s'''' = 0.
regularizer_status lasso_regularizer::band_derivative(n_array_view<const double, 1> h,
                                                      n_array_view<const double, 1> w,
                                                      n_array_view<double, 1> out,
                                                      int order) const {
  check_arguments(num_hyperparameters(), mapping_, h, w, out);
  scoped_allocator scratch;
  n_array<double, 1> multipliers(w.size(), &scratch);
  mapping_.expand(h, multipliers);
  // No weight inside the band: out has been filled with zeros, and the status says so directly
  // instead of scanning for non-finite entries.
  if (write_band_terms(s_, w, multipliers, out, order) == 0)
    return regularizer_status::identically_zero;
  return finiteness_status(out);
}

regularizer_status lasso_regularizer::derivative2(n_array_view<const double, 1> h,
                                                  n_array_view<const double, 1> w,
                                                  n_array_view<double, 1> out) const {
  return band_derivative(h, w, out, 2);
}

regularizer_status lasso_regularizer::derivative3(n_array_view<const double, 1> h,
                                                  n_array_view<const double, 1> w,
                                                  n_array_view<double, 1> out) const {
  return band_derivative(h, w, out, 3);
}

regularizer_status lasso_regularizer::derivative4(n_array_view<const double, 1> h,
                                                  n_array_view<const double, 1> w,
                                                  n_array_view<double, 1> out) const {
  return band_derivative(h, w, out, 4);
}

regularizer_status lasso_regularizer::hyperparameter_rows(n_array_view<const double, 1> h,
                                                          n_array_view<const double, 1> w,
                                                          sparse_matrix& out, int order) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  // Entry (j, i) is d/dh_j of h_j^2 s^(k)(w_i); e.g. order 1, h_j = 1 and w_i = 3 outside the band
  // give (1 * 2) * 1 = 2.0.
  return build_hyperparameter_rows(
      mapping_, h.size(), [&](index_t j, index_t i) { return (s_(w[i], order) * 2.0) * h[j]; },
      out);
}

// For order 2 there is no candidate outside the band; 0.0 is never stored.
regularizer_status lasso_regularizer::hyperparameter_pair_rows(n_array_view<const double, 1> h,
                                                               n_array_view<const double, 1> w,
                                                               sparse_matrix& out,
                                                               int order) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  // The callback ignores j: the second derivative 2 s^(k)(w_i) does not depend on h, so e.g. order
  // 1 and w = -3 give -2.0 for any h.
  return build_hyperparameter_pair_rows(
      mapping_, num_hyperparameters(),
      [&](index_t, index_t i) { return s_(w[i], order) * 2.0; }, out);
}

regularizer_status lasso_regularizer::derivative1_hyper1(n_array_view<const double, 1> h,
                                                         n_array_view<const double, 1> w,
                                                         sparse_matrix& out) const {
  return hyperparameter_rows(h, w, out, 1);
}

regularizer_status lasso_regularizer::derivative1_hyper2(n_array_view<const double, 1> h,
                                                         n_array_view<const double, 1> w,
                                                         sparse_matrix& out) const {
  return hyperparameter_pair_rows(h, w, out, 1);
}

regularizer_status lasso_regularizer::derivative2_hyper1(n_array_view<const double, 1> h,
                                                         n_array_view<const double, 1> w,
                                                         sparse_matrix& out) const {
  return hyperparameter_rows(h, w, out, 2);
}

regularizer_status lasso_regularizer::derivative2_hyper2(n_array_view<const double, 1> h,
                                                         n_array_view<const double, 1> w,
                                                         sparse_matrix& out) const {
  return hyperparameter_pair_rows(h, w, out, 2);
}

regularizer_status lasso_regularizer::derivative3_hyper1(n_array_view<const double, 1> h,
                                                         n_array_view<const double, 1> w,
                                                         sparse_matrix& out) const {
  // Order 3 is offered only with a single hyperparameter derivative, 2 h_j s'''(w_i), which is
  // nonzero only inside the band.
  return hyperparameter_rows(h, w, out, 3);
}

}  // namespace norla::model
