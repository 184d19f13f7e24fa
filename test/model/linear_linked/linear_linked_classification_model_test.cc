// The fitted classification model on its own: back-conversion to input
// units, probabilities and labels against closed forms.
#include "model/linear_linked/linear_linked_classification_model.h"

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "linear_linked_model_test_support.h"
#include "model/classification_model_normalizer.h"
#include "model/linear_linked/linear_loss_link.h"

namespace norla::model {
namespace {

using linear_linked_testing::dataset;
using linear_linked_testing::make_dataset;
using linear_linked_testing::normalize;
using linear_linked_testing::sigmoid;

// Four samples of two features, labels 3 and 7.
dataset small_data() {
  // The labels split two and two, so 3 is the smaller label and 7 the larger one that predict can
  // return below. make_dataset keeps the row-major rows for the reference code and a column-major
  // copy for the library.
  return make_dataset({{1.0, -2.0}, {2.5, 0.5}, {-0.5, 4.0}, {3.0, 1.5}}, {3.0, 7.0, 7.0, 3.0},
                      2);
}

// Builds a model without running any fit. The normalizer is derived from d, and the given weights
// are the model's normalized-space weights. Their count must match the normalizer's columns: the
// features, plus one when the intercept is on. The search result holds one hyperparameter, 0.75,
// which ReportsTheSearchResultAsItsHyperparameters reads back.
linear_linked_classification_model fitted(
    const dataset& d, const classification_model_normalizer_options& options,
    std::vector<double> normalized_weights,
    loss_link_kind link = loss_link_kind::logistic_log_likelihood) {
  classification_model_normalizer normalizer(options, d.y(), d.x());
  n_array<double, 1> weights(static_cast<index_t>(normalized_weights.size()));
  for (index_t i = 0; i < weights.size(); ++i) weights[i] = normalized_weights[i];
  optimization_result result;
  result.x = n_array<double, 1>(1);
  result.x[0] = 0.75;
  return linear_linked_classification_model(std::move(normalizer),
                                            std::shared_ptr<const linear_loss_link>(
                                                make_linear_loss_link(link)),
                                            nullptr, std::move(weights), std::move(result));
}

// One combination of the centring, scaling and intercept flags, in the same order as the first
// three normalizer options passed in fitted.
struct switches_case {
  bool center, scale, intercept;
};

// Lets gtest print a failing parameter as its three flags rather than as raw bytes.
void PrintTo(const switches_case& s, std::ostream* os) {
  *os << "center " << s.center << ", scale " << s.scale << ", intercept " << s.intercept;
}

class classification_model_switches : public ::testing::TestWithParam<switches_case> {};

// For new rows, the input-units predictor must equal the normalized model's
// predictor sum_j w_j (x_j - mu_j) / s_j + w_last / sqrt(n), computed here
// from the definitions.
TEST_P(classification_model_switches, ProbabilitiesEqualTheNormalizedModel) {
  const switches_case s = GetParam();
  const dataset d = small_data();
  std::vector<double> w = {0.8, -1.3};
  if (s.intercept) w.push_back(0.4);
  const linear_linked_classification_model model =
      fitted(d, {s.center, s.scale, s.intercept, 2}, w);
  // The reference computes each scale as the square root of the summed squared deviations, falling
  // back to 1 when that sum is 0. It appends mean 0 and scale sqrt(n) for the intercept column.
  const auto reference = normalize(d, s.center, s.scale, s.intercept);

  // The origin row isolates the centring and intercept terms, because every raw feature term is
  // zero there.
  const std::vector<std::vector<double>> rows = {{0.0, 0.0}, {2.0, -1.0}, {-3.5, 2.25}};
  // The library reads column-major data, so element (i, j) of these three rows sits at i + 3 j.
  const std::vector<double> x = linear_linked_testing::to_column_major(rows, 2);
  std::vector<double> out(3);
  model.predict_proba({x.data(), 3, 2}, {out.data(), 3});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double u = 0.0;
    for (std::size_t j = 0; j < 2; ++j)
      u += w[j] * (rows[i][j] - reference.means[j]) / reference.scales[j];
    // The intercept column holds 1/sqrt(n) with n = 4, so its weight enters halved, for example
    // 0.4 / 2 = 0.2.
    if (s.intercept) u += w[2] / std::sqrt(4.0);
    EXPECT_NEAR(out[i], sigmoid(u), 1e-14) << "row " << i;
  }

