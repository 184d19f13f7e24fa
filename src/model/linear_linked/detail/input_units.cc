/*
 * Turns fitted weights back into predictions. centring_offset gives the part of the predictor that
 * centring removed, feature_weights_of drops the trailing intercept weight, and linear_predictor
 * forms intercept plus X times the feature weights.
 */
#include "model/linear_linked/detail/input_units.h"

#include <algorithm>
#include <stdexcept>

#include "common/row_parallel_products.h"

namespace norla::model::linear_linked_detail {

double centring_offset(n_array_view<const double, 1> weights,
                       n_array_view<const double, 1> means) {
  double sum = 0.0;
  // means is read at each index of weights, so it needs at least as many entries.
  for (index_t i = 0; i < weights.size(); ++i) sum += weights[i] * means[i];
  return sum;
}

n_array_view<const double, 1> feature_weights_of(n_array_view<const double, 1> weights,
                                                 bool fit_intercept) {
  // For example, 4 weights with fit_intercept view the first 3. An empty weight vector stays empty
  // rather than wrapping below zero.
  const index_t count = fit_intercept && weights.size() > 0 ? weights.size() - 1 : weights.size();
  return {weights.data(), count};
}

void linear_predictor(double intercept, n_array_view<const double, 1> feature_weights,
                      n_array_view<const double, 2> features, n_array_view<double, 1> out) {
  const index_t n = features.rows();
  const index_t c = features.cols();
  if (c != feature_weights.size())
    throw std::invalid_argument("X does not have one column per feature weight");
  if (out.size() != n) throw std::invalid_argument("prediction output does not match X");
  // Each entry starts at the intercept, which is all out holds when X has no rows or no columns.
  std::fill(out.begin(), out.end(), intercept);
  // The kit wants a leading dimension of at least 1: empty products are
  // skipped rather than passed on.
  if (n == 0 || c == 0) return;
  row_parallel::multiply(n, c, 1.0, features.data(), n, feature_weights.data(), 1.0, out.data());
}

}  // namespace norla::model::linear_linked_detail
