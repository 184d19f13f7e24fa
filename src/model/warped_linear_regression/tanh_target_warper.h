// A tanh-step warping with fixed parameters.
#pragma once

#include <vector>

#include "model/warped_linear_regression/tanh_target_warper_descriptor.h"
#include "model/warped_linear_regression/tanh_warping.h"
#include "model/warped_linear_regression/target_warper.h"
#include "n_array/n_array.h"

namespace norla::model::tanh_warper_detail {

// z(y) = f((y − target_mean) / target_scale) with f the tanh warping of the
// descriptor at θ, centred on the training targets it was built from.
class tanh_target_warper final : public target_warper {
 public:
  // targets are the training targets, already normalized. Throws
  // std::runtime_error "parameters are incorrect size" unless θ has
  // 3 · num_steps entries and "target_vector is empty" for no targets.
  tanh_target_warper(const tanh_target_warper_descriptor& descriptor,
                     n_array<double, 1>&& parameters, n_array_view<const double, 1> targets,
                     double target_mean, double target_scale);
  ~tanh_target_warper() override;

  n_array_view<const double, 1> parameters() const override { return parameters_.view(); }
  n_array_view<const double, 1> latent_targets() const override {
    return latent_targets_.view();
  }

  void compute_latent(n_array_view<const double, 1> targets,
                      n_array_view<double, 1> latent) const override;
  void compute_latent_with_derivative(n_array_view<const double, 1> targets,
                                      n_array_view<double, 1> latent,
                                      n_array_view<double, 1> derivative) const override;

  // Solves each value by solve_halley in one bracket around all of them,
  // found by stepping out from u = 0 in growing steps. Infinite latent values
  // have no finite target and throw solver_error before anything is written.
  void invert(n_array_view<const double, 1> latent, n_array_view<double, 1> out,
              double tolerance) const override;

 private:
  tanh_warping warping() const;

  tanh_target_warper_descriptor descriptor_;
  double target_mean_;
  double target_scale_;
  n_array<double, 1> parameters_;
  n_array<double, 1> step_means_;
  std::vector<tanh_step> step_coefficients_;
  n_array<double, 1> latent_targets_;
};

}  // namespace norla::model::tanh_warper_detail
