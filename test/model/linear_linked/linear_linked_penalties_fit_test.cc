// Fits with every penalty: the fitted weights are the inner solution at the
// reported hyperparameters, solved afresh by an objective of the same data.
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "linear_linked_model_test_support.h"
#include "model/linear_linked/bridge_regularizer.h"
#include "model/linear_linked/detail/aloocv_objective.h"
#include "model/linear_linked/elastic_regularizer.h"
#include "model/linear_linked/lasso_regularizer.h"
#include "model/linear_linked/linear_linked_classification_model_descriptor.h"
#include "model/linear_linked/linear_linked_regression_model_descriptor.h"
#include "model/linear_linked/ridge_regularizer.h"
#include "model/regression_model_normalizer.h"
#include "model/variable_mapping.h"

namespace norla::model {
namespace {

using linear_linked_testing::dataset;

// Two groups of features, the intercept column never penalised, as the
// Python front end builds it.
variable_mapping two_groups(index_t features) {
  // Feature j joins group j % 2, so four features give groups 0, 1, 0, 1. A final entry, a double
  // rather than a group index, covers the intercept column, making features + 1 variables.
  variable_grouping grouping;
  for (index_t j = 0; j < features; ++j) grouping.emplace_back(index_t{j % 2});
  grouping.emplace_back(0.0);
  return variable_mapping(features + 1, grouping);
}

// The name labels the test instance. The make callback takes the feature count because the
// variable mapping must be built for it.
struct penalty_case {
  const char* name;
  std::function<std::shared_ptr<const regularizer>(index_t features)> make;
};

void PrintTo(const penalty_case& c, std::ostream* os) { *os << c.name; }

// Every regularizer gets the same two-group mapping. Lasso, ElasticNet and Bridge also take the
// constant 0.01 argument.
std::vector<penalty_case> penalties() {
  return {
      {"Ridge", [](index_t c) { return std::make_shared<const ridge_regularizer>(two_groups(c)); }},
      {"Lasso",
       [](index_t c) { return std::make_shared<const lasso_regularizer>(two_groups(c), 0.01); }},
      {"ElasticNet",
       [](index_t c) { return std::make_shared<const elastic_regularizer>(two_groups(c), 0.01); }},
      {"Bridge",
       [](index_t c) { return std::make_shared<const bridge_regularizer>(two_groups(c), 0.01); }},
  };
}

// The tolerances are tightened so that weights from the fit and from a separate objective solve
// agree within 1e-7.
std::shared_ptr<trust_region_optimizer> tight_weight_optimizer() {
  trust_region_optimizer_options o = default_weight_optimizer_options();
  o.value_tolerance = 1e-14;
  o.gradient_tolerance = 1e-10;
  return make_trust_region_optimizer(o);
}

class penalty_fit : public ::testing::TestWithParam<penalty_case> {};

TEST_P(penalty_fit, ClassificationWeightsBelongToTheReportedHyperparameters) {
  // 50 rows and four features, one of whose true weights is zero, with labels 0 and 1.
  const dataset d =
      linear_linked_testing::classification_data(11, 50, {1.0, -0.6, 0.0, 0.4}, -0.2, 0.0, 1.0);
  const std::shared_ptr<const regularizer> penalty = GetParam().make(d.c());
  linear_linked_classification_model_options options;
  options.weight_optimizer = tight_weight_optimizer();
  const linear_linked_classification_model_descriptor descriptor(std::move(options));
  const linear_linked_classification_model model = descriptor.fit(d.y(), penalty, d.x());
  ASSERT_EQ(model.hyperparameters().size(), penalty->num_hyperparameters());
  EXPECT_EQ(model.regularizer(), penalty);

  // Evaluating the objective at the reported hyperparameters reruns the inner fit on the same
  // data. Its value must reproduce the search's best value, and its weights the model's.
  const auto objective = descriptor.make_objective(d.y(), penalty, d.x());
  double value = 0.0;
  ASSERT_TRUE(objective->compute_value(model.hyperparameters(), value));
  EXPECT_NEAR(value, model.result().value, 1e-8 * (1.0 + std::abs(value)));
  const auto scales = model.normalizer().scales();
  ASSERT_EQ(objective->weights().size(), model.weights().size());
  // The objective's weights are in normalized units, so each model weight is multiplied back by
  // its column scale before comparing.
  for (index_t j = 0; j < model.weights().size(); ++j)
    EXPECT_NEAR(model.weights()[j] * scales[j], objective->weights()[j], 1e-7) << "weight " << j;
}

TEST_P(penalty_fit, RegressionWeightsBelongToTheReportedHyperparameters) {
  // 30 rows with targets 3 + 2 (x . beta + 0.8 noise), so both the target offset and the scale are
  // nontrivial.
  const dataset d = linear_linked_testing::regression_data(23, 30, {1.0, -0.6, 0.0, 0.4}, 0.8);
  const std::shared_ptr<const regularizer> penalty = GetParam().make(d.c());
  const regression_model_normalizer_options normalization{false, true, true, true, true};
  linear_linked_regression_model_options options;
  options.normalizer_options = normalization;
  options.weight_optimizer = tight_weight_optimizer();
  const linear_linked_regression_model model =
      linear_linked_regression_model_descriptor(std::move(options)).fit(d.y(), penalty, d.x());

  const regression_model_normalizer normalizer(normalization, d.y(), d.x());
  // The objective is built directly with the squared-error link and a normalizer constructed from
  // the same options as the model's.
  const auto objective = linear_linked_detail::make_aloocv_objective(
      normalizer, false, tight_weight_optimizer(),
      make_linear_loss_link(loss_link_kind::l2), penalty, d.x(), d.y());
  double value = 0.0;
  ASSERT_TRUE(objective->compute_value(model.hyperparameters(), value));
  EXPECT_NEAR(value, model.result().value, 1e-8 * (1.0 + std::abs(value)));
  const auto scales = normalizer.scales();
  // The regression model's weights are also in target units, so dividing by target_scale returns
  // them to the normalized problem's units.
  for (index_t j = 0; j < model.weights().size(); ++j)
    EXPECT_NEAR(model.weights()[j] * scales[j] / normalizer.target_scale(), objective->weights()[j],
                1e-7)
        << "weight " << j;
}

INSTANTIATE_TEST_SUITE_P(
    AllPenalties, penalty_fit, ::testing::ValuesIn(penalties()),
    [](const ::testing::TestParamInfo<penalty_case>& info) {
      return std::string(info.param.name);
    });

// More features than samples: the logistic fit takes the Woodbury inner
// solver; the weights are still the reference penalised solution.
TEST(LinearLinkedClassificationFit, MoreFeaturesThanSamplesFitTheReferenceSolution) {
  // 20 features and only 14 rows, with two nonzero true weights and labels -1 and 1.
  std::vector<double> beta(20, 0.0);
  beta[0] = 1.5;
  beta[3] = -1.0;
  const dataset d = linear_linked_testing::classification_data(29, 14, beta, 0.0, -1.0, 1.0);
  linear_linked_classification_model_options options;
  options.weight_optimizer = tight_weight_optimizer();
  const linear_linked_classification_model model =
      linear_linked_classification_model_descriptor(std::move(options)).fit(d.y(), nullptr, d.x());
  ASSERT_EQ(model.hyperparameters().size(), 1);
  // The single reported hyperparameter is applied below as the penalty on every feature weight.
  const double h = model.hyperparameters()[0];

  linear_linked_testing::normalized_problem p =
      linear_linked_testing::normalize(d, true, true, true);
  // The smallest label -1 maps to -1 and every other label to +1, the signs the reference logistic
  // loss expects.
  linear_linked_testing::map_labels(p, -1.0);
  // Every feature is penalised by h, and the appended 0 leaves the intercept column unpenalised.
  std::vector<double> penalty(20, h);
  penalty.push_back(0.0);
  const std::vector<double> w = linear_linked_testing::logistic_weights(p, penalty);
  std::vector<double> out(14);
  model.predict_proba(d.x(), {out.data(), 14});
  // Probabilities are compared rather than weights, using the reference predictor computed from
  // the normalized rows.
  const std::vector<double> u = linear_linked_testing::times(p.x, w);
  for (std::size_t i = 0; i < out.size(); ++i)
    EXPECT_NEAR(out[i], linear_linked_testing::sigmoid(u[i]), 1e-7) << "row " << i;
}

}  // namespace
}  // namespace norla::model
