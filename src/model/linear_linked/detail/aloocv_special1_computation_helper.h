// Leave-one-out derivatives for a loss of constant curvature.
#pragma once

#include "model/linear_linked/detail/aloocv_computation_helper.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

// For a loss of degree at most 2: l'' is constant, so the derivatives of the
// Hessian are diagonal and no p x p matrix is formed. Solves with the Cholesky
// factor of the general operator, which it requires.
class aloocv_special1_computation_helper final : public aloocv_computation_helper {
 public:
  // features: X, n x p, kept alive by the caller.
  explicit aloocv_special1_computation_helper(n_array_view<const double, 2> features)
      : features_(features) {}

  bool compute_weight_second_derivatives(inverse_subobjective_hessian_operator& hessian_operator,
                                         n_array_view<const double, 1> loss_derivative3,
                                         const regularizer_derivatives& derivatives,
                                         n_array_view<const double, 2> weight_derivative1,
                                         n_array_view<const double, 2> prediction_derivative1,
                                         n_array_view<double, 2> weight_derivative2) override;

  bool compute_leverage_derivatives(const leverage_derivative_inputs& inputs,
                                    n_array_view<double, 2> leverage_derivative1,
                                    n_array_view<double, 2> leverage_derivative2) override;

 private:
  n_array_view<const double, 2> features_;
};

}  // namespace norla::model::linear_linked_detail
