// Leave-one-out derivatives with dense Hessian derivatives.
#pragma once

#include "model/linear_linked/detail/aloocv_computation_helper.h"
#include "model/linear_linked/detail/weighted_gram_builder.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

// For a loss of degree above 2 and at least as many rows as columns: forms the
// p x p derivatives of the Hessian and solves with the Cholesky factor of the
// general operator, which it requires.
class aloocv_general_computation_helper final : public aloocv_computation_helper {
 public:
  // features: X, n x p, kept alive by the caller.
  explicit aloocv_general_computation_helper(n_array_view<const double, 2> features)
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

  // With C = V diag(q) V^T, sum_i q_i v_i^T K_ab v_i = <K_ab, C> and the
  // products 2 sum_i q_i (K_a v_i)^T (K_b v_i) = 2 <K_a C, K_b>: one more Gram
  // matrix in all, in place of an n x p product for every pair.
  bool compute_weighted_leverage_derivatives(
      const leverage_derivative_inputs& inputs, n_array_view<const double, 1> sample_weights,
      n_array_view<double, 2> leverage_derivative1,
      n_array_view<double, 1> weighted_leverage_derivative2) override;

 private:
  void finish_first_derivative(const leverage_derivative_inputs& inputs,
                               n_array_view<const double, 2> factor, index_t a, double* k_a);
  void finish_second_derivative(const leverage_derivative_inputs& inputs,
                                n_array_view<const double, 2> factor, index_t a, index_t b,
                                double* k_ab);
  void form_first_derivatives(n_array_view<const double, 2> first,
                              n_array_view<const double, 2> solved_design,
                              n_array_view<double, 2> leverage_derivative1);

  n_array_view<const double, 2> features_;
  // Work arrays of n x p and larger, kept between evaluations.
  weighted_gram_builder gram_;
  n_array<double, 2> blocks_;        // n x p m: W K_a, or per thread rows of W T_a
  n_array<double, 2> product_;       // n x p: W K_ab
  n_array<double, 2> gram_weights_;  // n x (Gram matrices formed together)
  n_array<double, 2> triangles_;     // p x p m: T_a side by side
  n_array<double, 1> diagonal_;      // p
};

}  // namespace norla::model::linear_linked_detail
