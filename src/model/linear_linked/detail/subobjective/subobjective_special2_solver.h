// The inner problem by Newton's method with the Woodbury operator, for fewer
// samples than features.
#pragma once

#include <memory>

#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/detail/subobjective/newton_subobjective.h"
#include "model/linear_linked/detail/subobjective/subobjective_solver.h"
#include "n_array/n_array.h"
#include "optimization/newton_optimizer.h"

namespace norla::model::linear_linked_detail {

class subobjective_special2_solver final : public subobjective_solver {
 public:
  // Both components must support the Woodbury solve. targets y (n) and
  // features X (n x p) are kept alive by the caller.
  subobjective_special2_solver(std::shared_ptr<const linear_loss_link> loss_link,
                               std::shared_ptr<const regularizer> regularizer,
                               n_array_view<const double, 1> targets,
                               n_array_view<const double, 2> features);

  n_array_view<const double, 1> weights() const override { return solved_weights_; }
  n_array_view<const double, 1> linear_predictor() const override {
    return newton_subobjective_.linear_predictor();
  }
  n_array_view<const double, 1> loss_derivative1() const override {
    return newton_subobjective_.loss_derivative1();
  }
  n_array_view<const double, 1> loss_derivative2() const override {
    return newton_subobjective_.hessian_operator().loss_curvature();
  }
  inverse_subobjective_hessian_operator& hessian_operator() override {
    return newton_subobjective_.hessian_operator();
  }

  bool solve(n_array_view<const double, 1> hyperparameters,
             n_array_view<const double, 1> initial_weights) override;

 private:
  newton_optimizer optimizer_;
  newton_subobjective newton_subobjective_;
  n_array<double, 1> solved_weights_;
};

}  // namespace norla::model::linear_linked_detail
