// A fitted warped linear regression model.
#pragma once

#include <cstdint>
#include <memory>

#include "model/regression_model_normalizer.h"
#include "model/warped_linear_regression/target_warper.h"
#include "n_array/n_array.h"
#include "optimization/optimization_result.h"

namespace norla::model {

// The latent targets z = f(u) of the normalized training targets u follow a
// Gaussian linear model z = X'w + ε, ε ~ N(0, σ²), on the normalized
// features X'. The model keeps the normalizer, the search over the warping,
// the warper f, the least-squares weights w (normalized scale), σ² and the
// factor L = Rᵀ of X' = QR (so X'ᵀX' = LLᵀ) for predictive variances.
class warped_linear_regression_model {
 public:
  // regressors: p entries; gram_factor: p x p with L in its lower triangle.
  // Throws std::runtime_error "the fitted weights are not finite" unless the
  // regressors and the noise variance are finite.
  warped_linear_regression_model(regression_model_normalizer normalizer,
                                 optimization_result result,
                                 std::unique_ptr<target_warper> warper,
                                 n_array<double, 1> regressors,
                                 n_array<double, 2, symmetric_structure> gram_factor,
                                 double noise_variance);

  // The latent predictive distribution of each row of X (m x p, input
  // units): means_i = x'_iᵀw and variances_i = σ²(1 + x'_iᵀ(X'ᵀX')⁻¹x'_i),
  // the variance of a new observation. Throws std::invalid_argument when X
  // does not have p columns or an output does not have m entries.
  void predict_latent(n_array_view<double, 1> means, n_array_view<double, 1> variances,
                      n_array_view<const double, 2> features) const;

  // out_i = E[f⁻¹(z)] for z ~ N(mean_i, variance_i), in target units, by the
  // Gauss-Hermite rule with min(num_points, 50) points; each node is inverted
  // to the given latent tolerance. Throws std::invalid_argument for
  // num_points < 1 or mismatched shapes, and norla::solver_error when an
  // inversion fails (the rows before it are written, the rest of out is
  // unspecified).
  void predict(std::int32_t num_points, n_array_view<double, 1> out, double tolerance,
               n_array_view<const double, 2> features) const;

  const regression_model_normalizer& normalizer() const { return normalizer_; }
  const optimization_result& result() const { return optimization_result_; }
  const std::shared_ptr<target_warper>& warper() const { return warper_; }
  n_array_view<const double, 1> regressors() const { return regressors_.view(); }
  double noise_variance() const { return noise_variance_; }
  n_array_view<const double, 2, symmetric_structure> gram_factor() const {
    return gram_factor_.view();
  }

 private:
  regression_model_normalizer normalizer_;
  optimization_result optimization_result_;
  std::shared_ptr<target_warper> warper_;
  n_array<double, 1> regressors_;
  double noise_variance_;
  n_array<double, 2, symmetric_structure> gram_factor_;
};

}  // namespace norla::model
