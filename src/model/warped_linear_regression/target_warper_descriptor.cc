/*
 * Supplies the default bodies of target_warper_descriptor's non-pure methods, each of which only
 * forwards to the pure virtual methods that a concrete warping family overrides. The two-argument
 * make_warper uses the four-argument form on an identity normalization. The combined derivative
 * call runs the gradient pass and then the Hessian pass. The keeping pair ignores the kept matrix
 * and recomputes everything, which matches num_kept_values() being 0.
 */
#include "model/warped_linear_regression/target_warper_descriptor.h"

#include <utility>

namespace norla::model {

std::unique_ptr<target_warper> target_warper_descriptor::make_warper(
    n_array<double, 1> parameters, n_array_view<const double, 1> targets) const {
  // Mean 0 and scale 1 make (y - mean) / scale the identity, so the targets are taken as already
  // normalized.
  return make_warper(std::move(parameters), targets, 0.0, 1.0);
}

void target_warper_descriptor::compute_warp_gradient_and_hessian(
    n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
    n_array_view<double, 1> latent_targets, n_array_view<double, 2> latent_gradient,
    n_array_view<double, 1> log_derivative_sum_gradient, n_array_view<double, 2> latent_hessian,
    n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const {
  compute_warp_gradient(parameters, targets, latent_targets, latent_gradient,
                        log_derivative_sum_gradient);
  // This second call writes latent_targets and latent_gradient again. Only
  // log_derivative_sum_gradient is left solely from the first call, so the two calls may run in
  // either order.
  compute_warp_hessian(parameters, targets, latent_targets, latent_gradient, latent_hessian,
                       log_derivative_sum_hessian);
}

void target_warper_descriptor::compute_warp_keeping(n_array_view<const double, 1> parameters,
                                                    n_array_view<const double, 1> targets,
                                                    double& log_derivative_sum,
                                                    n_array_view<double, 1> latent_targets,
                                                    n_array_view<double, 2> /*kept*/) const {
  // kept is never written, so a view with zero columns, as num_kept_values() requests by default,
  // is enough.
  compute_warp(parameters, targets, log_derivative_sum, latent_targets);
}

void target_warper_descriptor::compute_warp_gradient_and_hessian_from(
    n_array_view<const double, 2> /*kept*/, n_array_view<const double, 1> parameters,
    n_array_view<const double, 1> targets, n_array_view<double, 1> latent_targets,
    n_array_view<double, 2> latent_gradient, n_array_view<double, 1> log_derivative_sum_gradient,
    n_array_view<double, 2> latent_hessian,
    n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const {
  // kept is unread, so the outputs are those of a fresh computation and equal the non-keeping path
  // trivially.
  compute_warp_gradient_and_hessian(parameters, targets, latent_targets, latent_gradient,
                                    log_derivative_sum_gradient, latent_hessian,
                                    log_derivative_sum_hessian);
}

}  // namespace norla::model
