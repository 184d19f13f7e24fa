#include "model/warped_linear_regression/warped_linear_regression_model_descriptor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "common/blas.h"
#include "common/blas_threads.h"
#include "common/dense.h"
#include "common/scoped_allocator.h"
#include "model/warped_linear_regression/seeded_random.h"
#include "model/training_data_checks.h"
#include "model/warped_linear_regression/warped_objective.h"

namespace norla::model {
namespace {

using warped_linear_regression_detail::objective;

std::unique_ptr<trust_region_optimizer> make_default_optimizer() {
  return make_trust_region_optimizer(trust_region_optimizer_options{});
}

void check_training_data(n_array_view<const double, 1> targets,
                         n_array_view<const double, 2> features) {
  check_matching_sizes(targets, features);
  // Caught here, a NaN would otherwise surface as dependent columns or as an
  // undefined criterion.
  check_finite_features(features);
  check_finite_targets(targets);
}

// The least-squares fit of the latent training targets z on X' = QR, reusing
// the criterion's factorization: r = Qᵀz, R w = r_(0..p−1), and the residual
// sum of squares is Σ_(i ≥ p) r_i². gram_factor receives L = Rᵀ.
struct linear_fit {
  n_array<double, 1> regressors;
  n_array<double, 2, symmetric_structure> gram_factor;
  double noise_variance;
};

linear_fit compute_regressors(const objective& criterion, n_array_view<const double, 1> latent) {
  const index_t n = criterion.num_samples();
  const index_t p = criterion.num_features();
  linear_fit fit{n_array<double, 1>(p), n_array<double, 2, symmetric_structure>(p, p), 0.0};

  scoped_allocator scratch;
  householder_q_view q_transpose = criterion.q_factor();
  q_transpose.trans = 1;
  const std::optional<n_array<double, 1>> rotated = apply_q(scratch, q_transpose, latent);
  if (!rotated) throw std::runtime_error("failed to fit weight vector");
  const n_array_view<const double, 1> r = *rotated;

  std::copy(r.data(), r.data() + p, fit.regressors.data());
  const auto& factor = criterion.r_factor();
  blas::trsv(blas::upper, blas::no_transpose, blas::non_unit, p, factor.data, factor.col_stride,
             fit.regressors.data(), 1);

  double residual_sum = 0.0;
  for (index_t i = p; i < n; ++i) residual_sum += r[i] * r[i];
  // n − p also with centred data: the model takes the training means as
  // known, as the predictive variance σ²(1 + x'ᵀ(X'ᵀX')⁻¹x'), which has no
  // σ²/n term for them, does too.
  fit.noise_variance = residual_sum / static_cast<double>(n - p);

  // Only the lower triangle carries L; the rest is zeroed so that no reader
  // meets uninitialised memory.
  double* gram = fit.gram_factor.data();
  std::fill(gram, gram + p * p, 0.0);
  for (index_t j = 0; j < p; ++j)
    for (index_t i = j; i < p; ++i) gram[i + j * p] = factor(j, i);
  return fit;
}

}  // namespace

void fill_default_warping_start(n_array_view<double, 1> x) {
  std::mt19937 generator(0);
  for (double& entry : x) entry = warped_linear_regression_detail::uniform_minus_one_one(generator);
}

warped_linear_regression_model_descriptor::warped_linear_regression_model_descriptor(
    warped_linear_regression_model_options&& options)
    : options_(std::move(options)) {
  if (!options_.warper_descriptor)
    throw std::invalid_argument("warper_descriptor must be set");
  if (options_.normalizer_options.fit_intercept)
    throw std::invalid_argument(
        "the warped model carries its constant by centring; fit_intercept must be false");
  shared_warper_descriptor_ =
      std::shared_ptr<const target_warper_descriptor>(std::move(options_.warper_descriptor));
  if (!options_.optimizer) options_.optimizer = make_default_optimizer();
  if (!options_.initializer) options_.initializer = fill_default_warping_start;
}

index_t warped_linear_regression_model_descriptor::num_parameters() const {
  return shared_warper_descriptor_->num_steps * shared_warper_descriptor_->num_parameters_per_step;
}

warped_linear_regression_model warped_linear_regression_model_descriptor::fit(
    n_array_view<const double, 1> targets, n_array_view<const double, 2> features) const {
  check_training_data(targets, features);
  if (features.cols() >= features.rows())
    throw std::runtime_error("number of features must be less than the number of data points");
  // Centred columns are orthogonal to the constant vector, along which the
  // latent targets keep the mean of the targets whatever the warping: with
  // p = n − 1 the residual is that constant (0 up to rounding for centred
  // targets), and the criterion would only inflate the warping's slope.
  if (options_.normalizer_options.center_features && features.cols() + 1 >= features.rows())
    throw std::runtime_error(
        "number of features must be less than the number of data points minus one when the data "
        "are centred");
  const reproducible_fit_blas hold(features.cols());
  regression_model_normalizer normalizer(options_.normalizer_options, targets, features);
  const std::unique_ptr<objective> criterion =
      warped_linear_regression_detail::make_warped_objective(
          shared_warper_descriptor_, normalizer, targets, options_.max_rebases, features);

  n_array<double, 1> x0(num_parameters());
  options_.initializer(x0.view());
  optimization_result result = options_.optimizer->optimize(*criterion, x0.view());

  std::unique_ptr<target_warper> warper = shared_warper_descriptor_->make_warper(
      n_array<double, 1>(n_array_view<const double, 1>(result.x)), criterion->targets(),
      normalizer.target_mean(), normalizer.target_scale());
  linear_fit linear = compute_regressors(*criterion, warper->latent_targets());
  return warped_linear_regression_model(std::move(normalizer), std::move(result), std::move(warper),
                                        std::move(linear.regressors),
                                        std::move(linear.gram_factor), linear.noise_variance);
}

std::unique_ptr<second_order_objective> warped_linear_regression_model_descriptor::make_objective(
    n_array_view<const double, 1> targets, n_array_view<const double, 2> features) const {
  check_training_data(targets, features);
  const regression_model_normalizer normalizer(options_.normalizer_options, targets, features);
  return warped_linear_regression_detail::make_warped_objective(
      shared_warper_descriptor_, normalizer, targets, std::numeric_limits<std::int64_t>::max(),
      features);
}

std::unique_ptr<target_warper> warped_linear_regression_model_descriptor::make_warper(
    n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets) const {
  // A non-finite target would spread NaN through the scaling to every output.
  check_finite_targets(targets);
  const target_scaling scaling = compute_target_scaling(options_.normalizer_options, targets);
  scoped_allocator scratch;
  n_array<double, 1> normalized(targets.size(), &scratch);
  for (index_t i = 0; i < targets.size(); ++i)
    normalized[i] = (targets[i] - scaling.mean) / scaling.scale;
  return shared_warper_descriptor_->make_warper(n_array<double, 1>(parameters), normalized,
                                                scaling.mean, scaling.scale);
}

}  // namespace norla::model
