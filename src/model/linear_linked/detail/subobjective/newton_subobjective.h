// The inner objective F(w) = sum_i l(y_i, u_i) + r(w; h), u = X w, for the
// Newton optimizer: value, and gradient with the step -H^-1 g, H^-1 applied
// by the Woodbury operator without forming the p x p Hessian.
#pragma once

#include <memory>

#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/detail/subobjective/linear_predictor_cache.h"
#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_special_operator.h"
#include "n_array/n_array.h"
#include "optimization/newton_objective.h"

namespace norla::model::linear_linked_detail {

class newton_subobjective final : public newton_objective {
 public:
  // features X (n x p) and targets y (n) are kept alive by the caller.
  newton_subobjective(std::shared_ptr<const linear_loss_link> loss_link,
                      std::shared_ptr<const regularizer> regularizer,
                      n_array_view<const double, 2> features,
                      n_array_view<const double, 1> targets);

  newton_subobjective(const newton_subobjective&) = delete;
  newton_subobjective& operator=(const newton_subobjective&) = delete;

  // Starts a new inner problem at h and updates the operator there; false
  // when that update fails.
  bool set_hyperparameters(n_array_view<const double, 1> hyperparameters);

  bool compute_value(n_array_view<const double, 1> weights, double& value) override;
  // The step is -H^-1 g with H^-1 from the operator updated at w.
  bool compute_gradient_and_newton_step(n_array_view<const double, 1> weights,
                                        n_array_view<double, 1> gradient,
                                        n_array_view<double, 1> step) override;

  n_array_view<const double, 1> hyperparameters() const { return hyperparameters_; }
  n_array_view<const double, 1> linear_predictor() const {
    return predictor_.linear_predictor();
  }
  // l'(y, u) of the last gradient-and-step evaluation.
  n_array_view<const double, 1> loss_derivative1() const { return loss_derivative1_; }
  inverse_subobjective_hessian_special_operator& hessian_operator() { return hessian_operator_; }
  const inverse_subobjective_hessian_special_operator& hessian_operator() const {
    return hessian_operator_;
  }

 private:
  std::shared_ptr<const linear_loss_link> loss_link_;
  std::shared_ptr<const regularizer> regularizer_;
  n_array_view<const double, 2> features_;
  n_array_view<const double, 1> targets_;
  n_array<double, 1> hyperparameters_;
  linear_predictor_cache predictor_;
  n_array<double, 1> loss_derivative1_;
  inverse_subobjective_hessian_special_operator hessian_operator_;
};

}  // namespace norla::model::linear_linked_detail
