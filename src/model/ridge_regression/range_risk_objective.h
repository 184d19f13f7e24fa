// Unbiased estimate of the prediction risk of the penalized fit.
#pragma once

#include "common/dense.h"
#include "model/ridge_regression/ridge_regression_objective.h"
#include "n_array/n_array.h"

namespace norla::model::ridge_regression_detail {

// V(λ) = ||ŷ||² - 2 y'ᵀŷ + 2σ² tr(H), with ŷ = X'w = H y' the penalized fit and
// σ² the residual variance of the least-squares fit. Adding ||y'||² gives
// Mallows' estimate ||y' - ŷ||² + 2σ² tr(H) of the risk in the range of X'.
class range_risk_objective final : public ridge_regression_objective {
 public:
  // Views of the normalized targets (n entries) and design (n x p); neither is
  // kept. Throws std::runtime_error "feature_matrix has linear dependent
  // columns" when n < p or the design's numerical rank is below p, and
  // "feature_matrix and target_vector are mismatched" when the targets do not
  // have n entries. With n = p, σ² and so every criterion value is undefined.
  range_risk_objective(n_array_view<const double, 1> target, n_array_view<const double, 2> design);
  ~range_risk_objective() override;

  bool compute_value(n_array_view<const double, 1> x, double& value) override;
  // Entries k and beyond of the gradient are set to 0.
  bool compute_gradient(n_array_view<const double, 1> x,
                        n_array_view<double, 1> gradient) override;
  // The lower triangle of the whole Hessian is written: the leading k x k
  // block receives the Hessian, the rest 0.
  bool compute_hessian(n_array_view<const double, 1> x,
                       n_array_view<double, 2, symmetric_structure> hessian) override;
  // R A⁻¹ once for both.
  bool compute_gradient_and_hessian(n_array_view<const double, 1> x,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) override;
  bool compute_weights(n_array_view<const double, 1> hyperparameters,
                       n_array_view<double, 1> weights) const override;

  double residual_variance() const { return residual_variance_; }

 private:
  n_array<double, 2> r_;    // upper triangle: R of X' = QR
  n_array<double, 1> xty_;  // X'ᵀy'
  double residual_variance_ = 0.0;
  bool factorized_ = false;  // the QR factorization succeeded
};

// Number of diagonal entries of the triangular matrix r whose magnitude
// exceeds 2⁻⁵² times the largest one (none when the largest is 0 or NaN).
index_t numerical_rank(n_array_view<const double, 2> r);

// σ² = Σ_{i >= rank} (Qᵀy')_i² / (n - rank), the residual variance of the
// least-squares fit; NaN when n = rank or applying Q fails.
double compute_residual_variance(const householder_q_view& q, index_t rank,
                                 n_array_view<const double, 1> target);

}  // namespace norla::model::ridge_regression_detail
