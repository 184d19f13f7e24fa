// The warped model's criterion: negative profile log-likelihood of a
// Gaussian linear model for the warped targets, as a function of the
// warping parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <random>

#include "common/dense.h"
#include "model/regression_model_normalizer.h"
#include "model/warped_linear_regression/target_warper_descriptor.h"
#include "n_array/n_array.h"
#include "optimization/second_order_objective.h"

namespace norla::model::warped_linear_regression_detail {

// A matrix view with separate row and column strides.
struct strided_matrix_view {
  const double* data = nullptr;
  index_t rows = 0;
  index_t cols = 0;
  index_t row_stride = 1;
  index_t col_stride = 0;

  const double& operator()(index_t i, index_t j) const {
    return data[i * row_stride + j * col_stride];
  }
};

// With n normalized targets u, the n x p normalized features X' = Q R and
// the warping z = f_θ(u) of the descriptor,
//   V(θ) = (n/2) log ‖Q₂ᵀ z‖² − Σ_i log f′(u_i) + penalty(θ),
// where Q₂ holds the last n − p columns of Q, so ‖Q₂ᵀ z‖² = SS is the
// residual sum of squares of the least-squares fit of z on X'. Minimising V
// maximises the likelihood with the weights and noise variance profiled out
// and the Jacobian of the warping included. Derivatives:
//   ∇V  = (n/SS) G′ᵀz′ − ∇L,
//   ∇²V = (n/SS)(G′ᵀG′ + Σ_i z′_i ∇²z′_i) − (2n/SS²)(G′ᵀz′)(G′ᵀz′)ᵀ − ∇²L,
// with primes marking the residual rows after Qᵀ and L = Σ log f′.
//
// The value is undefined (compute_value returns false) where it is not
// finite, and everywhere when the fit leaves no residual degree of freedom
// that depends on θ: n ≤ p, or n ≤ p + 1 when the features were centred.
// Centred columns are orthogonal to the constant vector 1, so the residual
// keeps z's component along 1, √n·mean(z) = √n·mean(u) whatever θ (the
// centring means preserve the mean), and with p = n − 1 nothing else: SS is
// rounding noise for centred targets and a constant otherwise. The gradient
// and Hessian are not checked for finiteness.
//
// The residual parts enter only through inner products, and
// (Q₂ᵀa)ᵀ(Q₂ᵀb) = aᵀ(I − Q₁Q₁ᵀ)b with Q₁ the first p columns of Q (formed
// once). So z′ is taken as the projection (I − Q₁Q₁ᵀ)z, which alone also gives
// G′ᵀz′ = Gᵀz′ and Σ_i z′_i ∇²z′_i = Wᵀz′ (W the n x 6K within-step second
// derivatives of z); only G′ᵀG′ needs G projected. The large work arrays live
// in the objective, so one objective serves one thread at a time.
//
// A warping step with amplitude and slope both 0 has zero gradient and
// curvature, so no optimizer can move it. While the re-draw budget lasts,
// accept_convergence refuses convergence at such a point and
// rebase_with_derivatives replaces these steps with standard normal draws
// from a generator seeded with 0. Each successful re-draw spends one unit of
// the budget; the hooks are off once it reaches 0 (a negative budget counts
// as 0).
class objective final : public second_order_objective {
 public:
  // features: the normalized n x p matrix, factored in place. targets: the n
  // normalized targets. features_centered: the columns of X' were centred. Throws
  // std::runtime_error "feature_matrix has linear dependent columns" when the
  // numerical rank of the features is below p.
  objective(const std::shared_ptr<const target_warper_descriptor>& warper_descriptor,
            n_array<double, 2>&& features, n_array<double, 1>&& targets,
            std::int64_t max_rebases, bool features_centered);

  // The point must have dimension() entries (else std::runtime_error
  // "parameters are incorrect size") and the derivative outputs that size.
  bool compute_value(n_array_view<const double, 1> x, double& value) override;
  bool compute_gradient(n_array_view<const double, 1> x,
                        n_array_view<double, 1> gradient) override;
  bool compute_hessian(n_array_view<const double, 1> x,
                       n_array_view<double, 2, symmetric_structure> hessian) override;
  // One warp evaluation for both; the results equal those of the two calls.
  bool compute_gradient_and_hessian(
      n_array_view<const double, 1> x, n_array_view<double, 1> gradient,
      n_array_view<double, 2, symmetric_structure> hessian) override;

