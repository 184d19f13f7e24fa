/*
 * Argument checks and a result scan shared by the regularizers. A size mismatch in
 * hyperparameters, weights or output panics at once. A non-finite output entry is instead reported
 * as regularizer_status::undefined.
 */
#include "model/linear_linked/detail/regularizer_support.h"

#include <cmath>

#include "common/panic.h"

namespace norla::model::regularizer_detail {

void check_arguments(index_t num_hyperparameters, const variable_mapping& mapping,
                     n_array_view<const double, 1> h, n_array_view<const double, 1> w) {
  if (h.size() != num_hyperparameters)
    panic("regularizer given the wrong number of hyperparameters", __LINE__, __FILE__);
  if (w.size() != mapping.num_variables())
    panic("regularizer given the wrong number of weights", __LINE__, __FILE__);
}

void check_arguments(index_t num_hyperparameters, const variable_mapping& mapping,
                     n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                     n_array_view<const double, 1> out) {
  // The four-argument checks run first, so a wrong h or w is reported before a wrong output size.
  check_arguments(num_hyperparameters, mapping, h, w);
  if (out.size() != mapping.num_variables())
    panic("regularizer output does not match the number of weights", __LINE__, __FILE__);
}

regularizer_status finiteness_status(n_array_view<const double, 1> out) {
  // The scan stops at the first NaN or infinity. An empty output has none and is ok.
  for (const double v : out)
    if (!std::isfinite(v)) return regularizer_status::undefined;
  return regularizer_status::ok;
}

}  // namespace norla::model::regularizer_detail