  ASSERT_EQ(model.weights().size(), static_cast<index_t>(w.size()));
  ASSERT_EQ(model.feature_weights().size(), 2);
  // The feature weights are the leading entries of weights() and share its storage, as the equal
  // data pointers show.
  EXPECT_EQ(model.feature_weights().data(), model.weights().data());
  // Each input-units weight is the normalized weight divided by its column's scale. The intercept
  // entry becomes 0.4 / 2 = 0.2. The centring shift is not in weights(); intercept() carries it.
  for (std::size_t j = 0; j < w.size(); ++j)
    EXPECT_DOUBLE_EQ(model.weights()[static_cast<index_t>(j)], w[j] / reference.scales[j]);
}

// Five of the eight flag combinations. The all-off case makes every mean 0 and every scale 1, so
// weights pass through unchanged.
INSTANTIATE_TEST_SUITE_P(AllSwitches, classification_model_switches,
                         ::testing::Values(switches_case{true, true, true},
                                           switches_case{true, true, false},
                                           switches_case{false, true, true},
                                           switches_case{true, false, true},
                                           switches_case{false, false, false}));

TEST(LinearLinkedClassificationModel, InterceptCollectsCentringAndTheInterceptColumn) {
  const dataset d = small_data();
  const linear_linked_classification_model model =
      fitted(d, {true, true, true, 2}, {0.8, -1.3, 0.4});
  const auto reference = normalize(d, true, true, true);
  const double w0 = 0.8 / reference.scales[0];
  const double w1 = -1.3 / reference.scales[1];
  // The intercept is the intercept-column weight over sqrt(4), minus the centring shift sum_j w_j
  // mu_j in input units. That subtraction moves the feature means into the constant.
  EXPECT_NEAR(model.intercept(), 0.4 / 2.0 - (w0 * reference.means[0] + w1 * reference.means[1]),
              1e-15);
}

TEST(LinearLinkedClassificationModel, NoColumnsGiveANegativeZeroIntercept) {
  const dataset d = make_dataset({{}, {}, {}}, {1.0, 2.0, 1.0}, 0);
  // No columns means the null data pointer is never read. Intercept is off, so the model needs no
  // weights at all.
  classification_model_normalizer normalizer({true, true, false, 2}, d.y(),
                                             n_array_view<const double, 2>(nullptr, 3, 0));
  const linear_linked_classification_model model(
      std::move(normalizer),
      std::shared_ptr<const linear_loss_link>(
          make_linear_loss_link(loss_link_kind::logistic_log_likelihood)),
      nullptr, n_array<double, 1>(), optimization_result());
  EXPECT_EQ(model.intercept(), 0.0);
  // EXPECT_EQ alone cannot tell -0.0 from 0.0, so the sign bit is checked separately.
  EXPECT_TRUE(std::signbit(model.intercept()));
  EXPECT_EQ(model.feature_weights().size(), 0);

  // Three rows of no features: every probability is sigmoid(-0) = 0.5, the larger label.
  std::vector<double> out(3);
  model.predict(n_array_view<const double, 2>(nullptr, 3, 0), {out.data(), 3});
  // The labels are 1 and 2, and the tie at probability 0.5 goes to the larger one.
  for (const double label : out) EXPECT_EQ(label, 2.0);
}

TEST(LinearLinkedClassificationModel, PredictsTheLargerLabelFromProbabilityOneHalf) {
  const dataset d = small_data();
  // With centring and scaling off and no intercept the predictor is
  // 0.5 x_0 - 1.0 x_1, which is exactly 0 on the first row below.
  const linear_linked_classification_model model = fitted(d, {false, false, false, 2}, {0.5, -1.0});
  // Column-major: the first three values are feature 0 and the last three are feature 1. The
  // predictors are 0.5*2 - 1 = 0, 0.5*4 - 1 = 1 and 0.5*(-1) - 0 = -0.5.
  const std::vector<double> x = {2.0, 4.0, -1.0, 1.0, 1.0, 0.0};  // rows (2,1), (4,1), (-1,0)
  std::vector<double> probabilities(3), labels(3);
  model.predict_proba({x.data(), 3, 2}, {probabilities.data(), 3});
  model.predict({x.data(), 3, 2}, {labels.data(), 3});
  // Exact equality holds because sigmoid(0) = 1/(1 + 1) is exactly representable.
  EXPECT_EQ(probabilities[0], 0.5);
  EXPECT_EQ(labels[0], 7.0);
  EXPECT_GT(probabilities[1], 0.5);
  EXPECT_EQ(labels[1], 7.0);
  EXPECT_LT(probabilities[2], 0.5);
  EXPECT_EQ(labels[2], 3.0);
}

TEST(LinearLinkedClassificationModel, NonFiniteFeaturesGiveTheSmallerLabel) {
  const dataset d = small_data();
  const linear_linked_classification_model model = fitted(d, {false, false, false, 2}, {0.5, -1.0});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The predictor 0.5*NaN - 1.0*0 is NaN. The test pins that such a row gets the smaller label 3,
  // not 7.
  const std::vector<double> x = {nan, 0.0};  // one row (NaN, 0)
  std::vector<double> labels(1);
  model.predict({x.data(), 1, 2}, {labels.data(), 1});
  EXPECT_EQ(labels[0], 3.0);
}

TEST(LinearLinkedClassificationModel, ZeroRowsPredictNothing) {
  const dataset d = small_data();
  const linear_linked_classification_model model =
      fitted(d, {true, true, true, 2}, {1.0, 2.0, 3.0});
  std::vector<double> out;
  // Zero rows paired with a null input pointer and an empty output must pass the shape checks and
  // write nothing.
  EXPECT_NO_THROW(model.predict_proba(n_array_view<const double, 2>(nullptr, 0, 2),
                                      n_array_view<double, 1>(out.data(), 0)));
}

TEST(LinearLinkedClassificationModel, RejectsMisshapenPredictionArguments) {
  const dataset d = small_data();
  const linear_linked_classification_model model =
      fitted(d, {true, true, true, 2}, {1.0, 2.0, 3.0});
  // Nine values fill a 3 x 3 view. The model expects two feature columns, because the third weight
  // belongs to the intercept.
  std::vector<double> x(9, 1.0), out(3);
  // Three columns where the model has two feature weights.
  EXPECT_THROW(model.predict_proba({x.data(), 3, 3}, {out.data(), 3}), std::invalid_argument);
  EXPECT_THROW(model.predict({x.data(), 3, 3}, {out.data(), 3}), std::invalid_argument);
  // An output shorter than the row count.
  EXPECT_THROW(model.predict_proba({x.data(), 3, 2}, {out.data(), 2}), std::invalid_argument);
}

TEST(LinearLinkedClassificationModel, RejectsWeightsThatDoNotMatchTheNormalizer) {
  const dataset d = small_data();
  // With the intercept on, the normalizer has three columns, so two weights are rejected when the
  // model is constructed.
  EXPECT_THROW(fitted(d, {true, true, true, 2}, {1.0, 2.0}), std::invalid_argument);
}

TEST(LinearLinkedClassificationModel, ReportsTheSearchResultAsItsHyperparameters) {
  const dataset d = small_data();
  const linear_linked_classification_model model =
      fitted(d, {true, true, true, 2}, {1.0, 2.0, 3.0});
  ASSERT_EQ(model.hyperparameters().size(), 1);
  EXPECT_EQ(model.hyperparameters()[0], 0.75);
  // hyperparameters() views result().x directly, as the shared data pointer shows.
  EXPECT_EQ(model.hyperparameters().data(), model.result().x.data());
}

}  // namespace
}  // namespace norla::model
