/*
 * Implements the ridge penalty sum_i (m_i w_i)^2, where mapping_.expand spreads h into one
 * multiplier m_i per variable. value and the derivatives in w expand into a scratch array and then
 * loop over the variables. The mixed derivatives are built through the sparse row builders, which
 * take a callback giving each entry from a row hyperparameter and a variable column. Every method
 * starts with check_arguments, so size mismatches fail before any work is done.
 */
#include "model/linear_linked/ridge_regularizer.h"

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

// d r / dw_i = 2 h_i^2 w_i and d^2 r / dw_i^2 = 2 h_i^2; in the hyperparameter
// of i's group these give 4 h w, 4 w and 4 h, 4.

ridge_regularizer::ridge_regularizer(variable_mapping&& mapping) : mapping_(std::move(mapping)) {}

// There is one hyperparameter per group of the mapping.
index_t ridge_regularizer::num_hyperparameters() const { return mapping_.num_groups(); }

void ridge_regularizer::initial_hyperparameters(n_array_view<double, 1> out) const {
  // With every h equal to 1, each mapped variable starts with the plain penalty w_i^2.
  std::fill(out.begin(), out.end(), 1.0);
}

bool ridge_regularizer::value(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                              double& result) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  // The multipliers live in scratch memory that is released when the method returns.
  scoped_allocator scratch;
  n_array<double, 1> multipliers(w.size(), &scratch);
  mapping_.expand(h, multipliers);
  double sum = 0.0;
  for (index_t i = 0; i < w.size(); ++i) {
    // For example, w = 3 and m = 0.5 give t = 1.5, which adds 2.25 to the sum.
    const double t = w[i] * multipliers[i];
    sum += t * t;
  }
  result = sum;
  // result is written even when the sum overflowed; the return value tells whether it can be used.
  return std::isfinite(sum);
}

regularizer_status ridge_regularizer::derivative1(n_array_view<const double, 1> h,
                                                  n_array_view<const double, 1> w,
                                                  n_array_view<double, 1> out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w, out);
  scoped_allocator scratch;
  n_array<double, 1> multipliers(w.size(), &scratch);
  mapping_.expand(h, multipliers);
  for (index_t i = 0; i < out.size(); ++i)
    out[i] = (w[i] + w[i]) * (multipliers[i] * multipliers[i]);
  return finiteness_status(out);
}

regularizer_status ridge_regularizer::derivative2(n_array_view<const double, 1> h,
                                                  n_array_view<const double, 1> w,
                                                  n_array_view<double, 1> out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w, out);
  scoped_allocator scratch;
  n_array<double, 1> multipliers(w.size(), &scratch);
  mapping_.expand(h, multipliers);
  for (index_t i = 0; i < out.size(); ++i) {
    const double square = multipliers[i] * multipliers[i];
    // The value 2 m^2 does not depend on w.
    out[i] = square + square;
  }
  return finiteness_status(out);
}

regularizer_status ridge_regularizer::derivative1_hyper1(n_array_view<const double, 1> h,
                                                         n_array_view<const double, 1> w,
                                                         sparse_matrix& out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  return build_hyperparameter_rows(
      mapping_, h.size(), [&](index_t j, index_t i) { return ((w[i] * 2.0) * 2.0) * h[j]; }, out);
}

regularizer_status ridge_regularizer::derivative1_hyper2(n_array_view<const double, 1> h,
                                                         n_array_view<const double, 1> w,
                                                         sparse_matrix& out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  return build_hyperparameter_pair_rows(
      mapping_, num_hyperparameters(),
      [&](index_t, index_t i) { return (w[i] + w[i]) + (w[i] + w[i]); }, out);
}

regularizer_status ridge_regularizer::derivative2_hyper1(n_array_view<const double, 1> h,
                                                         n_array_view<const double, 1> w,
                                                         sparse_matrix& out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  // The h-derivative of 2 h^2 is 4 h, which is the same for every column of the group.
  return build_hyperparameter_rows(
      mapping_, h.size(), [&](index_t j, index_t) { return h[j] * 4.0; }, out);
}

regularizer_status ridge_regularizer::derivative2_hyper2(n_array_view<const double, 1> h,
                                                         n_array_view<const double, 1> w,
                                                         sparse_matrix& out) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  // The second h-derivative of 2 h^2 is the constant 4.
  return build_hyperparameter_pair_rows(
      mapping_, num_hyperparameters(), [](index_t, index_t) { return 4.0; }, out);
}

}  // namespace norla::model
