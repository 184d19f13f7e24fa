// The tanh-step family of target warpings.
#pragma once

#include <memory>

#include "model/warped_linear_regression/tanh_boundary_penalty.h"
#include "model/warped_linear_regression/target_warper_descriptor.h"
#include "n_array/n_array.h"

namespace norla::model {

namespace tanh_warper_detail {

// θ = (a_1, b_1, c_1, …, a_K, b_K, c_K) and, for a normalized target u,
//   t_k(u) = tanh(b_k² (u + c_k))
//   f(u)   = u + Σ_k a_k² (t_k(u) − m_k)
//   f'(u)  = 1 + Σ_k a_k² b_k² (1 − t_k(u)²)  ≥ 1,
// with m_k the mean of t_k over the targets, so f is increasing for every θ
// and the steps leave the mean of the latent targets unchanged. Because m_k
// depends on θ, its derivatives are part of the derivatives of z.
class tanh_target_warper_descriptor final : public target_warper_descriptor {
 public:
  explicit tanh_target_warper_descriptor(index_t num_steps);
  tanh_target_warper_descriptor(const tanh_target_warper_descriptor&) = default;
  ~tanh_target_warper_descriptor() override;

  void compute_warp(n_array_view<const double, 1> parameters,
                    n_array_view<const double, 1> targets, double& log_derivative_sum,
                    n_array_view<double, 1> latent_targets) const override;

  void compute_warp_gradient(n_array_view<const double, 1> parameters,
                             n_array_view<const double, 1> targets,
                             n_array_view<double, 1> latent_targets,
                             n_array_view<double, 2> latent_gradient,
                             n_array_view<double, 1> log_derivative_sum_gradient) const override;

  // latent_hessian is n x 6K: column 6k + q holds ∂²z/∂θ∂θ' of step k for the
  // pairs q = (a,a), (a,b), (a,c), (b,b), (b,c), (c,c).
  void compute_warp_hessian(
      n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
      n_array_view<double, 1> latent_targets, n_array_view<double, 2> latent_gradient,
      n_array_view<double, 2> latent_hessian,
      n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const override;

  void compute_warp_gradient_and_hessian(
      n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
      n_array_view<double, 1> latent_targets, n_array_view<double, 2> latent_gradient,
      n_array_view<double, 1> log_derivative_sum_gradient, n_array_view<double, 2> latent_hessian,
      n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const override;

  // Keeps t_ik = tanh(b_k² (u_i + c_k)), n x K.
  index_t num_kept_values() const override { return num_steps; }
  void compute_warp_keeping(n_array_view<const double, 1> parameters,
                            n_array_view<const double, 1> targets, double& log_derivative_sum,
                            n_array_view<double, 1> latent_targets,
                            n_array_view<double, 2> kept) const override;
  void compute_warp_gradient_and_hessian_from(
      n_array_view<const double, 2> kept, n_array_view<const double, 1> parameters,
      n_array_view<const double, 1> targets, n_array_view<double, 1> latent_targets,
      n_array_view<double, 2> latent_gradient,
      n_array_view<double, 1> log_derivative_sum_gradient, n_array_view<double, 2> latent_hessian,
      n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const override;

  using target_warper_descriptor::make_warper;
  std::unique_ptr<target_warper> make_warper(n_array<double, 1> parameters,
                                             n_array_view<const double, 1> targets,
                                             double target_mean,
                                             double target_scale) const override;

  const ::norla::boundary_penalty& penalty() const override { return step_penalty; }

  boundary_penalty step_penalty;

 private:
  // compute_warp into tanh_values (n x K).
  void warp(n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
            double& log_derivative_sum, n_array_view<double, 1> latent_targets,
            n_array_view<double, 2> tanh_values) const;
  // compute_warp_hessian, and ∇L into log_derivative_sum_gradient when it is
  // given; the tanh values come from kept unless it is empty.
  void differentiate_twice(
      n_array_view<const double, 2> kept, n_array_view<const double, 1> parameters,
      n_array_view<const double, 1> targets,
      n_array_view<double, 1> latent_targets, n_array_view<double, 2> latent_gradient,
      n_array_view<double, 1>* log_derivative_sum_gradient,
      n_array_view<double, 2> latent_hessian,
      n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const;
};

}  // namespace tanh_warper_detail

// A tanh warper descriptor of num_steps steps (3 parameters each).
std::unique_ptr<target_warper_descriptor> make_tanh_target_warper_descriptor(index_t num_steps);

}  // namespace norla::model
