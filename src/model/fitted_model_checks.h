// The check every fitted model makes of the numbers it will predict with.
#pragma once

#include <initializer_list>

#include "n_array/n_array.h"

namespace norla::model {

// std::runtime_error "the fitted weights are not finite" unless every weight
// and every term (an intercept, a noise variance) is finite. Weights that are
// finite on the normalized scale overflow in input units when a column's
// scale lies near the smallest double; a model holding them would predict NaN
// or infinities, so its fit fails instead.
void check_finite_fit(n_array_view<const double, 1> weights, std::initializer_list<double> terms);

}  // namespace norla::model
