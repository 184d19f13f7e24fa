// The warped criterion evaluated the plain way, as a second path to compare
// the objective's own arithmetic against: Qᵀ is applied to z, to ∂z/∂θ and
// to the within-step ∂²z by Householder reflections, the sums run over the
// rotated residual rows p .. n − 1 in ordinary loops, and ∇²L is added up
// target by target from one-target evaluations of the descriptor.
#pragma once

#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/blas.h"
#include "common/lapack.h"
#include "model/warped_linear_regression/target_warper_descriptor.h"
#include "n_array/n_array.h"
#include "optimization/second_order_objective.h"

namespace norla::model::warped_test {

class rotation_reference_objective final : public second_order_objective {
 public:
  // normalized_features: X' (n x p, full column rank); normalized_targets: u.
  rotation_reference_objective(std::shared_ptr<const target_warper_descriptor> descriptor,
                               n_array_view<const double, 2> normalized_features,
                               n_array_view<const double, 1> normalized_targets)
      : descriptor_(std::move(descriptor)),
        factor_(normalized_features),
        tau_(normalized_features.cols()),
        targets_(normalized_targets) {
    if (lapack::geqrf(n(), p(), factor_.data(), n(), tau_.data()) != 0)
      throw std::runtime_error("reference QR failed");
  }

  // Sizes against which the value, gradient and Hessian entries round. Each
  // is a sum of terms that can be far larger than the sum: near a minimum
  // (n/SS) G′ᵀz′ and ∇L nearly cancel, so two evaluation orders agree only to
  // a few units in the last place of the terms. A term's size is that of the
  // rounding it carries: a residual product a′ᵀb′ counts as ‖a‖‖b‖ (the
  // projection onto the residual rows is exact only to that), and each factor
  // 1/SS brings the relative rounding of SS = ‖z′‖², ρ = ‖z‖/‖z′‖; sums over
  // targets count with the sum of their magnitudes.
  double value_size(n_array_view<const double, 1> x) {
    std::vector<double> z(n());
    double log_sum = 0.0;
    descriptor_->compute_warp(x, targets_, log_sum, {z.data(), n()});
    const double norm_z = norm(z.data());
    rotate(z.data(), 1);
    const double ss = residual_sum_of_squares(z);
    const double rho = norm_z / std::sqrt(ss);
    // f′ ≥ 1, so every log f′(u_i) ≥ 0 and L is the sum of their magnitudes.
    return 0.5 * static_cast<double>(n()) * (std::fabs(std::log(ss)) + rho) +
           std::fabs(log_sum) + penalty_value_size(x);
  }

  std::vector<double> gradient_sizes(n_array_view<const double, 1> x) {
    const index_t count = x.size();
    std::vector<double> z(n()), g(n() * count), log_gradient(count);
    descriptor_->compute_warp_gradient(x, targets_, {z.data(), n()}, {g.data(), n(), count},
                                       {log_gradient.data(), count});
    const double norm_z = norm(z.data());
    rotate(z.data(), 1);
    const double alpha = static_cast<double>(n()) / residual_sum_of_squares(z);
    const std::vector<double> log_sizes = log_derivative_gradient_sizes(x);
    const std::vector<double> penalty_sizes = penalty_gradient_sizes(x);
    std::vector<double> sizes(count);
    // (n/SS) G′ᵀz′: the product rounds at ‖G_j‖‖z‖ and 1/SS at |G′ᵀz′| ρ,
    // which is at most ‖G_j‖‖z‖ again.
    for (index_t j = 0; j < count; ++j)
      sizes[j] = 2.0 * alpha * norm(g.data() + j * n()) * norm_z + log_sizes[j] + penalty_sizes[j];
    return sizes;
  }

