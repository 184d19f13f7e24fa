#include "model/linear_linked/detail/aloocv_computation_helper.h"

#include "model/linear_linked/detail/aloocv_general_computation_helper.h"
#include "model/linear_linked/detail/aloocv_special1_computation_helper.h"
#include "model/linear_linked/detail/aloocv_special2_computation_helper.h"

namespace norla::model::linear_linked_detail {

// The inner solvers pick the general (Cholesky) operator whenever this picks
// the general or special1 helper, which read its factor.
std::unique_ptr<aloocv_computation_helper> make_aloocv_computation_helper(
    const linear_loss_link& loss_link, n_array_view<const double, 2> features) {
  if (loss_link.degree() > 2) {
    if (features.rows() < features.cols())
      return std::make_unique<aloocv_special2_computation_helper>(features);
    return std::make_unique<aloocv_general_computation_helper>(features);
  }
  return std::make_unique<aloocv_special1_computation_helper>(features);
}

}  // namespace norla::model::linear_linked_detail
