/*
 * Maps a loss_link_kind to a newly allocated loss link object.
 */
#include "model/linear_linked/linear_loss_link.h"

#include "model/linear_linked/detail/l2_loss_link.h"
#include "model/linear_linked/detail/logistic_log_likelihood_loss_link.h"
#include "model/linear_linked/detail/sigmoid_loss_link.h"

namespace norla::model {

std::unique_ptr<linear_loss_link> make_linear_loss_link(loss_link_kind kind) {
  if (kind == loss_link_kind::l2) return std::make_unique<loss_link_detail::l2_loss_link>();
  if (kind == loss_link_kind::sigmoid)
    return std::make_unique<loss_link_detail::sigmoid_loss_link>();
  // Any kind other than l2 or sigmoid ends here, including out-of-range values cast to the enum.
  return std::make_unique<loss_link_detail::logistic_log_likelihood_loss_link>();
}

}  // namespace norla::model
