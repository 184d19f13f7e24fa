// The loss part X^T diag(l'') X of the inner objective's Hessian.
#pragma once

#include <memory>

#include "model/linear_linked/detail/weighted_gram_builder.h"
#include "model/linear_linked/linear_loss_link.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

class subobjective_computation_helper {
 public:
  virtual ~subobjective_computation_helper() = default;

  // Writes the lower triangle of X^T diag(d) X into hessian (p x p); the
  // strict upper triangle is never touched.
  virtual bool compute_loss_hessian(n_array_view<const double, 1> loss_derivative2,
                                    n_array_view<double, 2, symmetric_structure> hessian) = 0;
};

// Any curvature d: the rows of X scaled by sqrt|d| and added by symmetric
// rank-k updates, with the work arrays kept between calls.
class subobjective_general_computation_helper final : public subobjective_computation_helper {
 public:
  explicit subobjective_general_computation_helper(n_array_view<const double, 2> features)
      : features_(features) {}

  bool compute_loss_hessian(n_array_view<const double, 1> loss_derivative2,
                            n_array_view<double, 2, symmetric_structure> hessian) override;

 private:
  n_array_view<const double, 2> features_;
  weighted_gram_builder gram_;
};

// A loss of degree at most 2 has one constant curvature c: c X^T X is formed
// once and d is not read.
class subobjective_special_computation_helper final : public subobjective_computation_helper {
 public:
  subobjective_special_computation_helper(const linear_loss_link& loss_link,
                                          n_array_view<const double, 2> features);

  bool compute_loss_hessian(n_array_view<const double, 1> loss_derivative2,
                            n_array_view<double, 2, symmetric_structure> hessian) override;

 private:
  n_array<double, 2> loss_hessian_;  // p x p, lower triangle c X^T X
};

std::unique_ptr<subobjective_computation_helper> make_subobjective_computation_helper(
    const linear_loss_link& loss_link, n_array_view<const double, 2> features);

}  // namespace norla::model::linear_linked_detail
