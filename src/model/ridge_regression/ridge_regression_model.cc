#include "model/ridge_regression/ridge_regression_model.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "common/row_parallel_products.h"
#include "model/fitted_model_checks.h"

namespace norla::model {

ridge_regression_model::ridge_regression_model(const regression_model_normalizer& normalizer,
                                               optimization_result result,
                                               n_array<double, 1> weights,
                                               n_array<double, 1> hyperparameters,
                                               n_array_view<const index_t, 1> groups)
    : target_mean_(normalizer.target_mean()),
      fit_intercept_(normalizer.fit_intercept()),
      result_(std::move(result)),
      weights_(std::move(weights)),
      hyperparameters_(std::move(hyperparameters)),
      groups_(groups),
      score_(result_.value) {
  const auto means = normalizer.means();
  const auto scales = normalizer.scales();
  if (weights_.size() != means.size())
    throw std::invalid_argument("weights do not match the normalizer");

  // The normalized problem predicts (y - t̄)/t from (x_j - μ_j)/s_j, so in
  // input units w_j -> (t / s_j) w_j and the centring moves into the
  // intercept. The intercept column is the constant 1/sqrt(n) with scale
  // sqrt(n) and mean 0: its converted weight is the constant it adds.
  const double t = normalizer.target_scale();
  for (index_t j = 0; j < weights_.size(); ++j) weights_[j] *= t / scales[j];
  intercept_ = target_mean_;
  for (index_t j = 0; j < weights_.size(); ++j) intercept_ -= weights_[j] * means[j];
  if (fit_intercept_) intercept_ += weights_[weights_.size() - 1];
  check_finite_fit(weights_, {intercept_});

  if (groups_.empty() && !weights_.empty()) {
    groups_ = n_array<index_t, 1>(weights_.size());
    std::iota(groups_.begin(), groups_.end(), index_t{0});
  }
}

void ridge_regression_model::predict(n_array_view<const double, 2> features,
                                     n_array_view<double, 1> out) const {
  const index_t n = features.rows();
  const index_t c = features.cols();
  if (c > num_feature_weights())
    throw std::invalid_argument("X has more columns than the model has feature weights");
  if (out.size() != n) throw std::invalid_argument("prediction output does not match X");
  std::fill(out.begin(), out.end(), intercept_);
  // The kit wants a leading dimension of at least 1, so empty products are
  // skipped rather than passed on.
  if (n == 0 || c == 0) return;
  row_parallel::multiply(n, c, 1.0, features.data(), n, weights_.data(), 1.0, out.data());
}

}  // namespace norla::model