  bool rebase_with_derivatives(n_array_view<double, 1> x, double& value,
                               n_array_view<double, 1> gradient,
                               n_array_view<double, 2, symmetric_structure> hessian) override;
  bool accept_convergence(n_array_view<const double, 1> x,
                          n_array_view<const double, 1> gradient, double value,
                          n_array_view<const double, 2, symmetric_structure> hessian) override;

  // Number of warping parameters.
  index_t dimension() const;
  index_t num_samples() const { return features_.rows(); }
  index_t num_features() const { return features_.cols(); }
  std::int64_t remaining_rebases() const { return remaining_rebases_; }
  const std::shared_ptr<const target_warper_descriptor>& warper_descriptor() const {
    return warper_descriptor_;
  }
  // The normalized targets u.
  n_array_view<const double, 1> targets() const { return targets_.view(); }
  // Q of X' = Q R, not transposed.
  const householder_q_view& q_factor() const { return q_factor_; }
  // The p x p upper triangle R (the entries below its diagonal hold the
  // reflectors).
  const strided_matrix_view& r_factor() const { return r_factor_; }

 private:
  // Residual degrees of freedom of the linear fit that depend on θ: n − p,
  // one fewer for centred features.
  index_t residual_dof() const { return residual_dof_; }
  // Replaces the n x cols column-major block at data by its residual
  // (I − Q₁Q₁ᵀ) block.
  void project_out_features(double* data, index_t cols) const;
  // Projects z in place and returns its squared norm SS.
  double project_latent_targets(n_array_view<double, 1> latent_targets) const;
  void check_point(n_array_view<const double, 1> x) const;
  void check_gradient(n_array_view<double, 1> gradient) const;
  void check_hessian(n_array_view<double, 2, symmetric_structure> hessian) const;
  // Columns of the within-step second derivatives of z.
  index_t num_second_derivatives() const;
  void size_work_arrays(bool second_derivatives);
  // From the work arrays after a warp and the projection of z: the gradient
  // (leaves the arrays as they are) and the Hessian (projects ∂z/∂θ in place).
  void assemble_gradient(n_array_view<const double, 1> x,
                         n_array_view<const double, 1> log_derivative_gradient, double ss,
                         n_array_view<double, 1> gradient) const;
  void assemble_hessian(n_array_view<const double, 1> x,
                        n_array_view<const double, 2, symmetric_structure> log_derivative_hessian,
                        double ss, n_array_view<double, 2, symmetric_structure> hessian);

  std::mt19937 generator_;
  std::int64_t remaining_rebases_;
  std::shared_ptr<const target_warper_descriptor> warper_descriptor_;
  n_array<double, 2> features_;
  n_array<double, 1> targets_;
  n_array<double, 1> tau_;
  householder_q_view q_factor_;
  strided_matrix_view r_factor_;
  index_t residual_dof_;
  // Q₁: n x p, orthonormal columns spanning those of X'.
  n_array<double, 2> feature_basis_;
  // Evaluation work arrays (z, ∂z/∂θ, the within-step ∂²z), sized on first use.
  n_array<double, 1> latent_targets_;
  n_array<double, 2> latent_gradient_;
  n_array<double, 2> latent_hessian_;
  // What the last value's warp kept for derivatives at its point
  // (kept_point_), when kept_valid_, with its projected z and SS.
  n_array<double, 2> kept_values_;
  n_array<double, 1> kept_projected_targets_;
  double kept_ss_ = 0.0;
  n_array<double, 1> kept_point_;
  bool kept_valid_ = false;
};

// Normalizes the features and targets with the normalizer and builds the
// objective. The normalizer must not append an intercept column
// (std::invalid_argument otherwise); targets must have one entry per row of
// features (std::invalid_argument).
std::unique_ptr<objective> make_warped_objective(
    const std::shared_ptr<const target_warper_descriptor>& warper_descriptor,
    const regression_model_normalizer& normalizer, n_array_view<const double, 1> targets,
    std::int64_t max_rebases, n_array_view<const double, 2> features);

}  // namespace norla::model::warped_linear_regression_detail
