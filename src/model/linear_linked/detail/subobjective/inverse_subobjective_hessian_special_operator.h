// H^-1 for fewer samples than features, through the Woodbury identity.
//
// Variables with positive regularizer curvature (S) are inverted with
//   H_SS^-1 = Lambda_S^-1 - W^T D^1/2 (I + D^1/2 K D^1/2)^-1 D^1/2 W,
//   W = X_S Lambda_S^-1 (n x s), K = W X_S^T (n x n),
// which factorizes only n x n matrices. The remaining variables (Z, curvature
// exactly zero or negative) form a Schur block of their own:
//   C = A_ZZ - B^T H_SS^-1 B, A_ZZ = X_Z^T D X_Z + diag(Lambda_Z), B = X_S^T D X_Z.
#pragma once

#include <cstdint>
#include <memory>

#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_operator.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

class inverse_subobjective_hessian_special_operator final
    : public inverse_subobjective_hessian_operator {
 public:
  // targets y (n) and features X (n x p) are kept alive by the caller. A loss
  // of degree at most 2 has a constant curvature, evaluated here once.
  inverse_subobjective_hessian_special_operator(std::shared_ptr<const linear_loss_link> loss_link,
                                                std::shared_ptr<const regularizer> regularizer,
                                                n_array_view<const double, 1> targets,
                                                n_array_view<const double, 2> features);
  ~inverse_subobjective_hessian_special_operator() override;

  // Called at the start of an inner solve. Refreshes what depends on h alone;
  // false when the curvature is undefined or the factorization fails.
  bool update_hyperparameters(n_array_view<const double, 1> hyperparameters);

  // Called at every new point w of the inner solve, with u = X w; refreshes
  // and refactorizes what depends on the weights. False on failure.
  bool update_weights(n_array_view<const double, 1> hyperparameters,
                      n_array_view<const double, 1> weights,
                      n_array_view<const double, 1> linear_predictor);

  // Precondition for the three operations: the last update succeeded and
  // left a factorization.
  void apply(n_array_view<double, 2> block) const override;
  void leverages(n_array_view<double, 1> out) override;
  n_array_view<const double, 2> inverse_hessian_times_transposed_design() override;

  // D = l''(y, u), n entries, and Lambda = r''(w; h), p entries.
  n_array_view<const double, 1> loss_curvature() const { return loss_curvature_; }
  n_array_view<const double, 1> regularizer_curvature() const { return regularizer_curvature_; }

 private:
  class woodbury_factorization;

  bool refresh_regularizer_curvature(n_array_view<const double, 1> hyperparameters,
                                     n_array_view<const double, 1> weights);

  std::shared_ptr<const linear_loss_link> loss_link_;
  std::shared_ptr<const regularizer> regularizer_;
  n_array_view<const double, 2> features_;
  n_array_view<const double, 1> targets_;
  n_array<double, 1> loss_curvature_;
  n_array<double, 1> regularizer_curvature_;
  bool factorized_ = false;  // the last update left a usable factorization
  bool product_valid_ = false;
  n_array<double, 2> product_;  // p x n, H^-1 X^T when product_valid_
  std::unique_ptr<woodbury_factorization> woodbury_;
};

}  // namespace norla::model::linear_linked_detail
