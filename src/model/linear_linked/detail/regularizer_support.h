// Checks and scans shared by the regularizers.
#pragma once

#include "model/linear_linked/regularizer.h"
#include "model/variable_mapping.h"
#include "n_array/n_array.h"

namespace norla::model::regularizer_detail {

// Panics unless h has num_hyperparameters entries and w one per variable.
void check_arguments(index_t num_hyperparameters, const variable_mapping& mapping,
                     n_array_view<const double, 1> h, n_array_view<const double, 1> w);
// The same, and an output of one entry per variable.
void check_arguments(index_t num_hyperparameters, const variable_mapping& mapping,
                     n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                     n_array_view<const double, 1> out);

// undefined when some entry is not finite, else ok.
regularizer_status finiteness_status(n_array_view<const double, 1> out);

// The first `count` entries of h starting at `first`.
inline n_array_view<const double, 1> slice(n_array_view<const double, 1> h, index_t first,
                                           index_t count) {
  return {h.data() + first, count};
}

}  // namespace norla::model::regularizer_detail
