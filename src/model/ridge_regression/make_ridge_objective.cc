/*
 * check_training_data and make_ridge_objective are separate steps. The first rejects unusable
 * data: mismatched sizes, non-finite entries, or too few rows. The second normalizes features and
 * targets into fresh arrays and passes them to the criterion that score selects.
 */
#include "model/ridge_regression/make_ridge_objective.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "model/ridge_regression/gcv_objective.h"
#include "model/ridge_regression/loocv_objective.h"
#include "model/ridge_regression/range_risk_objective.h"
#include "model/training_data_checks.h"

namespace norla::model::ridge_regression_detail {
void check_training_data(n_array_view<const double, 1> targets,
                         n_array_view<const double, 2> features, bool fit_intercept) {
  const index_t n = features.rows();
  // Sizes are checked first, so the finiteness checks below see matching arrays.
  check_matching_sizes(targets, features);
  check_finite_features(features);
  check_finite_targets(targets);
  // The intercept adds a column. With 3 rows and 2 features plus intercept, p = 3 passes; with 3
  // features plus intercept, p = 4 > 3 throws.
  const index_t p = features.cols() + (fit_intercept ? 1 : 0);
  // No rows is rejected even when p is 0.
  if (n == 0 || p > n)
    throw std::runtime_error("number of features must be less than the number of data points");
}

std::unique_ptr<ridge_regression_objective> make_ridge_objective(
    ridge_regression_score score, const regression_model_normalizer& normalizer,
    n_array_view<const double, 1> targets, n_array_view<const double, 2> features) {
  const index_t n = features.rows();
  // The normalized width comes from the normalizer and can differ from features.cols().
  n_array<double, 2> design(n, normalizer.num_normalized_features());
  normalizer.normalize_features(features, design);
  n_array<double, 1> target(n);
  normalizer.normalize_targets(targets, target);

  switch (score) {
    case ridge_regression_score::gcv:
      // gcv takes the design over but only views the target.
      return std::make_unique<gcv_objective>(target.view(), std::move(design));
    case ridge_regression_score::range_risk:
      // Both arrays are only viewed here and go out of scope when this function returns.
      return std::make_unique<range_risk_objective>(target.view(), design.view());
    case ridge_regression_score::loocv:
    // Any score other than gcv or range_risk falls through to leave-one-out.
    default:
      return std::make_unique<loocv_objective>(std::move(design), std::move(target));
  }
}

}  // namespace norla::model::ridge_regression_detail
