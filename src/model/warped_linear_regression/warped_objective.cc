#include "model/warped_linear_regression/warped_objective.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/parallel_qr.h"
#include "common/row_parallel_products.h"
#include "common/scoped_allocator.h"
#include "model/warped_linear_regression/seeded_random.h"

namespace norla::model::warped_linear_regression_detail {
namespace {

// Diagonal Hessian entries up to this size mark a step that no optimizer can
// move (amplitude and slope both 0).
constexpr double degenerate_curvature = 2.220446049250313e-07;

// Numerical rank of X' from the diagonal of R: |R_jj| must exceed
// max(n, p)·ε·max_j |R_jj|, the usual rank convention, which is well above
// the rounding left in R_jj by an exactly dependent column.
index_t numerical_rank(const double* r, index_t n, index_t p) {
  const index_t count = std::min(n, p);
  const double largest = max_abs(count, r, n + 1);
  const double threshold = static_cast<double>(std::max(n, p)) *
                           std::numeric_limits<double>::epsilon() * largest;
  index_t rank = 0;
  for (index_t j = 0; j < count; ++j)
    if (std::fabs(r[j * (n + 1)]) > threshold) ++rank;  // NaN does not count
  return rank;
}

bool is_finite_value(double value) {
  return std::fabs(value) <= std::numeric_limits<double>::max();
}

// Bit for bit the same point (x and kept of one length): a zero of the other
// sign counts as a different point, and a NaN entry as the same NaN.
bool is_same_point(n_array_view<const double, 1> x, n_array_view<const double, 1> kept) {
  return x.size() == 0 ||
         std::memcmp(x.data(), kept.data(), sizeof(double) * static_cast<std::size_t>(x.size())) ==
             0;
}

// Work arrays keep their storage from one evaluation to the next.
void fit_work_array(n_array<double, 1>& array, index_t size) {
  if (array.size() != size) array = n_array<double, 1>(size);
}
void fit_work_array(n_array<double, 2>& array, index_t rows, index_t cols) {
  if (array.rows() != rows || array.cols() != cols) array = n_array<double, 2>(rows, cols);
}

}  // namespace

objective::objective(const std::shared_ptr<const target_warper_descriptor>& warper_descriptor,
                     n_array<double, 2>&& features, n_array<double, 1>&& targets,
                     std::int64_t max_rebases, bool features_centered)
    : generator_(0),
      remaining_rebases_(max_rebases),
      warper_descriptor_(warper_descriptor),
      features_(std::move(features)),
      targets_(std::move(targets)),
      tau_(features_.cols()) {
  if (!warper_descriptor_) throw std::invalid_argument("warper_descriptor must be set");
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  if (targets_.size() != n)
    throw std::invalid_argument("feature_matrix and target_vector are mismatched");
  if (n > 0 && p > 0) {
    const int info = parallel_geqrf(n, p, features_.data(), n, tau_.data());
    if (info != 0) throw std::runtime_error("QR factorization of feature_matrix failed");
  }
  if (numerical_rank(features_.data(), n, p) < p)
    throw std::runtime_error("feature_matrix has linear dependent columns");
  q_factor_ = householder_q_view{.flag = 0,
                                 .trans = 0,
                                 .data = features_.data(),
                                 .rows = n,
                                 .cols = p,
                                 .stride = 1,
                                 .leading_dimension = n,
                                 .tau = tau_.view()};
  r_factor_ = strided_matrix_view{features_.data(), p, p, 1, n};
  residual_dof_ = n - p - (features_centered ? 1 : 0);
  if (n > 0 && p > 0) {
    feature_basis_ = n_array<double, 2>(features_);
    if (lapack::orgqr(n, p, p, feature_basis_.data(), n, tau_.data()) != 0)
      throw std::runtime_error("forming the Q factor of feature_matrix failed");
  }
}

index_t objective::dimension() const {
  return warper_descriptor_->num_steps * warper_descriptor_->num_parameters_per_step;
}

void objective::check_point(n_array_view<const double, 1> x) const {
  if (x.size() != dimension()) throw std::runtime_error("parameters are incorrect size");
}

void objective::project_out_features(double* data, index_t cols) const {
  const index_t n = num_samples();
  const index_t p = num_features();
  if (n == 0 || p == 0 || cols == 0) return;
  scoped_allocator scratch;
  n_array<double, 2> coefficients(p, cols, &scratch);
  const double* basis = feature_basis_.data();
  // Over blocks of rows on the thread pool; one column goes through
  // matrix-vector products, which read Q₁ once without the packing of a
  // product.
  row_parallel::multiply_transposed_matrix(n, cols, p, 1.0, basis, n, data, n, 0.0,
                                           coefficients.data(), p);
  row_parallel::multiply_matrix(n, cols, p, -1.0, basis, n, coefficients.data(), p, 1.0, data, n);
}

double objective::project_latent_targets(n_array_view<double, 1> latent_targets) const {
  project_out_features(latent_targets.data(), 1);
  return squared_norm(n_array_view<const double, 1>(latent_targets));
}

bool objective::compute_value(n_array_view<const double, 1> x, double& value) {
  check_point(x);
  if (residual_dof() <= 0) return false;
  const index_t n = num_samples();
  double log_derivative_sum = 0.0;
  // The optimizer asks for the derivatives where it has just taken a value:
  // what the warp can hand on, and the projected z with its SS, is kept with
  // the point it belongs to.
  kept_valid_ = false;
  fit_work_array(kept_values_, n, warper_descriptor_->num_kept_values());
  fit_work_array(kept_projected_targets_, n);
  warper_descriptor_->compute_warp_keeping(x, targets_, log_derivative_sum,
                                           kept_projected_targets_, kept_values_);
  const double ss = project_latent_targets(kept_projected_targets_);
  kept_ss_ = ss;
  fit_work_array(kept_point_, x.size());
  std::copy(x.begin(), x.end(), kept_point_.begin());
  kept_valid_ = true;
  value = (static_cast<double>(n) * std::log(ss)) * 0.5 - log_derivative_sum;
  if (!is_finite_value(value)) return false;
  warper_descriptor_->penalty().add_value(x, value);
  // The penalty alone can overflow (slopes near 1e154 leave the main part
  // finite), so definedness is judged on the sum.
  return is_finite_value(value);
}

void objective::check_gradient(n_array_view<double, 1> gradient) const {
  if (gradient.size() != dimension()) throw std::runtime_error("gradient is incorrect size");
}

void objective::check_hessian(n_array_view<double, 2, symmetric_structure> hessian) const {
  if (hessian.rows() != dimension() || hessian.cols() != dimension())
    throw std::runtime_error("hessian is incorrect size");
}

index_t objective::num_second_derivatives() const {
  const index_t per_step = warper_descriptor_->num_parameters_per_step;
  return warper_descriptor_->num_steps * (per_step * (per_step + 1) / 2);
}

void objective::size_work_arrays(bool second_derivatives) {
  const index_t n = num_samples();
  fit_work_array(latent_targets_, n);
  fit_work_array(latent_gradient_, n, dimension());
  if (second_derivatives) fit_work_array(latent_hessian_, n, num_second_derivatives());
}

bool objective::compute_gradient(n_array_view<const double, 1> x,
                                 n_array_view<double, 1> gradient) {
  check_point(x);
  check_gradient(gradient);
  if (residual_dof() <= 0) return false;
  size_work_arrays(false);
  scoped_allocator scratch;
  n_array<double, 1> log_derivative_gradient(dimension(), &scratch);
  warper_descriptor_->compute_warp_gradient(x, targets_, latent_targets_, latent_gradient_,
                                            log_derivative_gradient);
  const double ss = project_latent_targets(latent_targets_);
  assemble_gradient(x, log_derivative_gradient, ss, gradient);
  return true;
}

bool objective::compute_hessian(n_array_view<const double, 1> x,
                                n_array_view<double, 2, symmetric_structure> hessian) {
  check_point(x);
  check_hessian(hessian);
  if (residual_dof() <= 0) return false;
  size_work_arrays(true);
  scoped_allocator scratch;
  n_array<double, 2, symmetric_structure> log_derivative_hessian(dimension(), dimension(),
                                                                 &scratch);
  warper_descriptor_->compute_warp_hessian(x, targets_, latent_targets_, latent_gradient_,
                                           latent_hessian_, log_derivative_hessian);
  const double ss = project_latent_targets(latent_targets_);
  assemble_hessian(x, log_derivative_hessian, ss, hessian);
  return true;
}

bool objective::compute_gradient_and_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  check_point(x);
  check_gradient(gradient);
  check_hessian(hessian);
  if (residual_dof() <= 0) return false;
  size_work_arrays(true);
  scoped_allocator scratch;
  n_array<double, 1> log_derivative_gradient(dimension(), &scratch);
  n_array<double, 2, symmetric_structure> log_derivative_hessian(dimension(), dimension(),
                                                                 &scratch);
  double ss = 0.0;
  if (kept_valid_ && is_same_point(x, kept_point_)) {
    warper_descriptor_->compute_warp_gradient_and_hessian_from(
        kept_values_, x, targets_, latent_targets_, latent_gradient_, log_derivative_gradient,
        latent_hessian_, log_derivative_hessian);
    // The warp wrote the z the value projected, bit for bit.
    std::copy(kept_projected_targets_.begin(), kept_projected_targets_.end(),
              latent_targets_.begin());
    ss = kept_ss_;
  } else {
    warper_descriptor_->compute_warp_gradient_and_hessian(
        x, targets_, latent_targets_, latent_gradient_, log_derivative_gradient, latent_hessian_,
        log_derivative_hessian);
    ss = project_latent_targets(latent_targets_);
  }
  // The gradient first: the Hessian projects ∂z/∂θ in place.
  assemble_gradient(x, log_derivative_gradient, ss, gradient);
  assemble_hessian(x, log_derivative_hessian, ss, hessian);
  return true;
}

