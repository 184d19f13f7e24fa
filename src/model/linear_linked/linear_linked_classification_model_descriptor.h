// A configured linear-linked (logistic) classification model: fits it to data.
#pragma once

#include <memory>

#include "model/classification_model_normalizer.h"
#include "model/linear_linked/detail/fit_components.h"
#include "model/linear_linked/linear_linked_classification_model.h"
#include "model/linear_linked/linear_linked_classification_model_options.h"
#include "model/linear_linked/linear_linked_model_defaults.h"
#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model {

namespace linear_linked_detail {
class aloocv_objective;
}  // namespace linear_linked_detail

// Fits a two-class linear model: on the normalized data (labels mapped to
// -1 / +1), the weights minimise sum_i l(y_i, x_i . w) + r(w; h), and the
// hyperparameters h minimise the approximate leave-one-out loss of those
// weights. Without a regularizer the penalty is ridge with one shared
// hyperparameter over the feature columns (and the intercept column with
// regularize_intercept).
//
// fit and make_objective reject unusable data before any other work:
// std::runtime_error "feature_matrix and target_vector are mismatched" when y
// and X differ in length, invalid_target_error when a target is not finite or
// the targets do not have exactly num_labels distinct values (so no rows at
// all is rejected too), std::runtime_error "feature_matrix has non-finite
// entries". A criterion undefined at the start point throws
// optimizer_undefined_error; weights that cannot be solved at the
// hyperparameters found throw std::runtime_error "failed to fit weight
// vector", and weights or an intercept that are not finite in input units
// "the fitted weights are not finite". Exceptions of the initializer and the
// components pass through.
class linear_linked_classification_model_descriptor {
 public:
  // Moves the options' components in (leaving the options empty) and fills
  // the empty ones: the logistic log-likelihood link, and trust-region
  // optimizers with default_hyperparameter_optimizer_options() and
  // default_weight_optimizer_options(). An empty initializer stays empty.
  explicit linear_linked_classification_model_descriptor(
      linear_linked_classification_model_options&& options);

  // targets: n labels; regularizer: may be empty; features: n x c. The
  // weights of the fitted model are the inner solution at exactly the
  // hyperparameters its result reports.
  linear_linked_classification_model fit(n_array_view<const double, 1> targets,
                                         const std::shared_ptr<const regularizer>& regularizer,
                                         n_array_view<const double, 2> features) const;

  // The approximate leave-one-out criterion of the data alone, as fit would
  // minimise it; its dimension is the regularizer's num_hyperparameters (the
  // default penalty's when regularizer is empty).
  std::unique_ptr<linear_linked_detail::aloocv_objective> make_objective(
      n_array_view<const double, 1> targets, const std::shared_ptr<const regularizer>& regularizer,
      n_array_view<const double, 2> features) const;

  const classification_model_normalizer_options& normalizer_options() const {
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
  classification_model_normalizer_options normalizer_options_;
  linear_linked_detail::fit_components components_;
};

}  // namespace norla::model
