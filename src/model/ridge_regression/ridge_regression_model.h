// A fitted ridge regression model, in the units of the input data.
#pragma once

#include "model/regression_model_normalizer.h"
#include "n_array/n_array.h"
#include "optimization/optimization_result.h"

namespace norla::model {

// What a ridge fit returns: weights and intercept that predict from raw
// features with no normalizer, the hyperparameters found, the grouping they
// were fitted under, the score and the complete hyperparameter search.
class ridge_regression_model {
 public:
  // weights: the penalized fit on the normalized scale, one per normalized
  // column (the intercept column last when fitted); converted to input units
  // here. hyperparameters: one per hyperparameter variable, on the normalized
  // scale. groups: the group of every variable in a grouped fit; empty for an
  // ungrouped fit, which records 0, 1, ..., p - 1, one per weight. Throws
  // std::runtime_error "the fitted weights are not finite" unless the weights
  // and the intercept in input units are finite.
  ridge_regression_model(const regression_model_normalizer& normalizer,
                         optimization_result result, n_array<double, 1> weights,
                         n_array<double, 1> hyperparameters,
                         n_array_view<const index_t, 1> groups);

  // out = intercept + X w over the c feature columns of X (n x c). Throws
  // std::invalid_argument when X has more columns than the model has feature
  // weights or out does not hold one entry per row of X.
  void predict(n_array_view<const double, 2> features, n_array_view<double, 1> out) const;

  double target_mean() const { return target_mean_; }
  bool fit_intercept() const { return fit_intercept_; }
  double intercept() const { return intercept_; }
  const optimization_result& result() const { return result_; }
  // Feature weights in input order, then the intercept column's weight (its
  // constant contribution, already part of intercept()) when fitted.
  n_array_view<const double, 1> weights() const { return weights_.view(); }
  n_array_view<const double, 1> hyperparameters() const { return hyperparameters_.view(); }
  n_array_view<const index_t, 1> groups() const { return groups_.view(); }
  // The criterion's value where the search ended.
  double score() const { return score_; }
  // Number of weights that multiply feature columns.
  index_t num_feature_weights() const { return weights_.size() - (fit_intercept_ ? 1 : 0); }

 private:
  double target_mean_;
  bool fit_intercept_;
  double intercept_ = 0.0;
  optimization_result result_;
  n_array<double, 1> weights_;
  n_array<double, 1> hyperparameters_;
  n_array<index_t, 1> groups_;
  double score_;
};

}  // namespace norla::model
