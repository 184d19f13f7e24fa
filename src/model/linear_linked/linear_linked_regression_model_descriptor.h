// A configured linear-linked regression model: fits it to data.
#pragma once

#include <memory>

#include "model/linear_linked/detail/fit_components.h"
#include "model/linear_linked/linear_linked_model_defaults.h"
#include "model/linear_linked/linear_linked_regression_model.h"
#include "model/linear_linked/linear_linked_regression_model_options.h"
#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/regression_model_normalizer.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model {

// Fits a linear model of real targets: on the normalized data, the weights
// minimise sum_i l(y_i, x_i . w) + r(w; h), and the hyperparameters h
// minimise the approximate leave-one-out loss of those weights (for the
// squared error with a ridge penalty, the exact leave-one-out error).
// Without a regularizer the penalty is ridge with one shared hyperparameter
// over the feature columns (and the intercept column with
// regularize_intercept).
//
// fit rejects unusable data before any other work with std::runtime_error:
// "feature_matrix and target_vector are mismatched" when y and X differ in
// length, "feature_matrix and target_vector are empty" when there are no
// rows, "feature_matrix has non-finite entries", "target_vector has
// non-finite entries". A criterion undefined at the start point throws
// optimizer_undefined_error; weights that cannot be solved at the
// hyperparameters found throw std::runtime_error "failed to fit weight
// vector", and weights or an intercept that are not finite in input units
// "the fitted weights are not finite". Exceptions of the initializer and the
// components pass through.
class linear_linked_regression_model_descriptor {
 public:
  // Moves the options' components in (leaving the options empty) and fills
  // the empty ones: the squared-error link, and trust-region optimizers with
  // default_hyperparameter_optimizer_options() and
  // default_weight_optimizer_options(). An empty initializer stays empty.
  explicit linear_linked_regression_model_descriptor(
      linear_linked_regression_model_options&& options);

  // targets: n values; regularizer: may be empty; features: n x c. The
  // weights of the fitted model are the inner solution at exactly the
  // hyperparameters its result reports.
  linear_linked_regression_model fit(n_array_view<const double, 1> targets,
                                     const std::shared_ptr<const regularizer>& regularizer,
                                     n_array_view<const double, 2> features) const;

  const regression_model_normalizer_options& normalizer_options() const {
    return normalizer_options_;
  }
  bool regularize_intercept() const { return components_.regularize_intercept; }
  const std::shared_ptr<const linear_loss_link>& loss_link() const { return components_.loss_link; }
  const std::shared_ptr<trust_region_optimizer>& hyperparameter_optimizer() const {
    return components_.hyperparameter_optimizer;
  }
  const std::shared_ptr<trust_region_optimizer>& weight_optimizer() const {
    return components_.weight_optimizer;
  }
  const hyperparameter_initializer& initializer() const { return components_.initializer; }

 private:
  regression_model_normalizer_options normalizer_options_;
  linear_linked_detail::fit_components components_;
};

}  // namespace norla::model
