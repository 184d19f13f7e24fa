// The inner problem by the model's trust-region weight optimizer.
#pragma once

#include <memory>

#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_general_operator.h"
#include "model/linear_linked/detail/subobjective/subobjective.h"
#include "model/linear_linked/detail/subobjective/subobjective_solver.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model::linear_linked_detail {

// Solves with the shared trust-region optimizer, then evaluates once more at the returned weights
// and factorizes the Hessian there, so that the inverse operator matches the solution.
class subobjective_general_solver final : public subobjective_solver {
 public:
  // targets y (n) and features X (n x p) are kept alive by the caller.
  subobjective_general_solver(std::shared_ptr<const trust_region_optimizer> weight_optimizer,
                              std::shared_ptr<const linear_loss_link> loss_link,
                              std::shared_ptr<const regularizer> regularizer,
                              n_array_view<const double, 1> targets,
                              n_array_view<const double, 2> features);

  n_array_view<const double, 1> weights() const override { return solved_weights_; }
  n_array_view<const double, 1> linear_predictor() const override {
    // u, l' and l'' belong to the subobjective and reflect its latest evaluation, which solve
    // places at the solved weights.
    return subobjective_.linear_predictor();
  }
  n_array_view<const double, 1> loss_derivative1() const override {
    return subobjective_.loss_derivative1();
  }
  n_array_view<const double, 1> loss_derivative2() const override {
    return subobjective_.loss_derivative2();
  }
  // Holds the factor from the last solve; that factor is discarded when the final evaluation
  // fails.
  inverse_subobjective_hessian_operator& hessian_operator() override { return inverse_hessian_; }

  bool solve(n_array_view<const double, 1> hyperparameters,
             n_array_view<const double, 1> initial_weights) override;

 private:
  std::shared_ptr<const trust_region_optimizer> weight_optimizer_;
  // Owns the loss link, the regularizer, X and y, and keeps u and the loss derivatives from its
  // latest evaluation.
  subobjective subobjective_;
  n_array<double, 1> solved_weights_;
  n_array<double, 2, symmetric_structure> hessian_;  // H at w, then its Cholesky factor
  // Built from X alone; it receives H through factorize at the end of each solve.
  inverse_subobjective_hessian_general_operator inverse_hessian_;
};

}  // namespace norla::model::linear_linked_detail
