#include "model/linear_linked/detail/aloocv_objective.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/neumaier_sum.h"
#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/aloocv_computation_helper.h"
#include "model/linear_linked/detail/hyperparameter_search.h"
#include "model/linear_linked/detail/subobjective/make_subobjective_solver.h"
#include "model/linear_linked/detail/subobjective/subobjective_solver.h"

namespace norla::model::linear_linked_detail {
namespace {

void check_data(index_t num_rows, index_t num_targets) {
  if (num_rows != num_targets)
    throw std::runtime_error("feature_matrix and target_vector are mismatched");
  // Leverages, curvature constants and the loss sum all need a sample.
  if (num_rows == 0) throw std::runtime_error("feature_matrix has no data points");
}

// Copies source into target, reusing target's buffer when it is large enough.
void assign(n_array<double, 1>& target, n_array_view<const double, 1> source) {
  scoped_allocator scratch;
  const n_array<double, 1> copy(source, &scratch);
  target = copy;
}

}  // namespace

aloocv_objective::aloocv_objective(std::shared_ptr<const trust_region_optimizer> weight_optimizer,
                                   const std::shared_ptr<const linear_loss_link>& loss_link,
                                   std::shared_ptr<const regularizer> regularizer,
                                   n_array<double, 2>&& features, n_array<double, 1>&& targets)
    : loss_link_(loss_link),
      regularizer_(std::move(regularizer)),
      features_(std::move(features)),
      targets_(std::move(targets)) {
  if (loss_link_ == nullptr || regularizer_ == nullptr)
    throw std::invalid_argument("aloocv_objective needs a loss link and a regularizer");
  check_data(features_.rows(), targets_.size());
  computation_helper_ = make_aloocv_computation_helper(*loss_link_, features_.view());
  // The solver gets its own references: this objective still needs both
  // components after handing them over.
  solver_ = make_subobjective_solver(std::move(weight_optimizer), loss_link_, regularizer_,
                                     targets_.view(), features_.view());
  const index_t m = regularizer_->num_hyperparameters();
  cached_hyperparameters_ = n_array<double, 1>(m);
  std::fill(cached_hyperparameters_.begin(), cached_hyperparameters_.end(),
            std::numeric_limits<double>::quiet_NaN());
  warm_start_ = n_array<double, 1>(features_.cols());
  std::fill(warm_start_.begin(), warm_start_.end(), 0.0);
  leverages_ = n_array<double, 1>(features_.rows());
  alo_predictions_ = n_array<double, 1>(features_.rows());
}

aloocv_objective::~aloocv_objective() = default;

index_t aloocv_objective::num_hyperparameters() const {
  return regularizer_->num_hyperparameters();
}

n_array_view<const double, 1> aloocv_objective::weights() const { return solver_->weights(); }

// IEEE equality entry by entry: NaN never matches, +0 matches -0.
bool aloocv_objective::matches_cached_point(n_array_view<const double, 1> hyperparameters) const {
  // Without hyperparameters the NaN entries cannot mark the cache as empty.
  if (!has_cached_point_) return false;
  if (hyperparameters.size() != cached_hyperparameters_.size()) return false;
  for (index_t j = 0; j < hyperparameters.size(); ++j)
    if (!(hyperparameters[j] == cached_hyperparameters_[j])) return false;
  return true;
}

bool aloocv_objective::solve_subobjective(n_array_view<const double, 1> hyperparameters) {
  if (matches_cached_point(hyperparameters)) return solved_;
  if (hyperparameters.size() != num_hyperparameters())
    throw std::invalid_argument("hyperparameter vector has the wrong size");

  assign(cached_hyperparameters_, hyperparameters);
  has_cached_point_ = true;
  solved_ = false;
  try {
    solved_ = solver_->solve(hyperparameters, warm_start_);
  } catch (...) {
    // The solver's state is unknown: no point may be answered from the cache.
    has_cached_point_ = false;
    throw;
  }
  // A failure stays cached with h: the same point is not solved again.
  if (!solved_) return false;

  solver_->hessian_operator().leverages(leverages_);
  const auto curvature = solver_->loss_derivative2();
  const auto slope = solver_->loss_derivative1();
  const auto predictor = solver_->linear_predictor();
  // u~_i = u_i + t_i l'_i / (1 - t_i l''_i): one Newton step on the loss of
  // sample i, with the leverage deflated by that sample's own curvature.
  for (index_t i = 0; i < predictor.size(); ++i) {
    const double t = leverages_[i];
    alo_predictions_[i] = (t * slope[i]) / (1.0 - t * curvature[i]) + predictor[i];
  }
  return true;
}

bool aloocv_objective::compute_value(n_array_view<const double, 1> hyperparameters,
                                     double& value) {
  if (!solve_subobjective(hyperparameters)) return false;
  scoped_allocator scratch;
  n_array<double, 1> losses(targets_.size(), &scratch);
  if (!loss_link_->l(targets_, alo_predictions_, losses)) return false;
  value = neumaier_sum(losses);
  return std::isfinite(value);
}

void aloocv_objective::rebase(n_array_view<const double, 1> hyperparameters) {
  // Outside an optimizer run a caller may rebase anywhere; where the inner
  // problem has no solution the warm start simply stays.
  if (!solve_subobjective(hyperparameters)) return;
  assign(warm_start_, solver_->weights());
}

bool aloocv_objective::compute_gradient_and_hessian(
    n_array_view<const double, 1> hyperparameters, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  const index_t m = hyperparameters.size();
  if (gradient.size() != m || hessian.rows() != m || hessian.cols() != m)
    throw std::invalid_argument("gradient or Hessian has the wrong size");
  if (!solve_subobjective(hyperparameters)) return false;
  return compute_derivatives(hyperparameters, gradient, hessian);
}

std::unique_ptr<aloocv_objective> make_aloocv_objective(
    const model_normalizer& normalizer, bool regularize_intercept,
    std::shared_ptr<const trust_region_optimizer> weight_optimizer,
    std::shared_ptr<const linear_loss_link> loss_link,
    std::shared_ptr<const regularizer> regularizer, n_array_view<const double, 2> features,
    n_array_view<const double, 1> targets) {
  check_data(features.rows(), targets.size());
  const index_t n = features.rows();
  const index_t p = normalizer.num_normalized_features();
  n_array<double, 2> normalized_features(n, p);
  normalizer.normalize_features(features, normalized_features);
  n_array<double, 1> normalized_targets(n);
  normalizer.normalize_targets(targets, normalized_targets);
  regularizer = regularizer_or_default(regularizer, p, features.cols(), regularize_intercept);
  return std::make_unique<aloocv_objective>(std::move(weight_optimizer), loss_link,
                                            std::move(regularizer),
                                            std::move(normalized_features),
                                            std::move(normalized_targets));
}

}  // namespace norla::model::linear_linked_detail
