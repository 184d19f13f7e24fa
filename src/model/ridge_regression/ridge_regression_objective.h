// The common interface of the ridge hyperparameter criteria.
#pragma once

#include <memory>

#include "n_array/n_array.h"
#include "optimization/second_order_objective.h"

namespace norla::model::ridge_regression_detail {

// A criterion of the k ridge hyperparameters λ of a normalized design X'
// (n x p) and targets y'. Hyperparameter j < k penalizes column j with λ_j²;
// columns k to p - 1 are unpenalized. Every criterion judges the penalized
// fit w = (X'ᵀX' + Λ²)⁻¹ X'ᵀy', Λ² = diag(λ_0², ..., λ_{k-1}², 0, ..., 0), and
// hands it back through compute_weights.
//
// A hyperparameter that is zero or not finite makes every operation undefined
// (false): the criteria work in the scaled system D⁻¹(X'ᵀX' + Λ²)D⁻¹ with
// D = diag(λ, 1), which needs every λ_j to be non-zero.
class ridge_regression_objective : public second_order_objective {
 public:
  // Writes the penalized fit for λ (k <= p entries) into weights (p entries).
  // False, with weights untouched, when the fit is not defined or not finite.
  virtual bool compute_weights(n_array_view<const double, 1> hyperparameters,
                               n_array_view<double, 1> weights) const = 0;

  // Told before a search that asks for derivatives wherever it takes a
  // value: the criterion may then keep, from the first value on, what the
  // derivatives reuse. Results do not change.
  virtual void expect_derivatives() {}

  // The criterion as a function of one penalty shared by the first
  // num_penalized columns (its one variable λ standing for λ_j = λ), when it
  // has a cheaper form for that than the general one; null otherwise. Its
  // value and derivatives are those of this criterion along λ_j = λ.
  virtual std::unique_ptr<second_order_objective> shared_penalty_form(
      index_t /*num_penalized*/) const {
    return nullptr;
  }

  // The criterion in penalties tied in groups (λ_j = μ_{groups[j]}, one
  // entry per hyperparameter) when it has a cheaper form for that than
  // gathering its full derivatives; null otherwise. The form evaluates in this
  // objective's state: it must not outlive it, nor be used beside it.
  virtual std::unique_ptr<second_order_objective> grouped_form(
      n_array_view<const index_t, 1> /*groups*/) {
    return nullptr;
  }
};

}  // namespace norla::model::ridge_regression_detail