void objective::assemble_gradient(n_array_view<const double, 1> x,
                                  n_array_view<const double, 1> log_derivative_gradient,
                                  double ss, n_array_view<double, 1> gradient) const {
  const index_t n = num_samples();
  const index_t count = dimension();
  // G′ᵀz′ = Gᵀ(I − Q₁Q₁ᵀ)z: projecting z alone is enough.
  blas::gemv(blas::transpose, n, count, 1.0, latent_gradient_.data(), n, latent_targets_.data(), 1,
             0.0, gradient.data(), 1);
  const double scale = static_cast<double>(n) / ss;
  for (index_t j = 0; j < count; ++j)
    gradient[j] = scale * gradient[j] - log_derivative_gradient[j];
  warper_descriptor_->penalty().add_gradient(x, gradient);
}

void objective::assemble_hessian(
    n_array_view<const double, 1> x,
    n_array_view<const double, 2, symmetric_structure> log_derivative_hessian, double ss,
    n_array_view<double, 2, symmetric_structure> hessian) {
  const index_t n = num_samples();
  const index_t count = dimension();
  const index_t per_step = warper_descriptor_->num_parameters_per_step;
  const index_t pairs = per_step * (per_step + 1) / 2;
  const index_t within = num_second_derivatives();
  project_out_features(latent_gradient_.data(), count);
  const double* z = latent_targets_.data();
  const double* g = latent_gradient_.data();
  const double alpha = static_cast<double>(n) / ss;
  const double beta = -2.0 * alpha / ss;

  double* h = hessian.data();
  for (index_t j = 0; j < count; ++j)
    for (index_t i = j; i < count; ++i) h[i + j * count] = 0.0;

  // −(2n/SS²) v vᵀ with v = G′ᵀ z′, then (n/SS) G′ᵀ G′.
  scoped_allocator scratch;
  n_array<double, 1> v(count, &scratch);
  blas::gemv(blas::transpose, n, count, 1.0, g, n, z, 1, 0.0, v.data(), 1);
  if (count > 0) {
    blas::syr(blas::lower, count, beta, v.data(), 1, h, count);
    blas::syrk(blas::lower, blas::transpose, count, n, alpha, g, n, 1.0, h, count);
  }

  // (n/SS) Σ_i z′_i ∇²z′_i = (n/SS) Wᵀ(I − Q₁Q₁ᵀ)z, which lives in the
  // diagonal blocks of the steps; pair q of step k is (j, l), j ≤ l, in the
  // order (0,0), (0,1), …, (1,1), ….
  n_array<double, 1> w(within, &scratch);
  blas::gemv(blas::transpose, n, within, 1.0, latent_hessian_.data(), n, z, 1, 0.0, w.data(), 1);
  for (index_t k = 0; k < warper_descriptor_->num_steps; ++k) {
    index_t q = 0;
    for (index_t j = 0; j < per_step; ++j)
      for (index_t l = j; l < per_step; ++l, ++q)
        h[(k * per_step + l) + (k * per_step + j) * count] += w[k * pairs + q] * alpha;
  }

  for (index_t j = 0; j < count; ++j)
    for (index_t i = j; i < count; ++i)
      h[i + j * count] -= log_derivative_hessian.data()[i + j * count];
  warper_descriptor_->penalty().add_hessian(x, hessian);
}

