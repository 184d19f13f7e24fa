#include "model/warped_linear_regression/gauss_hermite_rule.h"

#include <array>
#include <cmath>
#include <stdexcept>

namespace norla {
namespace {

constexpr index_t table_length = max_gauss_hermite_points * (max_gauss_hermite_points + 1);

// The orthonormal Hermite functions h_j(x) (orthonormal under e^(-x^2)) obey
//   h_0 = π^(-1/4),  h_j = x √(2/j) h_(j-1) - √((j-1)/j) h_(j-2),
// and h_k' = √(2k) h_(k-1). Working with them instead of H_k keeps every
// value in range for k up to 50, and the weight of a root x of H_k is
// 2 / h_k'(x)^2. Extended precision leaves the rounding of the stored doubles
// as the only error.
struct hermite_values {
  long double value;       // h_k(x)
  long double derivative;  // h_k'(x)
};

hermite_values evaluate_hermite(index_t k, long double x) {
  const long double pi = 3.141592653589793238462643383279502884L;
  long double previous = 0.0L;
  long double current = 1.0L / std::sqrt(std::sqrt(pi));
  for (index_t j = 1; j <= k; ++j) {
    const long double jl = static_cast<long double>(j);
    const long double next =
        x * std::sqrt(2.0L / jl) * current - std::sqrt((jl - 1.0L) / jl) * previous;
    previous = current;
    current = next;
  }
  return {current, std::sqrt(2.0L * static_cast<long double>(k)) * previous};
}

// Newton's iteration on h_k from z until the step stops shrinking below the
// working precision; returns the root and its weight.
std::array<long double, 2> polish_root(index_t k, long double z) {
  constexpr int max_iterations = 100;
  long double last_step = INFINITY;
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    const hermite_values h = evaluate_hermite(k, z);
    const long double step = h.value / h.derivative;
    z -= step;
    const long double size = std::fabs(step);
    if (size == 0.0L || size >= last_step) break;
    last_step = size;
  }
  const hermite_values h = evaluate_hermite(k, z);
  return {z, 2.0L / (h.derivative * h.derivative)};
}

// Rule k starts at k (k - 1): its nodes in ascending order, then its weights.
// The roots are found from the largest down, each Newton start extrapolated
// from the roots already found (the asymptotic estimates of Numerical
// Recipes' gauher); the rule is symmetric, so half of them suffice.
void fill_rule(index_t k, double* rule) {
  double* nodes = rule;
  double* weights = rule + k;
  const long double kl = static_cast<long double>(k);
  std::array<long double, max_gauss_hermite_points> roots{};  // descending
  const index_t half = (k + 1) / 2;
  long double z = 0.0L;
  for (index_t i = 0; i < half; ++i) {
    if (i == 0) {
      z = std::sqrt(2.0L * kl + 1.0L) - 1.85575L * std::pow(2.0L * kl + 1.0L, -1.0L / 6.0L);
    } else if (i == 1) {
      z -= 1.14L * std::pow(kl, 0.426L) / z;
    } else if (i == 2) {
      z = 1.86L * z - 0.86L * roots[0];
    } else if (i == 3) {
      z = 1.91L * z - 0.91L * roots[1];
    } else {
      z = 2.0L * z - roots[i - 2];
    }
    const bool middle = k % 2 == 1 && i == half - 1;
    const std::array<long double, 2> root = polish_root(k, middle ? 0.0L : z);
    z = middle ? 0.0L : root[0];
    roots[i] = z;
    nodes[k - 1 - i] = static_cast<double>(z);
    nodes[i] = -static_cast<double>(z);
    weights[k - 1 - i] = static_cast<double>(root[1]);
    weights[i] = static_cast<double>(root[1]);
  }
}

const std::array<double, table_length>& gauss_hermite_table() {
  // Built on first use; the initialisation of a local static is thread-safe.
  static const std::array<double, table_length> table = [] {
    std::array<double, table_length> result{};
    for (index_t k = 1; k <= max_gauss_hermite_points; ++k)
      fill_rule(k, result.data() + k * (k - 1));
    return result;
  }();
  return table;
}

}  // namespace

gauss_hermite_rule lookup_gauss_hermite_rule(index_t num_points) {
  if (num_points < 1)
    throw std::invalid_argument("a Gauss-Hermite rule needs at least one point");
  const index_t k = num_points < max_gauss_hermite_points ? num_points : max_gauss_hermite_points;
  const double* rule = gauss_hermite_table().data() + k * (k - 1);
  return {{rule, k}, {rule + k, k}};
}

}  // namespace norla
