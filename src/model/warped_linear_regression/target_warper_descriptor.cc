#include "model/warped_linear_regression/target_warper_descriptor.h"

#include <utility>

namespace norla::model {

std::unique_ptr<target_warper> target_warper_descriptor::make_warper(
    n_array<double, 1> parameters, n_array_view<const double, 1> targets) const {
  return make_warper(std::move(parameters), targets, 0.0, 1.0);
}

}  // namespace norla::model
