/*
 * Panics, citing this file and line, when a loss link's input has fewer entries than its output. A
 * longer input passes.
 */
#include "model/linear_linked/detail/loss_link_support.h"

#include "common/panic.h"

namespace norla::model::loss_link_detail {

void check_input_covers_output(n_array_view<const double, 1> input,
                               n_array_view<const double, 1> output) {
  if (input.size() < output.size())
    panic("loss link input shorter than its output", __LINE__, __FILE__);
}

}  // namespace norla::model::loss_link_detail
