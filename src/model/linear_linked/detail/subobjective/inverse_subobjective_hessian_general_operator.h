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
    held_ = held_product::none;
  }

  // Meaningful only after a successful factorize; without a factor they
  // answer NaN.
  void apply(n_array_view<double, 2> block) const override;
  // Leaves X L^-T behind, so that the product below needs one more solve.
  void leverages(n_array_view<double, 1> out) override;
  // H^-1 X^T (p x n), from the product the leverages leave behind when it is
  // held, else formed anew.
  n_array_view<const double, 2> inverse_hessian_times_transposed_design() override;
  // W = X L^-T (n x p; row i is (L^-1 x_i)^T) for the current factor: the
  // half-way product the leverages leave behind, formed anew when none is held
  // (no leverages since the factorization, or the product above has replaced
  // it).
  n_array_view<const double, 2> factor_solved_design();

  // L (lower triangle, leading dimension = rows); empty before the first
  // factorization and after a failed one.
  n_array_view<const double, 2> factor() const { return factor_; }
  n_array_view<const double, 2> features() const { return features_; }

 private:
  enum class held_product { none, solved_design, inverse_product };

  bool has_factor() const;
  // work_ = X L^-T and, unless null, the n leverages (NaN without a factor).
  void solve_design_with_factor(double* leverages = nullptr);

  n_array_view<const double, 2> features_;
  n_array_view<const double, 2> factor_;
  held_product held_ = held_product::none;
  // n x p: X L^-T, or X H^-1 on the way to the product. The right-hand solve
  // runs on copies of X's rows (no transposition) and is the faster side of
  // the kit's triangular solve for this shape.
  n_array<double, 2> work_;
  n_array<double, 2> product_;  // p x n: H^-1 X^T, allocated on first request
};

}  // namespace norla::model::linear_linked_detail
