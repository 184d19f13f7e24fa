// Gauss-Hermite quadrature rules for the weight e^(-x^2).
#pragma once

#include "n_array/n_array.h"

namespace norla {

// The k-point rule: nodes x_j (the roots of the Hermite polynomial H_k, in
// ascending order) and weights w_j with
//   ∫ g(x) e^(-x^2) dx ≈ Σ_j w_j g(x_j),
// exact for polynomials g of degree below 2k. The weights sum to √π.
// Both views point into a table that lives as long as the process.
struct gauss_hermite_rule {
  n_array_view<const double, 1> nodes;
  n_array_view<const double, 1> weights;
};

inline constexpr index_t max_gauss_hermite_points = 50;

// The rule with min(num_points, 50) points. Throws std::invalid_argument for
// num_points below 1.
gauss_hermite_rule lookup_gauss_hermite_rule(index_t num_points);

}  // namespace norla
