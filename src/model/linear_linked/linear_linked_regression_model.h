// A fitted linear-linked regression model, in the units of the input data.
#pragma once

#include <memory>

#include "model/linear_linked/linear_loss_link.h"
#include "model/linear_linked/regularizer.h"
#include "model/regression_model_normalizer.h"
#include "n_array/n_array.h"
#include "optimization/optimization_result.h"

namespace norla::model {

// What a linear-linked regression fit returns: weights and intercept that
// predict from raw feature rows in target units, the loss link and penalty
// of the fit and the complete hyperparameter search (whose x are the
// hyperparameters the weights were fitted at).
class linear_linked_regression_model {
 public:
  // weights: the fit on the normalized scale, one per normalized column (the
  // intercept column last when fitted); converted to input units here:
  // (target scale / scale_i) w_i, and the centring moves into the intercept.
  // Throws std::invalid_argument when the weights do not match the
  // normalizer or the loss link is empty, and std::runtime_error "the fitted
  // weights are not finite" unless the weights and the intercept in input
  // units are finite.
  linear_linked_regression_model(regression_model_normalizer&& normalizer,
                                 std::shared_ptr<const linear_loss_link> loss_link,
                                 std::shared_ptr<const model::regularizer> regularizer,
                                 n_array<double, 1>&& weights, optimization_result&& result);

  // out_i = intercept + X_i . feature_weights, the linear predictor in target
  // units; no inverse link is applied whatever the loss link. Throws
  // std::invalid_argument when X (n x c) does not have one column per
  // feature weight or out does not hold n entries.
  void predict(n_array_view<const double, 2> features, n_array_view<double, 1> out) const;

  double intercept() const { return intercept_; }
  const regression_model_normalizer& normalizer() const { return normalizer_; }
  const std::shared_ptr<const linear_loss_link>& loss_link() const { return loss_link_; }
  // The penalty the weights were fitted with (the default ridge penalty when
  // the fit was given none).
  const std::shared_ptr<const model::regularizer>& regularizer() const { return regularizer_; }
  // One per normalized column, in input units; with fit_intercept the last
  // entry is the intercept column's (its constant contribution, already part
  // of intercept()).
  n_array_view<const double, 1> weights() const { return weights_.view(); }
  // The weights of the feature columns: all but the intercept column's.
  n_array_view<const double, 1> feature_weights() const;
  const optimization_result& result() const { return result_; }
  // The hyperparameters the weights belong to: result().x.
  n_array_view<const double, 1> hyperparameters() const { return result_.x.view(); }

 private:
  double intercept_ = 0.0;
  regression_model_normalizer normalizer_;
  std::shared_ptr<const linear_loss_link> loss_link_;
  std::shared_ptr<const model::regularizer> regularizer_;
  n_array<double, 1> weights_;
  optimization_result result_;
};

}  // namespace norla::model
