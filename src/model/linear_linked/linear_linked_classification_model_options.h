// Settings of a linear-linked (logistic) classification model.
#pragma once

#include <memory>

#include "model/classification_model_normalizer.h"
#include "model/linear_linked/linear_linked_model_defaults.h"
#include "model/linear_linked/linear_loss_link.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model {

struct linear_linked_classification_model_options {
  classification_model_normalizer_options normalizer_options;
  // Read only when a fit is given no regularizer: whether the default ridge
  // penalty also covers the intercept column.
  bool regularize_intercept = false;
  // Empty: the logistic log-likelihood.
  std::shared_ptr<const linear_loss_link> loss_link;
  // Empty: a trust-region optimizer with default_hyperparameter_optimizer_options().
  std::shared_ptr<trust_region_optimizer> hyperparameter_optimizer;
  // Empty: a trust-region optimizer with default_weight_optimizer_options().
  std::shared_ptr<trust_region_optimizer> weight_optimizer;
  // Empty: the regularizer's initial_hyperparameters.
  hyperparameter_initializer initializer;
};

}  // namespace norla::model
