/*
 * Implements the finiteness check for a fitted model: it throws std::runtime_error when any weight
 * or extra term is NaN or infinite, and returns otherwise.
 */
#include "model/fitted_model_checks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norla::model {

void check_finite_fit(n_array_view<const double, 1> weights, std::initializer_list<double> terms) {
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(weights.begin(), weights.end(), finite) ||
      !std::all_of(terms.begin(), terms.end(), finite))
    throw std::runtime_error("the fitted weights are not finite");
}

}  // namespace norla::model
