// Leave-out cross-validation of a penalized linear smoother, with its exact
// first and second derivatives in the penalties. Shared by the leave-one-out
// criterion (blocks of one sample) and generalised cross-validation (blocks
// of the real and imaginary row of one frequency bin).
#pragma once

#include "n_array/n_array.h"

namespace norla::model::ridge_regression_detail {

// The smoother ĝ = G A⁻¹ X'ᵀy' over rows G (N x p) with A = X'ᵀX' + Λ² =
// RᵀR + Λ². Block b holds row b and, when paired, row b + num_blocks; it has
// the leverage lev_b = Σ_{r in b} G_rᵀA⁻¹G_r and the criterion is
//   V(λ) = Σ_b c_b Σ_{r in b} ((g_r - ĝ_r) / (1 - lev_b))².
struct leave_out_problem {
  n_array_view<const double, 2> r;       // p x p, upper triangle R
  n_array_view<const double, 1> xty;     // X'ᵀy', p entries
  n_array_view<const double, 2> rows;    // G, N x p
  n_array_view<const double, 1> target;  // g, N entries
  index_t num_blocks = 0;
  bool paired = false;                         // N = 2 num_blocks, else N = num_blocks
  n_array_view<const double, 1> block_weight;  // c_b; empty means every c_b = 1
};

// Each returns false when λ is not defined, the penalized factorization fails
// or some output entry is not finite. The gradient view must hold at least k
// entries, the Hessian order be at least k; entries beyond k are set to 0.
bool leave_out_value(const leave_out_problem& problem,
                     n_array_view<const double, 1> hyperparameters, double& value);
bool leave_out_gradient(const leave_out_problem& problem,
                        n_array_view<const double, 1> hyperparameters,
                        n_array_view<double, 1> gradient);
bool leave_out_hessian(const leave_out_problem& problem,
                       n_array_view<const double, 1> hyperparameters,
                       n_array_view<double, 2, symmetric_structure> hessian);
// Both from one factorization and one pair of solves, as the two calls above
// would give them.
bool leave_out_gradient_and_hessian(const leave_out_problem& problem,
                                    n_array_view<const double, 1> hyperparameters,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian);

}  // namespace norla::model::ridge_regression_detail