  // Lower triangle, column-major.
  std::vector<double> hessian_sizes(n_array_view<const double, 1> x) {
    const index_t count = x.size();
    const index_t per_step = descriptor_->num_parameters_per_step;
    const index_t pairs = per_step * (per_step + 1) / 2;
    const index_t within = within_count();
    std::vector<double> z(n()), g(n() * count), w(n() * within), unused(count * count);
    descriptor_->compute_warp_hessian(x, targets_, {z.data(), n()}, {g.data(), n(), count},
                                      {w.data(), n(), within}, {unused.data(), count, count});
    const double norm_z = norm(z.data());
    rotate(z.data(), 1);
    const double ss = residual_sum_of_squares(z);
    const double alpha = static_cast<double>(n()) / ss;
    const double rho = norm_z / std::sqrt(ss);
    std::vector<double> sizes = log_derivative_hessian_sizes(x);
    const std::vector<double> penalty_sizes = penalty_hessian_sizes(x);
    // (2n/SS²) v_l v_j with v = G′ᵀz′ rounds at 8 α ρ ‖G_l‖‖G_j‖ (each v at
    // ‖G‖‖z‖, SS² at 2ρ relative), (n/SS) G′ᵀG′ at 2 α ρ ‖G_l‖‖G_j‖.
    for (index_t j = 0; j < count; ++j)
      for (index_t l = j; l < count; ++l)
        sizes[l + j * count] += 10.0 * alpha * rho * norm(g.data() + l * n()) *
                                    norm(g.data() + j * n()) +
                                penalty_sizes[l + j * count];
    // (n/SS) Wᵀz′ within each step: 2 α ‖W_q‖‖z‖.
    for (index_t k = 0; k < descriptor_->num_steps; ++k) {
      index_t q = 0;
      for (index_t j = 0; j < per_step; ++j)
        for (index_t l = j; l < per_step; ++l, ++q)
          sizes[(k * per_step + l) + (k * per_step + j) * count] +=
              2.0 * alpha * norm(w.data() + (k * pairs + q) * n()) * norm_z;
    }
    return sizes;
  }

  // Hands the re-draw hooks to another objective of the same criterion.
  void take_hooks_from(second_order_objective* hooks) { hooks_ = hooks; }

  bool rebase_with_derivatives(n_array_view<double, 1> x, double& value,
                               n_array_view<double, 1> gradient,
                               n_array_view<double, 2, symmetric_structure> hessian) override {
    return hooks_ != nullptr && hooks_->rebase_with_derivatives(x, value, gradient, hessian);
  }
  bool accept_convergence(n_array_view<const double, 1> x, n_array_view<const double, 1> gradient,
                          double value,
                          n_array_view<const double, 2, symmetric_structure> hessian) override {
    return hooks_ == nullptr || hooks_->accept_convergence(x, gradient, value, hessian);
  }

  bool compute_value(n_array_view<const double, 1> x, double& value) override {
    std::vector<double> z(n());
    double log_sum = 0.0;
    descriptor_->compute_warp(x, targets_, log_sum, {z.data(), n()});
    rotate(z.data(), 1);
    value = 0.5 * (static_cast<double>(n()) * std::log(residual_sum_of_squares(z))) - log_sum;
    if (!std::isfinite(value)) return false;
    descriptor_->penalty().add_value(x, value);
    return std::isfinite(value);
  }

  bool compute_gradient(n_array_view<const double, 1> x,
                        n_array_view<double, 1> gradient) override {
    const index_t count = x.size();
    std::vector<double> z(n()), g(n() * count), log_gradient(count);
    descriptor_->compute_warp_gradient(x, targets_, {z.data(), n()}, {g.data(), n(), count},
                                       {log_gradient.data(), count});
    rotate(z.data(), 1);
    rotate(g.data(), count);
    const double scale = static_cast<double>(n()) / residual_sum_of_squares(z);
    for (index_t j = 0; j < count; ++j)
      gradient[j] = scale * residual_dot(g.data() + j * n(), z.data()) - log_gradient[j];
    descriptor_->penalty().add_gradient(x, gradient);
    return true;
  }

  bool compute_hessian(n_array_view<const double, 1> x,
                       n_array_view<double, 2, symmetric_structure> hessian) override {
    const index_t count = x.size();
    const index_t per_step = descriptor_->num_parameters_per_step;
    const index_t pairs = per_step * (per_step + 1) / 2;
    const index_t within = within_count();
    std::vector<double> z(n()), g(n() * count), w(n() * within), unused(count * count);
    descriptor_->compute_warp_hessian(x, targets_, {z.data(), n()}, {g.data(), n(), count},
                                      {w.data(), n(), within}, {unused.data(), count, count});
    rotate(z.data(), 1);
    rotate(g.data(), count);
    rotate(w.data(), within);
    const double ss = residual_sum_of_squares(z);
    const double alpha = static_cast<double>(n()) / ss;
    const double beta = -2.0 * alpha / ss;
    std::vector<double> v(count);
    for (index_t j = 0; j < count; ++j) v[j] = residual_dot(g.data() + j * n(), z.data());
    const std::vector<double> log_hessian = log_derivative_hessian(x);
    for (index_t j = 0; j < count; ++j)
      for (index_t l = j; l < count; ++l)
        hessian(l, j) = beta * v[l] * v[j] +
                        alpha * residual_dot(g.data() + l * n(), g.data() + j * n()) -
                        log_hessian[l + j * count];
    for (index_t k = 0; k < descriptor_->num_steps; ++k) {
      index_t q = 0;
      for (index_t j = 0; j < per_step; ++j)
        for (index_t l = j; l < per_step; ++l, ++q)
          hessian(k * per_step + l, k * per_step + j) +=
              alpha * residual_dot(w.data() + (k * pairs + q) * n(), z.data());
    }
    descriptor_->penalty().add_hessian(x, hessian);
    return true;
  }

