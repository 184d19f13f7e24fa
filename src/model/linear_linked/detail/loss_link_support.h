// Pieces shared by the element-wise loss links.
#pragma once

#include <cmath>

#include "n_array/n_array.h"

namespace norla::model::loss_link_detail {

// s(u) = 1 / (exp(-u) + 1): saturates at 0 or 1, never NaN for a number.
inline double logistic_sigmoid(double u) { return 1.0 / (std::exp(-u) + 1.0); }

// An input shorter than the output would be read past its end.
void check_input_covers_output(n_array_view<const double, 1> input,
                               n_array_view<const double, 1> output);

}  // namespace norla::model::loss_link_detail
