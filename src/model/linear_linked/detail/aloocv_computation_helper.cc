/*
 * Supplies the default weighted-leverage computation that helpers inherit, and the factory that
 * picks a helper from the loss degree and the feature shape. The default forms the full pair
 * matrix of leverage second derivatives in scratch and reduces it with a single BLAS product.
 */
#include "model/linear_linked/detail/aloocv_computation_helper.h"

#include "common/blas.h"
#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/aloocv_general_computation_helper.h"
#include "model/linear_linked/detail/aloocv_special1_computation_helper.h"
#include "model/linear_linked/detail/aloocv_special2_computation_helper.h"

namespace norla::model::linear_linked_detail {

bool aloocv_computation_helper::compute_weighted_leverage_derivatives(
    const leverage_derivative_inputs& inputs, n_array_view<const double, 1> sample_weights,
    n_array_view<double, 2> leverage_derivative1,
    n_array_view<double, 1> weighted_leverage_derivative2) {
  const index_t n = leverage_derivative1.rows();
  const index_t num_pairs = weighted_leverage_derivative2.size();
  scoped_allocator scratch;
  // This array is n x P, column-major with leading dimension n, which is the layout the gemv call
  // below reads.
  n_array<double, 2> leverage_derivative2(n, num_pairs, &scratch);
  if (!compute_leverage_derivatives(inputs, leverage_derivative1, leverage_derivative2))
    return false;
  // With no pairs there is nothing to sum, so gemv is skipped.
  if (num_pairs == 0) return true;
  // The transposed product gives entry ab = sum_i q_i T2(i, ab).
  blas::gemv(blas::transpose, n, num_pairs, 1.0, leverage_derivative2.data(), n,
             sample_weights.data(), 1, 0.0, weighted_leverage_derivative2.data(), 1);
  return true;
}

// The inner solvers pick the general (Cholesky) operator whenever this picks
// the general or special1 helper, which read its factor.
std::unique_ptr<aloocv_computation_helper> make_aloocv_computation_helper(
    const linear_loss_link& loss_link, n_array_view<const double, 2> features) {
  if (picks_general_helper(loss_link, features))
    return std::make_unique<aloocv_general_computation_helper>(features);
  if (loss_link.degree() > 2) return std::make_unique<aloocv_special2_computation_helper>(features);
  return std::make_unique<aloocv_special1_computation_helper>(features);
}

bool picks_general_helper(const linear_loss_link& loss_link,
                          n_array_view<const double, 2> features) {
  // Example: a degree-3 loss with 100 rows and 10 columns picks the general helper, and with 5
  // rows picks special2; a degree-2 loss always gets special1.
  return loss_link.degree() > 2 && features.rows() >= features.cols();
}

}  // namespace norla::model::linear_linked_detail