 private:
  index_t n() const { return factor_.rows(); }
  index_t p() const { return factor_.cols(); }
  // Columns of the within-step second derivatives of z.
  index_t within_count() const {
    const index_t per_step = descriptor_->num_parameters_per_step;
    return descriptor_->num_steps * per_step * (per_step + 1) / 2;
  }

  void rotate(double* data, index_t cols) {
    if (cols == 0) return;
    if (lapack::ormqr(blas::left, blas::transpose, n(), cols, p(), factor_.data(), n(),
                      tau_.data(), data, n()) != 0)
      throw std::runtime_error("reference ormqr failed");
  }

  double residual_dot(const double* a, const double* b) const {
    double sum = 0.0;
    for (index_t i = p(); i < n(); ++i) sum += a[i] * b[i];
    return sum;
  }
  double residual_sum_of_squares(const std::vector<double>& z) const {
    return residual_dot(z.data(), z.data());
  }

  // Full-length Euclidean norm of an n-vector: the rotation keeps it.
  double norm(const double* a) const {
    double sum = 0.0;
    for (index_t i = 0; i < n(); ++i) sum += a[i] * a[i];
    return std::sqrt(sum);
  }

  // ∇²L = Σ_i ∇² log f′(u_i): one descriptor call per target (L has no
  // centring means, so a target alone gives its own term).
  std::vector<double> log_derivative_hessian(n_array_view<const double, 1> x) const {
    return log_derivative_hessian_sum(x, false);
  }
  // Σ_i |∇² log f′(u_i)|, entry by entry.
  std::vector<double> log_derivative_hessian_sizes(n_array_view<const double, 1> x) const {
    return log_derivative_hessian_sum(x, true);
  }
  std::vector<double> log_derivative_hessian_sum(n_array_view<const double, 1> x,
                                                 bool magnitudes) const {
    const index_t count = x.size();
    const index_t within = within_count();
    std::vector<double> sum(count * count, 0.0), one(count * count);
    std::vector<double> z(1), g(count), w(within);
    for (index_t i = 0; i < n(); ++i) {
      descriptor_->compute_warp_hessian(x, {targets_.data() + i, 1}, {z.data(), 1},
                                        {g.data(), 1, count}, {w.data(), 1, within},
                                        {one.data(), count, count});
      for (index_t j = 0; j < count; ++j)
        for (index_t l = j; l < count; ++l)
          sum[l + j * count] += magnitudes ? std::fabs(one[l + j * count]) : one[l + j * count];
    }
    return sum;
  }

  // Σ_i |∇ log f′(u_i)|, entry by entry.
  std::vector<double> log_derivative_gradient_sizes(n_array_view<const double, 1> x) const {
    const index_t count = x.size();
    std::vector<double> sum(count, 0.0), one(count), z(1), g(count);
    for (index_t i = 0; i < n(); ++i) {
      descriptor_->compute_warp_gradient(x, {targets_.data() + i, 1}, {z.data(), 1},
                                         {g.data(), 1, count}, {one.data(), count});
      for (index_t j = 0; j < count; ++j) sum[j] += std::fabs(one[j]);
    }
    return sum;
  }

  double penalty_value_size(n_array_view<const double, 1> x) const {
    double value = 0.0;
    descriptor_->penalty().add_value(x, value);
    return std::fabs(value);
  }
  std::vector<double> penalty_gradient_sizes(n_array_view<const double, 1> x) const {
    std::vector<double> gradient(x.size(), 0.0);
    descriptor_->penalty().add_gradient(x, {gradient.data(), x.size()});
    for (double& g : gradient) g = std::fabs(g);
    return gradient;
  }
  std::vector<double> penalty_hessian_sizes(n_array_view<const double, 1> x) const {
    const index_t count = x.size();
    n_array<double, 2, symmetric_structure> hessian(count, count);
    for (index_t j = 0; j < count; ++j)
      for (index_t l = j; l < count; ++l) hessian(l, j) = 0.0;
    descriptor_->penalty().add_hessian(x, hessian);
    std::vector<double> sizes(count * count, 0.0);
    for (index_t j = 0; j < count; ++j)
      for (index_t l = j; l < count; ++l) sizes[l + j * count] = std::fabs(hessian(l, j));
    return sizes;
  }

  std::shared_ptr<const target_warper_descriptor> descriptor_;
  n_array<double, 2> factor_;
  n_array<double, 1> tau_;
  n_array<double, 1> targets_;
  second_order_objective* hooks_ = nullptr;
};

}  // namespace norla::model::warped_test
