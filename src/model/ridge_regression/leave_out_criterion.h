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
  n_array_view<const double, 2> rows_t;  // Gᵀ, p x N: the layout the evaluations read
  n_array_view<const double, 1> target;  // g, N entries
  index_t num_blocks = 0;
  bool paired = false;                         // N = 2 num_blocks, else N = num_blocks
  n_array_view<const double, 1> block_weight;  // c_b; empty means every c_b = 1
};

// The scratch of the evaluations of one leave-out problem, kept for the life
// of its objective so that an evaluation allocates no p x N block, and what
// the last evaluation left in it: the fit of a value call (factor, inverses
// and A⁻¹Gᵀ) serves a following gradient or Hessian call at the same point
// (bitwise the same point), as the optimiser asks for the derivatives where
// it has just taken the value. Results are bitwise those of a cold workspace. One evaluation at
// a time.
class leave_out_workspace {
 public:
  leave_out_workspace(index_t p, index_t num_rows, index_t num_blocks);

  n_array<double, 2> l;               // L, then P = M⁻¹
  n_array<double, 2> inverse_factor;  // L⁻¹
  n_array<double, 1> z;               // D w
  n_array<double, 1> weights;         // w
  n_array<double, 1> inverse_scale;   // the diagonal of D⁻¹
  n_array<double, 2> zt;              // Z = D A⁻¹ Gᵀ, p x N once the derivatives ask for it
  n_array<double, 2> z_chunk;         // columns of Y = L⁻¹D⁻¹Gᵀ per worker while zt is not made
  n_array<double, 1> fitted;          // ĝ
  n_array<double, 1> row_leverage;    // G_rᵀ A⁻¹ G_r
  n_array<double, 1> leverage;        // lev_b

  // Columns of Y and Z made by one product: a number fixed by p, so that a
  // fit into zt and one through z_chunk make the same products.
  index_t chunk_columns() const { return chunk_columns_; }
  // Chunk buffers for `count` workers, and worker w's.
  void reserve_chunk_buffers(index_t count);
  double* chunk_buffer(index_t worker) { return z_chunk.data() + worker * chunk_columns_ * p_; }

  // Makes zt, so that the fits from now on keep all of Z. Until then a fit
  // (value calls only) passes Y through z_chunk and allocates no p x N block.
  void keep_products();
  bool keeps_products() const { return keeps_products_; }

  // True when the fit at exactly this point is in place, with Z in zt when
  // with_products.
  bool holds_fit(n_array_view<const double, 1> point, bool with_products) const;
  void set_fit(n_array_view<const double, 1> point);
  void clear() { fitted_ = false; }

 private:
  index_t p_ = 0;
  index_t num_rows_ = 0;
  index_t chunk_columns_ = 0;
  n_array<double, 1> point_;
  bool fitted_ = false;
  bool fitted_with_products_ = false;
  bool keeps_products_ = false;
};

// Penalties tied in groups, λ_j = μ_{groups[j]}: the derivatives are then
// those in the num_groups values μ (the gradient Sᵀg and the Hessian SᵀHS for
// the 0/1 matrix S of the groups). No groups: one variable per penalty.
struct penalty_groups {
  n_array_view<const index_t, 1> groups;  // one per hyperparameter, in [0, num_groups)
  index_t num_groups = 0;
};

// Each returns false when λ is not defined, the penalized factorization fails
// or some output entry is not finite. The gradient view must hold at least k
// entries, the Hessian order be at least k; entries beyond k are set to 0.
bool leave_out_value(const leave_out_problem& problem, leave_out_workspace& workspace,
                     n_array_view<const double, 1> hyperparameters, double& value);
bool leave_out_gradient(const leave_out_problem& problem, leave_out_workspace& workspace,
                        n_array_view<const double, 1> hyperparameters,
                        n_array_view<double, 1> gradient);
bool leave_out_hessian(const leave_out_problem& problem, leave_out_workspace& workspace,
                       n_array_view<const double, 1> hyperparameters,
                       n_array_view<double, 2, symmetric_structure> hessian);
// Both from one factorization and one product A⁻¹Gᵀ, as the two calls above
// would give them.
bool leave_out_gradient_and_hessian(const leave_out_problem& problem,
                                    leave_out_workspace& workspace,
                                    n_array_view<const double, 1> hyperparameters,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian);

// The same in group penalties at the expanded point λ (k entries): outputs
// hold at least num_groups entries, those beyond are set to 0.
bool leave_out_gradient(const leave_out_problem& problem, leave_out_workspace& workspace,
                        n_array_view<const double, 1> hyperparameters,
                        const penalty_groups& groups, n_array_view<double, 1> gradient);
bool leave_out_hessian(const leave_out_problem& problem, leave_out_workspace& workspace,
                       n_array_view<const double, 1> hyperparameters,
                       const penalty_groups& groups,
                       n_array_view<double, 2, symmetric_structure> hessian);
bool leave_out_gradient_and_hessian(const leave_out_problem& problem,
                                    leave_out_workspace& workspace,
                                    n_array_view<const double, 1> hyperparameters,
                                    const penalty_groups& groups,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian);

}  // namespace norla::model::ridge_regression_detail
