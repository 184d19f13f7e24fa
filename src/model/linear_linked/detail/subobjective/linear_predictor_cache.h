// The linear predictor u = X w of the inner objective, kept with the weights
// it belongs to so that the value, gradient and Hessian at one point share it.
#pragma once

#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

class linear_predictor_cache {
 public:
  // features X (n x p) are kept alive by the caller. The cache starts empty.
  explicit linear_predictor_cache(n_array_view<const double, 2> features);

  // Forgets the point: the next update recomputes u whatever the weights.
  void clear() { holds_point_ = false; }

  // Recomputes u = X w unless the cache holds exactly these weights (IEEE
  // equality entry by entry, so a NaN entry never matches); true when it
  // recomputed. Emptiness is a flag of its own: with no features every weight
  // vector is empty and would otherwise compare equal to a point never
  // evaluated.
  bool update(n_array_view<const double, 1> weights);

  // True when the cache holds a point equal to w in the sense of update.
  bool holds(n_array_view<const double, 1> weights) const;

  n_array_view<const double, 1> linear_predictor() const { return linear_predictor_; }

 private:
  n_array_view<const double, 2> features_;
  n_array<double, 1> point_;             // p: the w that linear_predictor_ belongs to
  n_array<double, 1> linear_predictor_;  // n
  bool holds_point_ = false;
};

}  // namespace norla::model::linear_linked_detail
