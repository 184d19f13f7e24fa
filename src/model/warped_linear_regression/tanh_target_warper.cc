#include "model/warped_linear_regression/tanh_target_warper.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/neumaier_sum.h"
#include "common/scoped_allocator.h"
#include "model/warped_linear_regression/root_bracket.h"
#include "model/warped_linear_regression/root_solver_options.h"
#include "model/warped_linear_regression/solve_halley.h"
#include "model/warped_linear_regression/solver_error.h"

namespace norla::model::tanh_warper_detail {
namespace {

constexpr std::int64_t max_solver_evaluations = 10000;
constexpr double bracket_growth = 1.1;

// Checked before the constructor reads anything: the per-step records take
// exactly three parameters each.
n_array<double, 1>&& checked_parameters(n_array<double, 1>&& parameters, index_t num_steps) {
  if (parameters.size() % 3 != 0 || parameters.size() / 3 != num_steps)
    throw std::runtime_error("parameters are incorrect size");
  return std::move(parameters);
}

// Centring means over no targets would be 0/0, and every latent value NaN.
n_array_view<const double, 1> checked_targets(n_array_view<const double, 1> targets) {
  if (targets.size() == 0) throw std::runtime_error("target_vector is empty");
  return targets;
}

// The end of the bracket on one side of u = 0: steps out from 0 by
// (target − f(0)) / f'(0), growing the step by 10% after each evaluation,
// until f passes target strictly. Since f(u) − f(0) ≥ u for u > 0 (f' ≥ 1),
// the steps reach it unless f stops being finite; then the search ends at the
// first non-finite u instead of running forever, and the solve reports it.
double search_bracket_end(const tanh_warping& warping, double f0, double d0, double target) {
  const bool upward = target > f0;
  double step = (target - f0) / d0;
  // f'(0) overflowed (or is NaN): a first step of target − f(0) is never
  // short, and is non-zero because target ≠ f(0).
  if (!(std::fabs(step) > 0.0)) step = target - f0;
  double u = 0.0;
  for (;;) {
    u += step;
    const double fu = warping.value(u);
    step *= bracket_growth;
    if (upward ? fu > target : fu < target) return u;
    if (!std::isfinite(u)) return u;
  }
}

}  // namespace

tanh_target_warper::tanh_target_warper(const tanh_target_warper_descriptor& descriptor,
                                       n_array<double, 1>&& parameters,
                                       n_array_view<const double, 1> targets,
                                       double target_mean, double target_scale)
    : descriptor_(descriptor),
      target_mean_(target_mean),
      target_scale_(target_scale),
      parameters_(checked_parameters(std::move(parameters), descriptor.num_steps)),
      step_means_(descriptor.num_steps),
      latent_targets_(checked_targets(targets).size()) {
  const index_t num_steps = descriptor_.num_steps;
  const index_t n = targets.size();
  step_coefficients_.reserve(static_cast<std::size_t>(num_steps));
  for (index_t k = 0; k < num_steps; ++k)
    step_coefficients_.push_back(tanh_step::from_parameters(
        parameters_[3 * k], parameters_[3 * k + 1], parameters_[3 * k + 2]));

  scoped_allocator scratch;
  n_array<double, 2> tanh_values(n, num_steps, &scratch);
  for (index_t k = 0; k < num_steps; ++k) {
    const tanh_step& step = step_coefficients_[static_cast<std::size_t>(k)];
    for (index_t i = 0; i < n; ++i)
      tanh_values(i, k) = std::tanh((targets[i] + step.c) * step.b_squared);
    step_means_[k] = neumaier_mean(tanh_values.col(k));
  }
  for (index_t i = 0; i < n; ++i) {
    double z = targets[i];
    for (index_t k = 0; k < num_steps; ++k)
      z += (tanh_values(i, k) - step_means_[k]) *
           step_coefficients_[static_cast<std::size_t>(k)].a_squared;
    latent_targets_[i] = z;
  }
}

tanh_target_warper::~tanh_target_warper() = default;

tanh_warping tanh_target_warper::warping() const {
  return tanh_warping(step_coefficients_, step_means_.view());
}

void tanh_target_warper::compute_latent(n_array_view<const double, 1> targets,
                                        n_array_view<double, 1> latent) const {
  if (latent.size() < targets.size())
    throw std::runtime_error("latent and targets are mismatched");
  const tanh_warping f = warping();
  for (index_t i = 0; i < targets.size(); ++i)
    latent[i] = f.value((targets[i] - target_mean_) / target_scale_);
}

void tanh_target_warper::compute_latent_with_derivative(n_array_view<const double, 1> targets,
                                                        n_array_view<double, 1> latent,
                                                        n_array_view<double, 1> derivative) const {
  if (latent.size() < targets.size() || derivative.size() < targets.size())
    throw std::runtime_error("latent and targets are mismatched");
  const tanh_warping f = warping();
  for (index_t i = 0; i < targets.size(); ++i) {
    const double u = (targets[i] - target_mean_) / target_scale_;
    const tanh_warping_point point = f.evaluate(u);
    latent[i] = point.value;
    // dz/dy = f'(u) · du/dy.
    derivative[i] = point.derivative / target_scale_;
  }
}

void tanh_target_warper::invert(n_array_view<const double, 1> latent,
                                n_array_view<double, 1> out, double tolerance) const {
  if (out.size() == 0) return;
  if (latent.size() < out.size()) throw std::runtime_error("latent and out are mismatched");

  // The range of the values to solve. NaN values are left out (their solve
  // fails on its own); an infinite one has no finite preimage and would send
  // the bracket search out forever.
  bool any_number = false;
  double z_min = 0.0;
  double z_max = 0.0;
  for (index_t i = 0; i < out.size(); ++i) {
    const double z = latent[i];
    if (std::isnan(z)) continue;
    if (std::isinf(z)) throw solver_error();
    if (!any_number || z < z_min) z_min = z;
    if (!any_number || z > z_max) z_max = z;
    any_number = true;
  }

  const tanh_warping f = warping();
  const double f0 = f.value(0.0);
  const double d0 = f.derivative(0.0);
  double upper = 0.0;
  double lower = 0.0;
  if (any_number && z_max > f0) upper = search_bracket_end(f, f0, d0, z_max);
  if (any_number && f0 > z_min) lower = search_bracket_end(f, f0, d0, z_min);

  const root_solver_options options{tolerance, max_solver_evaluations};
  for (index_t i = 0; i < out.size(); ++i) {
    const double z = latent[i];
    const double u = solve_halley(options, z, z, f, root_bracket(lower, upper, -1.0, 1.0));
    out[i] = u * target_scale_ + target_mean_;
  }
}

}  // namespace norla::model::tanh_warper_detail
