/*
 * Predicts from a fitted warped linear model. The constructor checks the warper, the shapes and
 * the finiteness of the fit. predict_latent normalizes the features, forms the latent means from
 * the weights, and forms the variances by a triangular solve against the stored factor. predict
 * turns each latent Gaussian into an expectation in target units by Gauss-Hermite quadrature,
 * inverting the warper at every node. Each call draws its temporaries from its own scoped
 * allocator.
 */
#include "model/warped_linear_regression/warped_linear_regression_model.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/blas.h"
#include "common/row_parallel_products.h"
#include "common/scoped_allocator.h"
#include "model/fitted_model_checks.h"
#include "model/warped_linear_regression/gauss_hermite_rule.h"

namespace norla::model {
namespace {

// Used with sqrt_pi for the change of variable z = μ + √2 σ x that puts the Gaussian expectation
// into the Hermite weight e^(−x²).
constexpr double sqrt_two = 1.4142135623730951;
constexpr double sqrt_pi = 1.7724538509055159;

}  // namespace

warped_linear_regression_model::warped_linear_regression_model(
    regression_model_normalizer normalizer, optimization_result result,
    std::unique_ptr<target_warper> warper, n_array<double, 1> regressors,
    n_array<double, 2, symmetric_structure> gram_factor, double noise_variance)
    : normalizer_(std::move(normalizer)),
      optimization_result_(std::move(result)),
      warper_(std::move(warper)),
      regressors_(std::move(regressors)),
      noise_variance_(noise_variance),
      gram_factor_(std::move(gram_factor)) {
  const index_t p = regressors_.size();
  // Checked first, since predict dereferences warper_ without a test.
  if (!warper_) throw std::invalid_argument("a fitted warped model needs a warper");
  if (gram_factor_.rows() != p || gram_factor_.cols() != p ||
      normalizer_.num_normalized_features() != p)
    throw std::invalid_argument("regressors, gram factor and normalizer do not match");
  check_finite_fit(regressors_, {noise_variance_});
}

void warped_linear_regression_model::predict_latent(n_array_view<double, 1> means,
                                                    n_array_view<double, 1> variances,
                                                    n_array_view<const double, 2> features) const {
  const index_t m = features.rows();
  const index_t p = regressors_.size();
  if (features.cols() != p) throw std::invalid_argument("X is incorrect shape");
  if (means.size() != m || variances.size() != m)
    throw std::invalid_argument("prediction outputs must have one entry per row of X");
  // With no rows there is nothing to write, and the allocations and BLAS calls are skipped.
  if (m == 0) return;

  scoped_allocator scratch;
  n_array<double, 2> normalized(m, p, &scratch);
  normalizer_.normalize_features(features, normalized);
  // The normalized matrix is read with leading dimension m, that is column by column, giving means
  // = X'w.
  row_parallel::multiply(m, p, 1.0, normalized.data(), m, regressors_.data(), 0.0, means.data());

  // B = X'R⁻¹ solves B Lᵀ = X' with L = Rᵀ, so that the rows' squared norms
  // are x'ᵀ(X'ᵀX')⁻¹x'.
  n_array<double, 2> b(normalized.view(), &scratch);
  // With p = 0 the solve is skipped and every s stays 0, so each variance is exactly σ².
  if (p > 0)
    row_parallel::for_each_row_block(m, p * p, [&](std::int64_t first, std::int64_t rows) {
      // A right-side solve acts on each row separately, so disjoint row blocks can be solved in
      // parallel, offset by first within the same leading dimension m.
      blas::trsm(blas::right, blas::lower, blas::transpose, blas::non_unit, rows, p, 1.0,
                 gram_factor_.data(), p, b.data() + first, m);
    });
  for (index_t i = 0; i < m; ++i) {
    double s = 0.0;
    for (index_t j = 0; j < p; ++j) s += b(i, j) * b(i, j);
    // The +1 adds the new observation's own noise. For example, s = 0.25 and σ² = 2 give 2.5.
    variances[i] = (s + 1.0) * noise_variance_;
  }
}

void warped_linear_regression_model::predict(std::int32_t num_points, n_array_view<double, 1> out,
                                             double tolerance,
                                             n_array_view<const double, 2> features) const {
  const index_t m = features.rows();
  if (num_points < 1) throw std::invalid_argument("prediction needs at least one quadrature point");
  if (out.size() != m)
    throw std::invalid_argument("prediction outputs must have one entry per row of X");
  scoped_allocator scratch;
  n_array<double, 1> means(m, &scratch);
  n_array<double, 1> deviations(m, &scratch);
  // deviations first receives the variances and is then square-rooted in place.
  predict_latent(means, deviations, features);
  for (double& deviation : deviations) deviation = std::sqrt(deviation);

  // E[f⁻¹(z)] for z ~ N(μ, σ²) is (1/√π) ∫ f⁻¹(μ + √2 σ x) e^(−x²) dx.
  const gauss_hermite_rule rule = lookup_gauss_hermite_rule(num_points);
  const index_t k = rule.nodes.size();
  n_array<double, 1> latent(k, &scratch);
  n_array<double, 1> targets(k, &scratch);
  for (index_t i = 0; i < m; ++i) {
    // With μ = 1 and σ = 0.5, node x = 1 maps to 1 + 0.707 ≈ 1.707.
    const double c = sqrt_two * deviations[i];
    for (index_t j = 0; j < k; ++j) latent[j] = rule.nodes[j] * c + means[i];
    warper_->invert(latent, targets, tolerance);
    double sum = 0.0;
    for (index_t j = 0; j < k; ++j) sum += rule.weights[j] * targets[j];
    // Gauss-Hermite weights sum to √π, so a constant inverse y gives out_i = y.
    out[i] = sum / sqrt_pi;
  }
}

}  // namespace norla::model
