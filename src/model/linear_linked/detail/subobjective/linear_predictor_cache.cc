/*
 * Keeps u = X w for the last weights passed to update, and recomputes it only when those weights
 * differ from the stored point. holds first compares sizes and then entries. update copies the new
 * point before forming the product, so the point and u describe the same w once it returns.
 */
#include "model/linear_linked/detail/subobjective/linear_predictor_cache.h"

#include <algorithm>

#include "common/panic.h"
#include "common/row_parallel_products.h"

namespace norla::model::linear_linked_detail {

// point_ gets p entries and linear_predictor_ gets n; both are sized once here, and update panics
// on weights of any other length.
linear_predictor_cache::linear_predictor_cache(n_array_view<const double, 2> features)
    : features_(features), point_(features.cols()), linear_predictor_(features.rows()) {}

bool linear_predictor_cache::holds(n_array_view<const double, 1> weights) const {
  return holds_point_ && weights.size() == point_.size() &&
         std::equal(weights.begin(), weights.end(), point_.begin());
}

bool linear_predictor_cache::update(n_array_view<const double, 1> weights) {
  if (weights.size() != features_.cols())
    panic("weights must have one entry per feature", __LINE__, __FILE__);
  // Returning false on a repeated point lets the subobjective keep loss derivatives already
  // computed at that u.
  if (holds(weights)) return false;
  std::copy(weights.begin(), weights.end(), point_.begin());
  // An empty X gives zeros, so u is defined without features.
  row_parallel::multiply(features_.rows(), features_.cols(), 1.0, features_.data(),
                         features_.rows(), weights.data(), 0.0, linear_predictor_.data());
  // This is set only after both the copy and the product, so holds never matches a point whose u
  // was not formed.
  holds_point_ = true;
  return true;
}

}  // namespace norla::model::linear_linked_detail
