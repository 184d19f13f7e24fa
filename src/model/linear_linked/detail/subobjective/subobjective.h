// The inner objective F(w) = sum_i l(y_i, u_i) + r(w; h), u = X w, for a
// trust-region optimizer: value, and gradient with Hessian together.
#pragma once

#include <memory>

#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/detail/subobjective/linear_predictor_cache.h"
#include "model/linear_linked/detail/subobjective/subobjective_computation_helper.h"
#include "n_array/n_array.h"
#include "optimization/optimization_objective_helper.h"

namespace norla::model::linear_linked_detail {

class subobjective final : public optimization_objective_helper {
 public:
  // features X (n x p) and targets y (n) are kept alive by the caller. The
  // hyperparameters start as NaN: call set_hyperparameters before evaluating.
  subobjective(std::shared_ptr<const linear_loss_link> loss_link,
               std::shared_ptr<const regularizer> regularizer,
               n_array_view<const double, 2> features, n_array_view<const double, 1> targets);

  subobjective(const subobjective&) = delete;
  subobjective& operator=(const subobjective&) = delete;

  // Starts a new inner problem at h; the next evaluation recomputes u.
  void set_hyperparameters(n_array_view<const double, 1> hyperparameters);
  // The same over a design that has not changed since the last evaluation: u,
  // l', l'' and the loss part of the derivatives do not depend on h, so the
  // last point's are kept, and a warm start there (the usual start of the
  // next inner problem) does not form X^T diag(l'') X again.
  void change_hyperparameters(n_array_view<const double, 1> hyperparameters);

  bool compute_value(n_array_view<const double, 1> weights, double& value) override;
  bool compute_gradient_and_hessian(n_array_view<const double, 1> weights,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) override;

  n_array_view<const double, 1> hyperparameters() const { return hyperparameters_; }
  // u = X w at the weights of the last evaluation.
  n_array_view<const double, 1> linear_predictor() const {
    return predictor_.linear_predictor();
  }
  // l'(y, u) and l''(y, u) of the last gradient-and-Hessian evaluation.
  n_array_view<const double, 1> loss_derivative1() const { return loss_derivative1_; }
  n_array_view<const double, 1> loss_derivative2() const { return loss_derivative2_; }

 private:
  // l', l'', X^T l' and X^T diag(l'') X at the predictor's point.
  bool compute_loss_derivatives();

  std::shared_ptr<const linear_loss_link> loss_link_;
  std::shared_ptr<const regularizer> regularizer_;
  n_array_view<const double, 2> features_;
  n_array_view<const double, 1> targets_;
  n_array<double, 1> hyperparameters_;
  linear_predictor_cache predictor_;
  n_array<double, 1> loss_derivative1_;
  n_array<double, 1> loss_derivative2_;
  // X^T l' and X^T diag(l'') X (lower triangle) at the predictor's point,
  // valid while loss_derivatives_current_: they do not depend on h, and the
  // optimizer's last evaluation is usually repeated by the solver at the
  // weights it returns.
  n_array<double, 1> loss_gradient_;
  n_array<double, 2> loss_hessian_;
  bool loss_derivatives_current_ = false;
  std::unique_ptr<subobjective_computation_helper> computation_helper_;
};

}  // namespace norla::model::linear_linked_detail
