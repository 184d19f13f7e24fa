// Approximate leave-one-out cross-validation loss as a function of the
// regularization hyperparameters of a linear-linked model.
//
// For hyperparameters h the inner problem min_w sum_i l(y_i, x_i.w) + r(w; h)
// is solved once; the prediction for sample i of a fit without it is then
// approximated by one Newton step from the full fit,
//   u~_i = u_i + t_i l'_i / (1 - t_i l''_i),  t_i = x_i^T H^-1 x_i,
// and the objective is f(h) = sum_i l(y_i, u~_i). Its gradient and Hessian are
// exact: every dependence on h through w(h) is differentiated implicitly.
#pragma once

#include <memory>

#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/model_normalizer.h"
#include "n_array/n_array.h"
#include "optimization/optimization_objective_helper.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model::linear_linked_detail {

class aloocv_computation_helper;
class subobjective_solver;

// Points h must have num_hyperparameters() entries (std::invalid_argument
// otherwise). The inner solve is cached with its point, failures included, and
// repeated only for a point that differs in some entry (IEEE comparison).
class aloocv_objective final : public optimization_objective_helper {
 public:
  // features: the normalized n x p matrix X; targets: the normalized n
  // targets. Both are kept for the objective's life. The weight optimizer is
  // handed to the inner solver that needs it. Throws std::runtime_error when
  // the sizes disagree or there are no samples.
  aloocv_objective(std::shared_ptr<const trust_region_optimizer> weight_optimizer,
                   const std::shared_ptr<const linear_loss_link>& loss_link,
                   std::shared_ptr<const regularizer> regularizer, n_array<double, 2>&& features,
                   n_array<double, 1>&& targets);
  ~aloocv_objective() override;

  aloocv_objective(const aloocv_objective&) = delete;
  aloocv_objective& operator=(const aloocv_objective&) = delete;

  // f(h); false (value untouched) when the inner solve fails or the loss is
  // undefined, false (value written) when the sum is not finite.
  bool compute_value(n_array_view<const double, 1> hyperparameters, double& value) override;

  // Solves at h and, on success, starts every later inner solve from the
  // weights found there. A failed solve leaves the warm start as it was.
  void rebase(n_array_view<const double, 1> hyperparameters) override;

  // Exact gradient and Hessian (lower triangle only) of f at h; false when the
  // inner solve fails or any entry is not finite.
  bool compute_gradient_and_hessian(
      n_array_view<const double, 1> hyperparameters, n_array_view<double, 1> gradient,
      n_array_view<double, 2, symmetric_structure> hessian) override;

  // The p weights of the inner solve at the last point evaluated. Meaningful
  // only when that solve succeeded: callers that need the weights of a
  // particular h evaluate compute_value at h first and check its result.
  n_array_view<const double, 1> weights() const;

  index_t num_hyperparameters() const;
  n_array_view<const double, 2> features() const { return features_; }
  n_array_view<const double, 1> targets() const { return targets_; }

 private:
  bool solve_subobjective(n_array_view<const double, 1> hyperparameters);
  bool matches_cached_point(n_array_view<const double, 1> hyperparameters) const;
  // Gradient and Hessian at the point of the last successful solve.
  bool compute_derivatives(n_array_view<const double, 1> hyperparameters,
                           n_array_view<double, 1> gradient,
                           n_array_view<double, 2, symmetric_structure> hessian);

  std::shared_ptr<const linear_loss_link> loss_link_;
  std::shared_ptr<const regularizer> regularizer_;
  n_array<double, 2> features_;
  n_array<double, 1> targets_;
  std::unique_ptr<aloocv_computation_helper> computation_helper_;
  std::unique_ptr<subobjective_solver> solver_;
  bool solved_ = false;
  bool has_cached_point_ = false;  // false until the first solve
  n_array<double, 1> cached_hyperparameters_;
  n_array<double, 1> warm_start_;
  n_array<double, 1> leverages_;
  n_array<double, 1> alo_predictions_;
};

// Normalizes the features (n x p0, the caller's units) and targets (n) with a
// normalizer built from the same data, and builds the objective over them.
// Without a regularizer, a ridge penalty with one hyperparameter shared by
// every feature weight; the intercept weight (when the normalizer appends the
// intercept column) shares it when regularize_intercept, else is fixed at 0.
// Throws std::runtime_error when the row count and the target count differ or
// there are no rows.
std::unique_ptr<aloocv_objective> make_aloocv_objective(
    const model_normalizer& normalizer, bool regularize_intercept,
    std::shared_ptr<const trust_region_optimizer> weight_optimizer,
    std::shared_ptr<const linear_loss_link> loss_link,
    std::shared_ptr<const regularizer> regularizer, n_array_view<const double, 2> features,
    n_array_view<const double, 1> targets);

}  // namespace norla::model::linear_linked_detail
