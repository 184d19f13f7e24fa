// Exact leave-one-out cross-validation error of the penalized fit.
#pragma once

#include <memory>

#include "model/ridge_regression/leave_out_criterion.h"
#include "model/ridge_regression/ridge_regression_objective.h"
#include "n_array/n_array.h"

namespace norla::model::ridge_regression_detail {

// V(λ) = Σ_i ((y'_i - ŷ_i) / (1 - h_i))², the sum of the squared leave-one-out
// residuals, with ŷ = X'w the penalized fit and h_i = x_iᵀ(X'ᵀX' + Λ²)⁻¹x_i the
// leverage of sample i. For a linear smoother the residual of the fit without
// sample i equals the full fit's residual divided by 1 - h_i.
class loocv_objective final : public ridge_regression_objective {
 public:
  // Takes over the normalized design (n x p) and targets (n entries).
  // Throws std::runtime_error when n < p ("number of features must be less
  // than the number of data points") or the targets do not have n entries
  // ("feature_matrix and target_vector are mismatched").
  loocv_objective(n_array<double, 2> design, n_array<double, 1> target);
  ~loocv_objective() override;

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
  // The design's rows, left out one at a time.
  leave_out_problem problem() const;

  // The workspace of the evaluations, made at the first one. It keeps the
  // last point's fit, so the object is no longer free of state between
  // calls: the optimiser's derivative call after a value call at the same
  // point then skips the product with N right-hand sides (results are
  // bitwise those of a fresh object). One evaluation at a time.
  leave_out_workspace& workspace();

  n_array<double, 2> design_t_;  // X'ᵀ, p x n: the layout the evaluations read
  n_array<double, 1> target_;
  n_array<double, 2> r_;     // upper triangle: R of X' = QR
  n_array<double, 1> xty_;   // X'ᵀy'
  bool factorized_ = false;  // the QR factorization succeeded
  std::unique_ptr<leave_out_workspace> workspace_;
};

}  // namespace norla::model::ridge_regression_detail
