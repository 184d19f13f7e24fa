// A configured ridge regression model: fits it to data.
#pragma once

#include <memory>
#include <utility>

#include "model/regression_model_normalizer.h"
#include "model/ridge_regression/ridge_regression_model.h"
#include "model/ridge_regression/ridge_regression_model_options.h"
#include "model/variable_grouping.h"
#include "n_array/n_array.h"
#include "optimization/second_order_objective.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model {

// Fits ridge regression y ≈ X w + b with penalties Σ λ_j² w_j² on the
// normalized problem, choosing λ by minimising the score's criterion with the
// trust-region optimizer. A fit has P = c + h hyperparameter variables: one
// per feature column of X (n x c) plus, with h = fit_intercept ∧
// regularize_intercept, one for the intercept column.
//
// Every fit rejects unusable data with std::runtime_error before anything is
// optimised: "feature_matrix and target_vector are mismatched",
// "feature_matrix has non-finite entries", "target_vector has non-finite
// entries", "number of features must be less than the number of data points"
// (no rows, or more normalized columns than rows), and for range_risk
// "feature_matrix has linear dependent columns". A criterion undefined at the
// start point (a start value that is zero or not finite among others) throws
// optimizer_undefined_error; weights that cannot be fitted at the optimum
// throw std::runtime_error "failed to fit weight vector", and weights or an
// intercept that are not finite in input units "the fitted weights are not
// finite". Exceptions thrown by the initializer pass through. A fit that
// throws leaves nothing behind.
class ridge_regression_model_descriptor {
 public:
  // Takes the options' optimizer and initializer (leaving them empty) and
  // fills either when empty: a trust-region optimizer with default settings,
  // an initializer that sets every start value to 0.1.
  explicit ridge_regression_model_descriptor(ridge_regression_model_options&& options);

  // groups: empty, for the grouping of grouping_mode(); or the group number
  // of each of the P hyperparameter variables, using every number from 0 to
  // its largest (else std::runtime_error "variable groupings not sized
  // correct" / "variable groupings not correct").
  ridge_regression_model fit(n_array_view<const double, 1> targets,
                             n_array_view<const index_t, 1> groups,
                             n_array_view<const double, 2> features) const;

  // First one hyperparameter shared by all variables; then the variables are
  // split into at most num_groups groups of similar squared weight and the
  // model is fitted again with one hyperparameter per group. num_groups >= P
  // fits every variable separately, 1 fits one shared hyperparameter.
  // num_groups < 1 throws std::runtime_error "number of groups must be at
  // least 1".
  ridge_regression_model fit_with_num_groups(n_array_view<const double, 1> targets,
                                             index_t num_groups,
                                             n_array_view<const double, 2> features) const;

  // The criterion alone, with its number of variables. Unlike fit, an
  // intercept column counts as regularized whenever it is fitted.
  std::pair<index_t, std::unique_ptr<second_order_objective>> make_objective(
      n_array_view<const double, 1> targets, n_array_view<const index_t, 1> groups,
      n_array_view<const double, 2> features) const;

  ridge_regression_score score() const { return score_; }
  variable_grouping_mode grouping_mode() const { return grouping_mode_; }
  const regression_model_normalizer_options& normalizer_options() const {
    return normalizer_options_;
  }
  bool regularize_intercept() const { return regularize_intercept_; }
  const trust_region_optimizer& optimizer() const { return *optimizer_; }
  const hyperparameter_initializer& initializer() const { return initializer_; }

 private:
  // Whether the intercept column carries a hyperparameter (h above).
  bool intercept_regularized() const {
    return normalizer_options_.fit_intercept && regularize_intercept_;
  }

  ridge_regression_score score_;
  variable_grouping_mode grouping_mode_;
  regression_model_normalizer_options normalizer_options_;
  bool regularize_intercept_;
  std::unique_ptr<trust_region_optimizer> optimizer_;
  hyperparameter_initializer initializer_;
};

}  // namespace norla::model
