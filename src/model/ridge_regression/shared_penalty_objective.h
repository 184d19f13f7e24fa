// A leave-out criterion as a function of one penalty shared by every
// penalized column, evaluated in a spectral basis of the design.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "model/ridge_regression/leave_out_criterion.h"
#include "n_array/n_array.h"
#include "optimization/second_order_objective.h"

namespace norla::model::ridge_regression_detail {

// Writes the rows Ĝ = G R⁻¹C (N x c) of a leave-out problem for a p x c
// matrix C of orthonormal columns; false when they cannot be formed
// accurately.
using basis_rows =
    std::function<bool(n_array_view<const double, 2> c, n_array_view<double, 2> out)>;

// With λ_j = λ for every penalized column j < k the hat matrix of the rows G
// splits into a fixed and a spectral part. Let R = [R₁ R₂] (penalized and
// unpenalized columns), B₂ an orthonormal basis of the range of R₂ and
// (I - B₂B₂ᵀ)R₁ = U S Vᵀ. With N = R⁻¹[U B₂] and Ĝ = G N:
//   lev_r(λ) = Σ_j Ĝ_rj² φ_j(λ),  ĝ_r(λ) = Σ_j Ĝ_rj φ_j(λ) t_j,  t = Nᵀ X'ᵀy',
// where φ_j = s_j² / (s_j² + λ²) for the penalized directions and 1 for the
// unpenalized ones. The criterion, its first and second derivative in λ then
// cost O(N k) each, where the general path multiplies N right-hand sides
// by a p x p inverse.
// The values equal those of the general criterion at λ_j = λ (to rounding),
// and the derivatives the sums of its gradient and Hessian entries.
//
// One variable: the shared λ. An evaluation allocates nothing; the object
// keeps the last point's results (bitwise those of a fresh evaluation) and
// serves one evaluation at a time.
class shared_penalty_objective final : public second_order_objective {
 public:
  bool compute_value(n_array_view<const double, 1> x, double& value) override;
  bool compute_gradient(n_array_view<const double, 1> x,
                        n_array_view<double, 1> gradient) override;
  bool compute_hessian(n_array_view<const double, 1> x,
                       n_array_view<double, 2, symmetric_structure> hessian) override;
  bool compute_gradient_and_hessian(n_array_view<const double, 1> x,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) override;
  bool compute_value_gradient_and_hessian(
      n_array_view<const double, 1> x, double& value, n_array_view<double, 1> gradient,
      n_array_view<double, 2, symmetric_structure> hessian) override;

 private:
  friend std::unique_ptr<shared_penalty_objective> make_shared_penalty_objective(
      const leave_out_problem& problem, index_t num_penalized, const basis_rows& rows_of);
  shared_penalty_objective() = default;

  // Value, first and second derivative at λ.
  bool evaluate(n_array_view<const double, 1> x, double derivatives[3]);
  void smooth();

  index_t num_blocks_ = 0;
  bool paired_ = false;
  n_array<double, 1> block_weight_;     // c_b, empty for all 1
  n_array<double, 1> target_;           // g (N)
  n_array<double, 1> squared_values_;   // s_j² (k)
  n_array<double, 1> coordinates_;      // t_j of the penalized directions (k)
  n_array<double, 2> basis_;            // Ĝ of the penalized directions (N x k)
  n_array<double, 1> fixed_fitted_;     // the unpenalized directions' part of ĝ (N)
  n_array<double, 1> fixed_leverage_;   // the unpenalized directions' part of lev (N)
  n_array<double, 2> filter_;           // k x 3: φ, φ', φ''
  n_array<double, 2> weighted_filter_;  // k x 3: t φ, t φ', t φ''
  n_array<double, 2> fitted_;           // N x 3: ĝ, ĝ', ĝ''
  n_array<double, 2> leverage_;         // N x 3: per row lev, lev', lev''
  // The last evaluation, at the λ of bits cached_point_.
  bool cached_ = false;
  std::uint64_t cached_point_ = 0;
  double cached_derivatives_[3] = {0.0, 0.0, 0.0};
};

// Ĝ = G (R⁻¹C) by a triangular solve and a product with the stored rows;
// false when R is too badly conditioned for that to be accurate.
bool basis_rows_by_solve(const leave_out_problem& problem, n_array_view<const double, 2> c,
                         n_array_view<double, 2> out);

// The shared-penalty form of the leave-out problem with hyperparameters on
// its first num_penalized columns (at least 1), with its basis rows from
// rows_of, or null when they cannot be formed (the general path then serves).
std::unique_ptr<shared_penalty_objective> make_shared_penalty_objective(
    const leave_out_problem& problem, index_t num_penalized, const basis_rows& rows_of);

}  // namespace norla::model::ridge_regression_detail
