// The components a linear-linked descriptor fits with, shared by its
// classification and regression forms.
#pragma once

#include <memory>
#include <utility>

#include "model/linear_linked/linear_linked_model_defaults.h"
#include "model/linear_linked/linear_loss_link.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model::linear_linked_detail {

struct fit_components {
  bool regularize_intercept = false;
  std::shared_ptr<const linear_loss_link> loss_link;
  std::shared_ptr<trust_region_optimizer> hyperparameter_optimizer;
  std::shared_ptr<trust_region_optimizer> weight_optimizer;
  hyperparameter_initializer initializer;
};

// Fills the empty components: trust-region optimizers with
// default_hyperparameter_optimizer_options() and
// default_weight_optimizer_options(), and the link of default_link. An empty
// initializer stays empty.
void fill_default_components(fit_components& components, loss_link_kind default_link);

// Moves the components out of a classification or regression options record
// (leaving them empty) and fills the empty ones.
template <class Options>
fit_components take_fit_components(Options& options, loss_link_kind default_link) {
  fit_components components{options.regularize_intercept, std::move(options.loss_link),
                            std::move(options.hyperparameter_optimizer),
                            std::move(options.weight_optimizer), std::move(options.initializer)};
  // A moved-from std::function is only valid, not necessarily empty.
  options.initializer = nullptr;
  fill_default_components(components, default_link);
  return components;
}

}  // namespace norla::model::linear_linked_detail
