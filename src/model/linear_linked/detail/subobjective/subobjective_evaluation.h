// Pieces of the inner objective F(w) = sum_i l(y_i, u_i) + r(w; h), u = X w,
// shared by the trust-region and Newton presentations of it.
#pragma once

#include "common/neumaier_sum.h"
#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/linear_linked/detail/subobjective/linear_predictor_cache.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

// The compensated sum used for summed losses.
using norla::neumaier_sum;

// value = sum_i l(y_i, u_i) (compensated) + r(w; h); true exactly when every
// piece is defined and the total is finite.
bool compute_subobjective_value(const linear_loss_link& loss_link, const regularizer& regularizer,
                                n_array_view<const double, 1> targets,
                                n_array_view<const double, 1> linear_predictor,
                                n_array_view<const double, 1> hyperparameters,
                                n_array_view<const double, 1> weights, double& value);

// gradient += r'(w; h); true exactly when r' is defined and every entry of the
// sum is finite.
bool add_regularizer_gradient(const regularizer& regularizer,
                              n_array_view<const double, 1> hyperparameters,
                              n_array_view<const double, 1> weights,
                              n_array_view<double, 1> gradient);

// diag(hessian) += r''(w; h); true exactly when r'' is defined and every entry
// of the lower triangle is then finite.
bool add_regularizer_hessian(const regularizer& regularizer,
                             n_array_view<const double, 1> hyperparameters,
                             n_array_view<const double, 1> weights,
                             n_array_view<double, 2, symmetric_structure> hessian);

// stored = h, reallocated when the size differs.
void store_hyperparameters(n_array_view<const double, 1> hyperparameters,
                           n_array<double, 1>& stored_hyperparameters);

// Starts a new inner problem at h: stored = h (reallocated when the size
// differs) and the predictor cache emptied, so that the next evaluation
// recomputes u.
void start_inner_problem(n_array_view<const double, 1> hyperparameters,
                         n_array<double, 1>& stored_hyperparameters,
                         linear_predictor_cache& predictor);

}  // namespace norla::model::linear_linked_detail
