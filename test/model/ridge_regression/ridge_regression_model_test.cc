#include "model/ridge_regression/ridge_regression_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace norla::model {
namespace {

n_array<double, 1> array_of(const std::vector<double>& v) {
  return n_array<double, 1>(n_array_view<const double, 1>(v.data(), static_cast<index_t>(v.size())));
}

optimization_result result_with_value(double value, std::vector<double> x) {
  optimization_result r;
  r.value = value;
  r.x = array_of(x);
  return r;
}

// One feature (1, 3) and targets (1, 3), everything centred and scaled: the
// feature, the targets and the intercept column all have scale sqrt(2). A
// normalized fit (0.5, 0.25) predicts y' = 0.5 x' + 0.25 / sqrt(2), that is
// y = 2 + sqrt(2) y' = 1.25 + 0.5 x in input units.
TEST(RidgeRegressionModelTest, ConvertsWeightsToInputUnits) {
  const std::vector<double> x{1, 3}, y{1, 3};
  const regression_model_normalizer normalizer({}, {y.data(), 2}, {x.data(), 2, 1});
  const ridge_regression_model model(normalizer, result_with_value(0.75, {0.3}),
                                     array_of({0.5, 0.25}), array_of({0.3}), {});
  EXPECT_TRUE(model.fit_intercept());
  EXPECT_DOUBLE_EQ(model.target_mean(), 2.0);
  ASSERT_EQ(model.weights().size(), 2);
  EXPECT_DOUBLE_EQ(model.weights()[0], 0.5);
  EXPECT_DOUBLE_EQ(model.weights()[1], 0.25);
  EXPECT_DOUBLE_EQ(model.intercept(), 1.25);
  EXPECT_EQ(model.score(), 0.75);
  // Ungrouped with an unpenalized intercept: one hyperparameter, two groups.
  EXPECT_EQ(model.hyperparameters().size(), 1);
  ASSERT_EQ(model.groups().size(), 2);
  EXPECT_EQ(model.groups()[0], 0);
  EXPECT_EQ(model.groups()[1], 1);

  const std::vector<double> fresh{4, -2, 0};
  std::vector<double> out(3);
  model.predict({fresh.data(), 3, 1}, {out.data(), 3});
  EXPECT_DOUBLE_EQ(out[0], 3.25);
  EXPECT_DOUBLE_EQ(out[1], 0.25);
  EXPECT_DOUBLE_EQ(out[2], 1.25);
}

TEST(RidgeRegressionModelTest, WithoutInterceptOrCentringTheInterceptIsTheTargetMean) {
  const std::vector<double> x{3, 4, 1, 0}, y{2, 6};
  regression_model_normalizer_options o;
  o.center_features = false;
  o.fit_intercept = false;
  o.scale_features = true;  // column norms 5 and 1
  o.center_target = true;   // mean 4, scale sqrt(8)
  const regression_model_normalizer normalizer(o, {y.data(), 2}, {x.data(), 2, 2});
  const std::vector<index_t> groups{0, 0};
  const ridge_regression_model model(normalizer, result_with_value(1.0, {2.0}),
                                     array_of({1.0, -1.0}), array_of({2.0, 2.0}),
                                     {groups.data(), 2});
  EXPECT_FALSE(model.fit_intercept());
  EXPECT_EQ(model.intercept(), 4.0);
  ASSERT_EQ(model.weights().size(), 2);
  EXPECT_DOUBLE_EQ(model.weights()[0], std::sqrt(8.0) / 5.0);
  EXPECT_DOUBLE_EQ(model.weights()[1], -std::sqrt(8.0));
  ASSERT_EQ(model.groups().size(), 2);
  EXPECT_EQ(model.groups()[1], 0);
}

TEST(RidgeRegressionModelTest, PredictChecksShapesAndHandlesNoRows) {
  const std::vector<double> x{1, 3, 2, 2, 5, 1}, y{1, 3, 2};
  const regression_model_normalizer normalizer({}, {y.data(), 3}, {x.data(), 3, 2});
  const ridge_regression_model model(normalizer, result_with_value(0.0, {}),
                                     array_of({0.1, 0.2, 0.3}), array_of({}), {});
  std::vector<double> out(3, -1.0);
  // Three columns would read the intercept column's weight as a feature's.
  const std::vector<double> wide(9, 1.0);
  EXPECT_THROW(model.predict({wide.data(), 3, 3}, {out.data(), 3}), std::invalid_argument);
  EXPECT_THROW(model.predict({x.data(), 3, 2}, {out.data(), 2}), std::invalid_argument);
  model.predict({nullptr, 0, 2}, {out.data(), 0});
  EXPECT_EQ(out, std::vector<double>(3, -1.0));
}

// A model whose weights or intercept are not finite in input units predicts
// NaN or infinities; the constructor refuses it. One feature on two rows,
// everything centred and scaled, as in ConvertsWeightsToInputUnits.
TEST(RidgeRegressionModelTest, RefusesWeightsOrAnInterceptThatAreNotFinite) {
  struct refusal_case {
    const char* name;
    std::vector<double> x, y, normalized_weights;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<refusal_case> cases = {
      // Scale sqrt(2) * 2^-1030: the slope 0.5 becomes 2^1029.
      {"slope overflows", {0x1p-1030, 0x3p-1030}, {1, 3}, {0.5, 0.25}},
      // Feature mean 11 and scale sqrt(2), target mean 0.8e308 and scale
      // 0.4e308 sqrt(2): the slope is the finite -0.4e308, the intercept
      // 0.8e308 + 11 * 0.4e308.
      {"intercept overflows", {10, 12}, {0.4e308, 1.2e308}, {-1.0, 0.0}},
      {"NaN weight", {1, 3}, {1, 3}, {nan, 0.25}},
  };
  for (const refusal_case& c : cases) {
    const regression_model_normalizer normalizer({}, {c.y.data(), 2}, {c.x.data(), 2, 1});
    try {
      const ridge_regression_model model(normalizer, result_with_value(0.0, {0.3}),
                                         array_of(c.normalized_weights), array_of({0.3}), {});
      ADD_FAILURE() << c.name << ": accepted, intercept " << model.intercept();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the fitted weights are not finite") << c.name;
    }
  }
}

}  // namespace
}  // namespace norla::model
