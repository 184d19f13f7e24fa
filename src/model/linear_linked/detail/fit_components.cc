/*
 * Gives each component still left null its default and keeps every component the caller already
 * set, so a caller's own optimizer or link survives.
 */
#include "model/linear_linked/detail/fit_components.h"

namespace norla::model::linear_linked_detail {

void fill_default_components(fit_components& components, loss_link_kind default_link) {
  if (!components.hyperparameter_optimizer)
    components.hyperparameter_optimizer =
        make_trust_region_optimizer(default_hyperparameter_optimizer_options());
  if (!components.weight_optimizer)
    components.weight_optimizer = make_trust_region_optimizer(default_weight_optimizer_options());
  if (!components.loss_link) components.loss_link = make_linear_loss_link(default_link);
}

}  // namespace norla::model::linear_linked_detail
