// The fitted regression model on its own: back-conversion to input units and
// predictions against closed forms.
#include "model/linear_linked/linear_linked_regression_model.h"

#include <cmath>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "linear_linked_model_test_support.h"
#include "model/linear_linked/linear_loss_link.h"
#include "model/regression_model_normalizer.h"

namespace norla::model {
namespace {

using linear_linked_testing::dataset;
using linear_linked_testing::make_dataset;
using linear_linked_testing::normalize;
using linear_linked_testing::normalize_regression_targets;

// Checks the fitted regression model apart from any search: fitted wraps a normalizer built from
// the training data and chosen normalized weights into a model. Each test compares the model's
// predictions, input-unit weights and intercept with values derived here from the reference
// normalization or by hand, and checks that misshapen arguments are rejected.
dataset small_data() {
  return make_dataset({{1.0, -2.0}, {2.5, 0.5}, {-0.5, 4.0}, {3.0, 1.5}, {0.25, 0.0}},
                      {10.0, 12.5, 7.0, 3.0, 9.5}, 2);
}

// Builds a model with no regularizer and an empty optimization_result, so its behaviour depends
// only on the normalizer, the weights and the link.
linear_linked_regression_model fitted(const dataset& d,
                                      const regression_model_normalizer_options& options,
                                      std::vector<double> normalized_weights,
                                      loss_link_kind link = loss_link_kind::l2) {
  regression_model_normalizer normalizer(options, d.y(), d.x());
  n_array<double, 1> weights(static_cast<index_t>(normalized_weights.size()));
  for (index_t i = 0; i < weights.size(); ++i) weights[i] = normalized_weights[i];
  return linear_linked_regression_model(
      std::move(normalizer), std::shared_ptr<const linear_loss_link>(make_linear_loss_link(link)),
      nullptr, std::move(weights), optimization_result());
}

struct switches_case {
  regression_model_normalizer_options options;
};

void PrintTo(const switches_case& s, std::ostream* os) {
  const regression_model_normalizer_options& o = s.options;
  *os << "center target " << o.center_target << ", center features " << o.center_features
      << ", intercept " << o.fit_intercept << ", scale target " << o.scale_target
      << ", scale features " << o.scale_features;
}

class regression_model_switches : public ::testing::TestWithParam<switches_case> {};

// For new rows the prediction must be t_mean + t_scale * (normalized
// predictor), with everything computed here from the definitions.
TEST_P(regression_model_switches, PredictionsEqualTheNormalizedModelInTargetUnits) {
  const regression_model_normalizer_options o = GetParam().options;
  const dataset d = small_data();
  std::vector<double> w = {0.8, -1.3};
  // The intercept column's weight goes last, after the two feature weights.
  if (o.fit_intercept) w.push_back(0.4);
  const linear_linked_regression_model model = fitted(d, o, w);
  auto reference = normalize(d, o.center_features, o.scale_features, o.fit_intercept);
  normalize_regression_targets(reference, o.center_target, o.scale_target);

  const std::vector<std::vector<double>> rows = {{0.0, 0.0}, {2.0, -1.0}, {-3.5, 2.25}};
  // Three unseen rows flattened to column-major order, the layout predict reads.
  const std::vector<double> x = linear_linked_testing::to_column_major(rows, 2);
  std::vector<double> out(3);
  model.predict({x.data(), 3, 2}, {out.data(), 3});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double u = 0.0;
    for (std::size_t j = 0; j < 2; ++j)
      u += w[j] * (rows[i][j] - reference.means[j]) / reference.scales[j];
    // The test takes each row's intercept-column entry to be 1/sqrt(5) for five training rows.
    if (o.fit_intercept) u += w[2] / std::sqrt(5.0);
    EXPECT_NEAR(out[i], reference.target_mean + reference.target_scale * u, 1e-12) << "row " << i;
  }
  // feature_weights leaves out the intercept column, while weights keeps one entry per normalized
  // weight.
  ASSERT_EQ(model.feature_weights().size(), 2);
  ASSERT_EQ(model.weights().size(), static_cast<index_t>(w.size()));
}

// Fields read center_target, center_features, fit_intercept, scale_target, scale_features; the
// last case centres and scales the target while leaving the features raw.
INSTANTIATE_TEST_SUITE_P(
    AllSwitches, regression_model_switches,
    ::testing::Values(switches_case{{true, true, true, true, true}},
                      switches_case{{false, true, true, true, true}},   // as the Python front end
                      switches_case{{true, true, false, true, true}},
                      switches_case{{false, false, true, false, false}},
                      switches_case{{true, false, true, true, false}}));

TEST(LinearLinkedRegressionModel, UnscaledWeightsKeepTheirValuesButTheInterceptColumnIsDivided) {
  const dataset d = small_data();
  const linear_linked_regression_model model =
      fitted(d, {false, true, true, false, false}, {0.8, -1.3, 0.4});
  EXPECT_EQ(model.weights()[0], 0.8);
  EXPECT_EQ(model.weights()[1], -1.3);
  EXPECT_DOUBLE_EQ(model.weights()[2], 0.4 / std::sqrt(5.0));
  // No target centring: intercept = -sum_j w_j mu_j + the intercept column's weight.
  const double mu0 = (1.0 + 2.5 - 0.5 + 3.0 + 0.25) / 5.0;
  const double mu1 = (-2.0 + 0.5 + 4.0 + 1.5 + 0.0) / 5.0;
  // With target and feature scales of 1: -(1.0 - 1.04) + 0.4 / sqrt(5) is about 0.04 + 0.1789 =
  // 0.2189.
  EXPECT_NEAR(model.intercept(), -(0.8 * mu0 - 1.3 * mu1) + 0.4 / std::sqrt(5.0), 1e-15);
}

TEST(LinearLinkedRegressionModel, PredictsTheLinearPredictorWhateverTheLink) {
  const dataset d = small_data();
  const regression_model_normalizer_options o{true, true, true, true, true};
  const linear_linked_regression_model l2 = fitted(d, o, {0.8, -1.3, 0.4}, loss_link_kind::l2);
  const linear_linked_regression_model sigmoid =
      fitted(d, o, {0.8, -1.3, 0.4}, loss_link_kind::sigmoid);
  const std::vector<double> x = {2.0, -1.0, 30.0, 4.0};  // rows (2, 30), (-1, 4)
  std::vector<double> a(2), b(2);
  l2.predict({x.data(), 2, 2}, {a.data(), 2});
  sigmoid.predict({x.data(), 2, 2}, {b.data(), 2});
  // predict returns the linear predictor without applying the inverse link, so both links give
  // identical outputs.
  EXPECT_EQ(a, b);
  EXPECT_NEAR(a[0], l2.intercept() + 2.0 * l2.weights()[0] + 30.0 * l2.weights()[1], 1e-12);
}

TEST(LinearLinkedRegressionModel, RejectsMisshapenArguments) {
  const dataset d = small_data();
  const regression_model_normalizer_options o{true, true, true, true, true};
  // With fit_intercept on, two features need three weights, so two is rejected.
  EXPECT_THROW(fitted(d, o, {1.0, 2.0}), std::invalid_argument);
  const linear_linked_regression_model model = fitted(d, o, {1.0, 2.0, 3.0});
  std::vector<double> x(6, 1.0), out(2);
  // Three columns against two training features.
  EXPECT_THROW(model.predict({x.data(), 2, 3}, {out.data(), 2}), std::invalid_argument);
  // Three rows but room for only two predictions.
  EXPECT_THROW(model.predict({x.data(), 3, 2}, {out.data(), 2}), std::invalid_argument);
  // A null loss link is rejected at construction.
  EXPECT_THROW(linear_linked_regression_model(regression_model_normalizer(o, d.y(), d.x()),
                                              nullptr, nullptr, n_array<double, 1>(3),
                                              optimization_result()),
               std::invalid_argument);
}

}  // namespace
}  // namespace norla::model
