// The ridge penalty r(w; h) = sum_i (h_i w_i)^2, with h_i the hyperparameter
// of variable i's group or its fixed value (no factor 1/2).
#pragma once

#include "model/linear_linked/regularizer.h"
#include "model/variable_mapping.h"

namespace norla::model {

// A separable ridge penalty. It keeps the base class's zero third and fourth derivatives and zero
// third mixed derivative, which matches a penalty quadratic in w.
class ridge_regularizer final : public regularizer {
 public:
  // Takes ownership of the mapping; its groups fix how many hyperparameters the penalty has and
  // which variables each one scales.
  explicit ridge_regularizer(variable_mapping&& mapping);

  index_t num_hyperparameters() const override;
  // The penalty is quadratic in each weight, so its degree is 2 and not the base class's
  // non-polynomial marker.
  index_t degree() const override { return 2; }
  // Enables the Woodbury inner solver and inverse-Hessian path, which the base class turns off.
  bool supports_woodbury_solve() const override { return true; }
  // 1.0 everywhere.
  void initial_hyperparameters(n_array_view<double, 1> out) const override;

  bool value(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
             double& result) const override;
  regularizer_status derivative1(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override;
  regularizer_status derivative2(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override;

  regularizer_status derivative1_hyper1(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override;
  regularizer_status derivative1_hyper2(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override;
  regularizer_status derivative2_hyper1(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override;
  regularizer_status derivative2_hyper2(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override;

 private:
  // Turns the hyperparameters into per-variable multipliers through expand, and defines which
  // columns each hyperparameter row of the mixed derivatives covers.
  variable_mapping mapping_;
};

}  // namespace norla::model
