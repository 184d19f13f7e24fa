// Generalised cross-validation error of the penalized fit.
#pragma once

#include <memory>

#include "model/ridge_regression/leave_out_criterion.h"
#include "model/ridge_regression/ridge_regression_objective.h"
#include "n_array/n_array.h"

namespace norla::model::ridge_regression_detail {

// Makes the singular vectors of R = U S Vᵀ (all p x p) independent of the
// kit's arbitrary sign choice: pair i is negated in column i of U and row i
// of Vᵀ together (so R = U S Vᵀ still holds) unless the entry of largest
// magnitude of row i of Vᵀ, the first such on ties, is non-negative. With
// several penalties the rotated criterion depends on these signs, and the kit
// may flip them under rounding-level changes of R.
void fix_singular_vector_signs(n_array_view<double, 2> u, n_array_view<double, 2> vt);

// The leave-one-out error of a rotated copy of the ridge problem. The rotation
// W = F·diag(Uᵀ, I)·Qᵀ, with X' = QR, R = USVᵀ and F the unitary discrete
// Fourier transform of length n, keeps the penalized fit and its residual sum
// of squares but spreads every sample over all frequency bins. The m = n/2 + 1
// bins of the real transform are left out whole (real and imaginary part
// together) and weighted by the number of bins of the full spectrum they
// stand for:
//   V(λ) = Σ_b c_b (|g_b - ĝ_b| / (1 - lev_b))²,  c_b ∈ {1, 2}.
// With one penalty shared by every column all leverages equal tr(H)/n, and
// V = n² RSS / (n - tr H)², the classical criterion scaled by n.
class gcv_objective final : public ridge_regression_objective {
 public:
  // Views of the normalized targets (n entries) and design (n x p); neither is
  // kept. Throws std::runtime_error when n < p ("number of features must be
  // less than the number of data points") or the targets do not have n
  // entries ("feature_matrix and target_vector are mismatched").
  gcv_objective(n_array_view<const double, 1> target, n_array_view<const double, 2> design);
  // The same taking over the design, whose storage the QR factorization then
  // works in.
  gcv_objective(n_array_view<const double, 1> target, n_array<double, 2> design);
  ~gcv_objective() override;

  bool compute_value(n_array_view<const double, 1> x, double& value) override;
  // Entries k and beyond of the gradient are set to 0.
  bool compute_gradient(n_array_view<const double, 1> x,
                        n_array_view<double, 1> gradient) override;
  // The lower triangle of the whole Hessian is written: the leading k x k
  // block receives the Hessian, the rest 0.
  bool compute_hessian(n_array_view<const double, 1> x,
                       n_array_view<double, 2, symmetric_structure> hessian) override;
  // Shares the factorization and A⁻¹Gᵀ between the two.
  bool compute_gradient_and_hessian(n_array_view<const double, 1> x,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) override;
  bool compute_weights(n_array_view<const double, 1> hyperparameters,
                       n_array_view<double, 1> weights) const override;
  // In the spectral basis of the leave-out rows (shared_penalty_objective.h).
  std::unique_ptr<second_order_objective> shared_penalty_form(
      index_t num_penalized) const override;
  // The workspace keeps A⁻¹Gᵀ from the first value on.
  void expect_derivatives() override;
  // The leave-out derivatives with the tables contracted to the groups.
  std::unique_ptr<second_order_objective> grouped_form(
      n_array_view<const index_t, 1> groups) override;

 private:
  // The rotated rows, left out a bin (two rows) at a time.
  leave_out_problem problem() const;

  index_t num_samples_ = 0;  // n
  index_t num_bins_ = 0;     // m = n/2 + 1
  n_array<double, 2> r_;     // upper triangle: R of X' = QR
  n_array<double, 1> xty_;   // X'ᵀy'
  // The workspace of the evaluations, made at the first one. It keeps the
  // last point's fit, so the object is no longer free of state between
  // calls: the optimiser's derivative call after a value call at the same
  // point then skips the product with N right-hand sides (results are
  // bitwise those of a fresh object). One evaluation at a time.
  leave_out_workspace& workspace();

  // Transposed (p x 2m), the layout the evaluations read: columns 0 to m - 1
  // the real parts of the bins of W X', columns m to 2m - 1 minus their
  // imaginary parts. Likewise for W y' (2m entries).
  n_array<double, 2> rotated_design_t_;
  n_array<double, 1> rotated_target_;
  n_array<double, 1> bin_weight_;  // c_b
  n_array<double, 2> left_singular_vectors_;  // U of R = U S Vᵀ (p x p)
  bool factorized_ = false;        // the QR and singular value decompositions succeeded
  std::unique_ptr<leave_out_workspace> workspace_;
};

}  // namespace norla::model::ridge_regression_detail
