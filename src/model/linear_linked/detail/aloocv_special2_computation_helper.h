// Leave-one-out derivatives for fewer samples than features.
#pragma once

#include "model/linear_linked/detail/aloocv_computation_helper.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

// For a loss of degree above 2 and fewer rows than columns: keeps every
// intermediate at n x n or p x n size and reaches H^-1 only through the
// operator's apply, so it works with either operator.
class aloocv_special2_computation_helper final : public aloocv_computation_helper {
 public:
  // features: X, n x p, kept alive by the caller.
  explicit aloocv_special2_computation_helper(n_array_view<const double, 2> features)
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
