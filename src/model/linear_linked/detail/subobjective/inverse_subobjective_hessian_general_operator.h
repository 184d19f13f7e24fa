// H^-1 through the lower Cholesky factor of a dense p x p Hessian.
#pragma once

#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_operator.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

class inverse_subobjective_hessian_general_operator final
    : public inverse_subobjective_hessian_operator {
 public:
  // features: X, n x p, kept alive by the caller.
  explicit inverse_subobjective_hessian_general_operator(n_array_view<const double, 2> features);

  // Factorizes H = L L^T in place over the lower triangle of hessian, whose
  // storage stays the caller's and must stay unchanged until the next call.
  // False when H is not (numerically) positive definite; the operator is then
  // unusable until a later factorization succeeds.
  bool factorize(n_array_view<double, 2, symmetric_structure> hessian);
  // Forgets the factor, as a failed factorization does.
  void discard_factor() {
    factor_ = {};
    partial_product_ = false;
  }

  // Meaningful only after a successful factorize; without a factor they
  // answer NaN.
  void apply(n_array_view<double, 2> block) const override;
  // Leaves L^-1 X^T behind, so that the product below needs one more solve.
  void leverages(n_array_view<double, 1> out) override;
  // Precondition: leverages has run since the last factorize.
  n_array_view<const double, 2> inverse_hessian_times_transposed_design() override;
  // L^-1 X^T (p x n) for the current factor: the half-way product the
  // leverages leave behind, formed anew when none is held (no leverages since
  // the factorization, or the product above has replaced it).
  n_array_view<const double, 2> factor_solved_transposed_design();

  // L (lower triangle, leading dimension = rows); empty before the first
  // factorization and after a failed one.
  n_array_view<const double, 2> factor() const { return factor_; }
  n_array_view<const double, 2> features() const { return features_; }

 private:
  bool has_factor() const;
  // work_ = L^-1 X^T (NaN without a factor).
  void solve_transposed_design_with_factor();

  n_array_view<const double, 2> features_;
  n_array_view<const double, 2> factor_;
  bool partial_product_ = false;  // work_ holds L^-1 X^T rather than H^-1 X^T
  n_array<double, 2> work_;       // p x n
};

}  // namespace norla::model::linear_linked_detail