bool objective::accept_convergence(n_array_view<const double, 1> /*x*/,
                                   n_array_view<const double, 1> /*gradient*/, double /*value*/,
                                   n_array_view<const double, 2, symmetric_structure> hessian) {
  if (remaining_rebases_ <= 0) return true;
  const index_t per_step = warper_descriptor_->num_parameters_per_step;
  const index_t size = std::min(hessian.rows(), hessian.cols());
  for (index_t k = 0; k + per_step <= size; k += per_step) {
    // A NaN entry fails the comparison: such a step is not degenerate here.
    bool degenerate = true;
    for (index_t j = k; j < k + per_step; ++j)
      degenerate = degenerate && std::fabs(hessian(j, j)) <= degenerate_curvature;
    if (degenerate) return false;
  }
  return true;
}

bool objective::rebase_with_derivatives(n_array_view<double, 1> x, double& value,
                                        n_array_view<double, 1> gradient,
                                        n_array_view<double, 2, symmetric_structure> hessian) {
  if (remaining_rebases_ <= 0) return false;
  const index_t count = x.size();
  const index_t rows = hessian.rows();
  scoped_allocator scratch;
  const n_array<double, 1> saved_x(n_array_view<const double, 1>(x), &scratch);
  const n_array<double, 1> saved_gradient(n_array_view<const double, 1>(gradient), &scratch);
  const double saved_value = value;
  // The full buffer holds the lower triangle; copying all of it restores it.
  const n_array<double, 2> saved_hessian(
      n_array_view<const double, 2>(hessian.data(), hessian.rows(), hessian.cols()), &scratch);

  // Here a step counts as degenerate unless some diagonal entry is clearly
  // larger, so NaN curvature is re-drawn too.
  const index_t per_step = warper_descriptor_->num_parameters_per_step;
  const index_t size = std::min({rows, hessian.cols(), count});
  polar_normal_distribution normal;
  bool redrawn = false;
  for (index_t k = 0; k + per_step <= size; k += per_step) {
    bool moving = false;
    for (index_t j = k; j < k + per_step; ++j)
      moving = moving || std::fabs(hessian(j, j)) > degenerate_curvature;
    if (moving) continue;
    for (index_t j = k; j < k + per_step; ++j) x[j] = normal(generator_);
    redrawn = true;
  }
  if (!redrawn) return false;

  auto restore = [&] {
    std::copy(saved_x.begin(), saved_x.end(), x.data());
    std::copy(saved_gradient.begin(), saved_gradient.end(), gradient.data());
    value = saved_value;
    std::copy(saved_hessian.data(), saved_hessian.data() + saved_hessian.num_elements(),
              hessian.data());
  };
  try {
    if (compute_value(x, value) && compute_gradient_and_hessian(x, gradient, hessian)) {
      --remaining_rebases_;
      return true;
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return false;
}

std::unique_ptr<objective> make_warped_objective(
    const std::shared_ptr<const target_warper_descriptor>& warper_descriptor,
    const regression_model_normalizer& normalizer, n_array_view<const double, 1> targets,
    std::int64_t max_rebases, n_array_view<const double, 2> features) {
  // An intercept column would be constant after centring, hence dependent,
  // and would not fit the n x p matrix below.
  if (normalizer.fit_intercept())
    throw std::invalid_argument("the warped model carries its constant by centring, not by an "
                                "intercept column");
  if (targets.size() != features.rows())
    throw std::invalid_argument("feature_matrix and target_vector are mismatched");
  n_array<double, 2> normalized_features(features.rows(), features.cols());
  normalizer.normalize_features(features, normalized_features);
  n_array<double, 1> normalized_targets(targets.size());
  normalizer.normalize_targets(targets, normalized_targets);
  return std::make_unique<objective>(warper_descriptor, std::move(normalized_features),
                                     std::move(normalized_targets), max_rebases,
                                     normalizer.options().center_features);
}

}  // namespace norla::model::warped_linear_regression_detail
