// The inner problem in closed form for a quadratic loss with a quadratic
// penalty (the l2 link with the ridge regularizer).
//
// With l''= c constant, grad F(w) = g0 + c X^T X w + diag(r'') w, g0 = X^T l'(y, 0),
// so the minimiser solves (c X^T X + diag(r'')) w = -g0.
#pragma once

#include <memory>

#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_general_operator.h"
#include "model/linear_linked/detail/subobjective/subobjective_solver.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

class subobjective_special1_solver final : public subobjective_solver {
 public:
  // Both components must have degree 2. targets y (n) and features X (n x p)
  // are kept alive by the caller.
  subobjective_special1_solver(std::shared_ptr<const linear_loss_link> loss_link,
                               std::shared_ptr<const regularizer> regularizer,
                               n_array_view<const double, 1> targets,
                               n_array_view<const double, 2> features);

  n_array_view<const double, 1> weights() const override { return solved_weights_; }
  n_array_view<const double, 1> linear_predictor() const override { return predictor_; }
  n_array_view<const double, 1> loss_derivative1() const override { return loss_gradient_; }
  n_array_view<const double, 1> loss_derivative2() const override { return loss_curvature_; }
  inverse_subobjective_hessian_operator& hessian_operator() override { return inverse_hessian_; }

  // initial_weights is only handed to r'' (which does not read it).
  bool solve(n_array_view<const double, 1> hyperparameters,
             n_array_view<const double, 1> initial_weights) override;

 private:
  std::shared_ptr<const linear_loss_link> loss_link_;
  std::shared_ptr<const regularizer> regularizer_;
  n_array_view<const double, 2> features_;
  n_array_view<const double, 1> targets_;
  n_array<double, 2, symmetric_structure> base_hessian_;  // c X^T X
  n_array<double, 1> solved_weights_;
  n_array<double, 1> predictor_;
  n_array<double, 1> base_gradient_;   // X^T l'(y, 0)
  n_array<double, 1> loss_gradient_;   // l'(y, u)
  n_array<double, 1> loss_curvature_;  // l'' = c
  n_array<double, 2, symmetric_structure> hessian_;  // c X^T X + diag(r''), then its factor
  inverse_subobjective_hessian_general_operator inverse_hessian_;
};

}  // namespace norla::model::linear_linked_detail
