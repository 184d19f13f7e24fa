// A family of target warpings indexed by a parameter vector.
#pragma once

#include <memory>

#include "model/warped_linear_regression/target_warper.h"
#include "n_array/n_array.h"
#include "optimization/boundary_penalty.h"

namespace norla::model {

// Evaluates the warping z = f_θ(u) of normalized targets u, with the Jacobian
// term L(θ) = Σ_i log f_θ'(u_i), and their first and second derivatives in θ.
// θ has num_steps * num_parameters_per_step entries; a parameter vector of
// another length throws std::runtime_error "parameters are incorrect size"
// before anything is read. Output views must have the extents stated below
// (else std::runtime_error). Non-finite inputs propagate into the outputs.
class target_warper_descriptor {
 public:
  virtual ~target_warper_descriptor() = default;

  // z_i = f(u_i) into latent_targets (n); log_derivative_sum = L.
  virtual void compute_warp(n_array_view<const double, 1> parameters,
                            n_array_view<const double, 1> targets, double& log_derivative_sum,
                            n_array_view<double, 1> latent_targets) const = 0;

  // z; latent_gradient (n x P) = ∂z_i/∂θ_j; log_derivative_sum_gradient (P) = ∇L.
  virtual void compute_warp_gradient(n_array_view<const double, 1> parameters,
                                     n_array_view<const double, 1> targets,
                                     n_array_view<double, 1> latent_targets,
                                     n_array_view<double, 2> latent_gradient,
                                     n_array_view<double, 1> log_derivative_sum_gradient) const = 0;

  // z; ∂z/∂θ; latent_hessian (n x num_steps * q(q + 1)/2 with
  // q = num_parameters_per_step, so n x 6K for the tanh family) holds the
  // second derivatives of z_i within each step (across steps they vanish);
  // the lower triangle of log_derivative_sum_hessian (P x P) = ∇²L.
  virtual void compute_warp_hessian(
      n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
      n_array_view<double, 1> latent_targets, n_array_view<double, 2> latent_gradient,
      n_array_view<double, 2> latent_hessian,
      n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const = 0;

  // The outputs of compute_warp_gradient and compute_warp_hessian from one
  // pass over the targets, equal to those of the two calls. By default the
  // two calls.
  virtual void compute_warp_gradient_and_hessian(
      n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
      n_array_view<double, 1> latent_targets, n_array_view<double, 2> latent_gradient,
      n_array_view<double, 1> log_derivative_sum_gradient, n_array_view<double, 2> latent_hessian,
      n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const;

  // Values per target that compute_warp_keeping leaves for a later
  // compute_warp_gradient_and_hessian_from at the same parameters and targets,
  // which then need not compute them again (an optimizer asks for the
  // derivatives at the point whose value it has just accepted). 0, the
  // default, keeps none.
  virtual index_t num_kept_values() const { return 0; }
  // compute_warp, also writing the kept values into kept (n x
  // num_kept_values()). By default compute_warp alone.
  virtual void compute_warp_keeping(n_array_view<const double, 1> parameters,
                                    n_array_view<const double, 1> targets,
                                    double& log_derivative_sum,
                                    n_array_view<double, 1> latent_targets,
                                    n_array_view<double, 2> kept) const;
  // compute_warp_gradient_and_hessian from the values compute_warp_keeping
  // wrote at the same parameters and targets: the same outputs bit for bit.
  // By default compute_warp_gradient_and_hessian, kept unread.
  virtual void compute_warp_gradient_and_hessian_from(
      n_array_view<const double, 2> kept, n_array_view<const double, 1> parameters,
      n_array_view<const double, 1> targets, n_array_view<double, 1> latent_targets,
      n_array_view<double, 2> latent_gradient,
      n_array_view<double, 1> log_derivative_sum_gradient, n_array_view<double, 2> latent_hessian,
      n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const;
  // The warping with parameters fixed, centred on the given normalized
  // targets (at least one, else std::runtime_error "target_vector is empty").
  // Same as the four-argument form with target mean 0 and scale 1.
  virtual std::unique_ptr<target_warper> make_warper(n_array<double, 1> parameters,
                                                     n_array_view<const double, 1> targets) const;

  // As above for targets normalized as (y - target_mean) / target_scale.
  virtual std::unique_ptr<target_warper> make_warper(n_array<double, 1> parameters,
                                                     n_array_view<const double, 1> targets,
                                                     double target_mean,
                                                     double target_scale) const = 0;

  // The penalty that keeps the parameters in range during a fit.
  virtual const boundary_penalty& penalty() const = 0;

  const index_t num_steps;
  const index_t num_parameters_per_step;

 protected:
  target_warper_descriptor(index_t num_steps, index_t num_parameters_per_step)
      : num_steps(num_steps), num_parameters_per_step(num_parameters_per_step) {}
  target_warper_descriptor(const target_warper_descriptor&) = default;
};

}  // namespace norla::model
