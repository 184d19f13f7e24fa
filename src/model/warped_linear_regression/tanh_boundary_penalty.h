// The penalty that keeps tanh step amplitudes and slopes bounded.
#pragma once

#include "n_array/n_array.h"
#include "optimization/boundary_penalty.h"

namespace norla::model::tanh_warper_detail {

// Σ_k g(|a_k|) + g(|b_k|) over the steps (a_k, b_k, c_k) of θ, with g the
// penalty shape of weight 1, zero below 1000, cubic up to 1010 and quadratic
// beyond. The offsets c_k are never penalised; the Hessian is diagonal. A
// parameter vector whose length is not a multiple of 3 throws
// std::runtime_error "parameters are incorrect size"; gradient and Hessian
// must match the parameters in size (else std::runtime_error).
class boundary_penalty : public ::norla::boundary_penalty {
 public:
  boundary_penalty();
  ~boundary_penalty() override;

  void add_value(n_array_view<const double, 1> parameters, double& value) const override;
  void add_gradient(n_array_view<const double, 1> parameters,
                    n_array_view<double, 1> gradient) const override;
  void add_hessian(n_array_view<const double, 1> parameters,
                   n_array_view<double, 2, symmetric_structure> hessian) const override;

  boundary_penalty_function penalty_function;
};

}  // namespace norla::model::tanh_warper_detail
