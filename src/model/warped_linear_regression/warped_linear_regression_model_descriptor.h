// A configured warped linear regression model: fits it to data.
#pragma once

#include <memory>

#include "model/regression_model_normalizer.h"
#include "model/warped_linear_regression/target_warper.h"
#include "model/warped_linear_regression/target_warper_descriptor.h"
#include "model/warped_linear_regression/warped_linear_regression_model.h"
#include "model/warped_linear_regression/warped_linear_regression_model_options.h"
#include "n_array/n_array.h"
#include "optimization/second_order_objective.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model {

// Learns a monotone warping f of the normalized targets together with a
// linear model of the latent targets z = f(u): the warping parameters
// minimise the warped profile likelihood with the trust-region optimizer,
// then z is regressed on the normalized features by least squares.
class warped_linear_regression_model_descriptor {
 public:
  // Takes the options' fields, leaving their pointers and initializer empty,
  // and fills an empty optimizer (value tolerance 1e-4, gradient tolerance
  // 1e-3, diagonal scaling) or initializer (uniform draws on [-1, 1) seeded
  // with 0). Throws std::invalid_argument when the options carry no warper
  // descriptor or ask for an intercept column.
  explicit warped_linear_regression_model_descriptor(
      warped_linear_regression_model_options&& options);

  // targets: n entries; features: n x p. Throws std::runtime_error
  // "feature_matrix and target_vector are mismatched", "feature_matrix has
  // non-finite entries", "target_vector has non-finite entries", "number of
  // features must be less than the number of data points" (p ≥ n), "number
  // of features must be less than the number of data points minus one when
  // the data are centred" (p = n − 1 with centred features: no residual
  // degree of freedom that the warping can change is left), "feature_matrix
  // has linear dependent columns" and "the fitted weights are not finite"
  // (the regressors, in input units when the features are not scaled, or the
  // noise variance); optimizer_undefined_error when the criterion is
  // undefined at the start point; and whatever the initializer throws,
  // unchanged.
  warped_linear_regression_model fit(n_array_view<const double, 1> targets,
                                     n_array_view<const double, 2> features) const;

  // The criterion alone, with an unlimited re-draw budget whatever
  // max_rebases says. Its dimension is num_parameters(). Throws
  // std::runtime_error as fit for mismatched or non-finite data and
  // dependent columns.
  std::unique_ptr<second_order_objective> make_objective(
      n_array_view<const double, 1> targets, n_array_view<const double, 2> features) const;

  // The warper with the given parameters for raw targets y, normalized as a
  // fit to y would normalize them. Throws std::runtime_error "target_vector
  // has non-finite entries", "parameters are incorrect size" unless there are
  // num_parameters() of them, and "target_vector is empty" for no targets.
  std::unique_ptr<target_warper> make_warper(n_array_view<const double, 1> parameters,
                                             n_array_view<const double, 1> targets) const;

  // num_steps * num_parameters_per_step of the warper descriptor.
  index_t num_parameters() const;
  const regression_model_normalizer_options& normalizer_options() const {
    return options_.normalizer_options;
  }
  std::int64_t max_rebases() const { return options_.max_rebases; }
  const trust_region_optimizer& optimizer() const { return *options_.optimizer; }
  const warping_initializer& initializer() const { return options_.initializer; }
  const std::shared_ptr<const target_warper_descriptor>& warper_descriptor() const {
    return shared_warper_descriptor_;
  }

 private:
  warped_linear_regression_model_options options_;
  std::shared_ptr<const target_warper_descriptor> shared_warper_descriptor_;
};

// The default start point: a generator seeded with 0 fills the entries in
// order with uniform draws on [-1, 1); every call gives the same values.
void fill_default_warping_start(n_array_view<double, 1> x);

}  // namespace norla::model
