// One monotone warping of the targets with its parameters fixed.
#pragma once

#include "n_array/n_array.h"

namespace norla::model {

// Maps raw targets y to latent values z = f((y - mean) / scale) and back.
// Immutable once built, so one warper may serve several threads.
class target_warper {
 public:
  virtual ~target_warper() = default;

  virtual n_array_view<const double, 1> parameters() const = 0;

  // The latent values of the targets the warper was built from.
  virtual n_array_view<const double, 1> latent_targets() const = 0;

  // latent_i = z(targets_i) for every target; latent needs at least as many
  // entries as targets (else std::runtime_error).
  virtual void compute_latent(n_array_view<const double, 1> targets,
                              n_array_view<double, 1> latent) const = 0;

  // As compute_latent, and derivative_i = dz/dy at targets_i.
  virtual void compute_latent_with_derivative(n_array_view<const double, 1> targets,
                                              n_array_view<double, 1> latent,
                                              n_array_view<double, 1> derivative) const = 0;

  // out_i = the raw target y with z(y) = latent_i, to the relative tolerance
  // in latent space, for every index of out (latent needs at least as many
  // entries, else std::runtime_error). A value that cannot be solved throws a
  // norla::solver_error; out then holds the results before it and unspecified
  // values from it on.
  virtual void invert(n_array_view<const double, 1> latent, n_array_view<double, 1> out,
                      double tolerance) const = 0;
};

}  // namespace norla::model
