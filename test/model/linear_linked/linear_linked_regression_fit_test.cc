// Fitting the linear-linked regression model, checked against independent
// ridge solves and a brute-force leave-one-out search.
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "linear_linked_model_test_support.h"
#include "model/linear_linked/linear_linked_regression_model_descriptor.h"
#include "model/linear_linked/ridge_regularizer.h"
#include "model/variable_mapping.h"
#include "optimization/trust_region_optimizer_impl.h"
#include "scripted_optimizer.h"

namespace norla::model {
namespace {

using linear_linked_testing::dataset;
using linear_linked_testing::normalize;
using linear_linked_testing::normalize_regression_targets;
using linear_linked_testing::normalized_problem;
using linear_linked_testing::regression_data;
using linear_linked_testing::scripted_optimizer;

// Checks the fit path of the linear-linked regression descriptor. Each test moves options into a
// descriptor and calls fit with the targets, a regularizer or nullptr for the default penalty, and
// the features. It then rebuilds the expected answer with independent helpers: a ridge solve on a
// reference normalized problem at the reported hyperparameters, or a golden-section minimum of the
// leave-one-out error found by refitting. Scripted optimizers fix which points are evaluated and
// which is reported, to test weight bookkeeping and failures. The rest covers rejected inputs and
// the components the descriptor fills in by default.
dataset training_data() { return regression_data(17, 25, {1.0, -0.5, 0.0, 0.3}, 1.0); }

// Normalizes the features first and then the targets, from the same option fields the descriptor
// receives, so the result is the problem the fit should solve in normalized units.
normalized_problem reference_problem(const dataset& d,
                                     const regression_model_normalizer_options& o) {
  normalized_problem p = normalize(d, o.center_features, o.scale_features, o.fit_intercept);
  normalize_regression_targets(p, o.center_target, o.scale_target);
  return p;
}

// The multiplier of every normalized weight under the default penalty: the
// one hyperparameter for the features, and for the intercept column too
// only when it is regularized.
std::vector<double> shared_penalty(double h, index_t features, bool fit_intercept,
                                   bool regularize_intercept) {
  // One entry per feature, all h, with the intercept column's entry appended last when present.
  // For example h = 0.7, four features and an unregularized intercept give {0.7, 0.7, 0.7, 0.7,
  // 0.0}.
  std::vector<double> penalty(static_cast<std::size_t>(features), h);
  if (fit_intercept) penalty.push_back(regularize_intercept ? h : 0.0);
  return penalty;
}

// Predictions of the model on the training rows against the reference
// weights mapped back to target units.
void expect_predictions_of(const linear_linked_regression_model& model, const dataset& d,
                           const normalized_problem& p, const std::vector<double>& w,
                           double tolerance) {
  std::vector<double> out(d.targets.size());
  model.predict(d.x(), {out.data(), d.n()});
  // u is the reference predictor in normalized units for each training row, from the design matrix
  // p.x and the weights w.
  const std::vector<double> u = linear_linked_testing::times(p.x, w);
  for (std::size_t i = 0; i < out.size(); ++i)
    EXPECT_NEAR(out[i], p.target_mean + p.target_scale * u[i], tolerance) << "row " << i;
  // A normalized weight w_j becomes target_scale / scales[j] * w_j in input units; p.scales has
  // one entry per weight, the intercept column included, so its weight is checked too.
  for (std::size_t j = 0; j < w.size(); ++j)
    EXPECT_NEAR(model.weights()[static_cast<index_t>(j)], p.target_scale / p.scales[j] * w[j],
                tolerance)
        << "weight " << j;
}

// One normalization setting for the parameterized fit test; regularize_intercept decides whether
// the shared hyperparameter also penalizes the intercept column.
struct fit_case {
  const char* name;
  regression_model_normalizer_options normalizer;
  bool regularize_intercept;
};

void PrintTo(const fit_case& c, std::ostream* os) { *os << c.name; }

class regression_fit : public ::testing::TestWithParam<fit_case> {};

TEST_P(regression_fit, WeightsAreTheRidgeSolutionAtTheReportedHyperparameters) {
  const fit_case c = GetParam();
  const dataset d = training_data();
  linear_linked_regression_model_options options;
  options.normalizer_options = c.normalizer;
  options.regularize_intercept = c.regularize_intercept;
  const linear_linked_regression_model_descriptor descriptor(std::move(options));
  // A null regularizer asks for the default penalty, which the assertion below expects to carry a
  // single shared hyperparameter.
  const linear_linked_regression_model model = descriptor.fit(d.y(), nullptr, d.x());

  ASSERT_EQ(model.hyperparameters().size(), 1);
  EXPECT_TRUE(model.result().within_tolerance);
  // The reference is rebuilt from the options rather than read from the model, so a normalization
  // mismatch inside the model shows up as differing weights.
  const normalized_problem p = reference_problem(d, c.normalizer);
  // Solving the ridge problem directly at whatever hyperparameter was reported checks that the
  // weights belong to that point, independent of where the optimum lies.
  const std::vector<double> w = linear_linked_testing::ridge_weights(
      p, shared_penalty(model.hyperparameters()[0], d.c(), c.normalizer.fit_intercept,
                        c.regularize_intercept));
  expect_predictions_of(model, d, p, w, 1e-9);
}

// Each option list reads center_target, center_features, fit_intercept, scale_target,
// scale_features, as the case names bear out: NoIntercept clears the third, Unscaled the last two,
// PythonFrontEnd the first. The name lambda turns each case name into the test suffix, so names
// must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Normalizations, regression_fit,
    ::testing::Values(fit_case{"PythonFrontEnd", {false, true, true, true, true}, false},
                      fit_case{"Everything", {true, true, true, true, true}, false},
                      fit_case{"RegularizedIntercept", {false, true, true, true, true}, true},
                      fit_case{"NoIntercept", {true, true, false, true, true}, false},
                      fit_case{"Unscaled", {true, true, true, false, false}, false}),
    [](const ::testing::TestParamInfo<fit_case>& info) { return std::string(info.param.name); });

// For the squared error with a ridge penalty the approximate leave-one-out
// prediction is the exact one, so the fit must find the minimiser of the
// leave-one-out error computed by refitting without each sample.
TEST(LinearLinkedRegressionFit, HyperparameterMinimisesTheExactLeaveOneOutError) {
  const dataset d = training_data();
  const regression_model_normalizer_options o{false, true, true, true, true};
  const normalized_problem p = reference_problem(d, o);
  // Criterion at h: the exact leave-one-out error with h on every feature and nothing on the
  // intercept column, computed by refitting without each sample.
  const auto loo = [&](double h) {
    return linear_linked_testing::exact_leave_one_out(p, shared_penalty(h, d.c(), true, false));
  };
  const double best = linear_linked_testing::golden_section_minimum(loo, 1e-3, 10.0);
  // A minimum at a bracket end would not be a stationary point the gradient-based search could
  // reach, so both bounds keep it strictly inside.
  ASSERT_GT(best, 2e-3) << "the test data must have an interior optimum";
  ASSERT_LT(best, 9.0) << "the test data must have an interior optimum";

  // Held to a tight tolerance, the search lands on the minimiser itself.
  trust_region_optimizer_options tight = default_hyperparameter_optimizer_options();
  // Tolerances far below the defaults so the search stops close enough for the 1e-5 relative check
  // below.
  tight.value_tolerance = 1e-14;
  tight.gradient_tolerance = 1e-9;
  linear_linked_regression_model_options options;
  options.normalizer_options = o;
  options.hyperparameter_optimizer = make_trust_region_optimizer(tight);
  const linear_linked_regression_model precise =
      linear_linked_regression_model_descriptor(std::move(options)).fit(d.y(), nullptr, d.x());
  // Compared by magnitude, so the sign of the reported hyperparameter does not matter here.
  EXPECT_NEAR(std::abs(precise.hyperparameters()[0]), best, 1e-5 * best);
  // result().value must be the leave-one-out criterion itself at the end point.
  EXPECT_NEAR(precise.result().value, loo(best), 1e-10);

  // With the default tolerance (scaled gradient 0.1) the criterion is within
  // a Newton decrement of 0.1^2 / 2 of its minimum.
  linear_linked_regression_model_options defaults;
  defaults.normalizer_options = o;
  const linear_linked_regression_model model =
      linear_linked_regression_model_descriptor(std::move(defaults)).fit(d.y(), nullptr, d.x());
  EXPECT_TRUE(model.result().within_tolerance);
  // Checks the criterion gap rather than the hyperparameter, since the default tolerance bounds
  // only how far the value is from its minimum.
  EXPECT_LE(loo(std::abs(model.hyperparameters()[0])) - loo(best), 0.005);
  // No absolute value here: the reported value must equal the criterion at the reported
  // hyperparameter exactly as given.
  EXPECT_NEAR(model.result().value, loo(model.hyperparameters()[0]), 1e-10);
}

// The bridge's form: a ridge penalty per group of features, the intercept
// column fixed at 0.
TEST(LinearLinkedRegressionFit, GroupedPenaltyGetsOneStartValuePerGroup) {
  const dataset d = training_data();
  const regression_model_normalizer_options o{false, true, true, true, true};
  // Features 0 and 1 share group 0, features 2 and 3 group 1, and the last entry fixes the
  // intercept column's multiplier at 0.0; five weights in all.
  const variable_grouping grouping = {index_t{0}, index_t{0}, index_t{1}, index_t{1}, 0.0};
  const auto penalty = std::make_shared<const ridge_regularizer>(variable_mapping(5, grouping));

  // -1 stays if the initializer is never called, so the size check below also proves it ran.
  index_t initializer_size = -1;
  linear_linked_regression_model_options options;
  options.normalizer_options = o;
  // The initializer gets one slot per hyperparameter and writes the start point; every group
  // starts at 0.5.
  options.initializer = [&](n_array_view<double, 1> x0) {
    initializer_size = x0.size();
    for (double& h : x0) h = 0.5;
  };
  const linear_linked_regression_model model =
      linear_linked_regression_model_descriptor(std::move(options)).fit(d.y(), penalty, d.x());
  EXPECT_EQ(initializer_size, 2);
  ASSERT_EQ(model.hyperparameters().size(), 2);
  // The model keeps the very regularizer passed in, compared by pointer.
  EXPECT_EQ(model.regularizer(), penalty);

  const double h0 = model.hyperparameters()[0];
  const double h1 = model.hyperparameters()[1];
  const normalized_problem p = reference_problem(d, o);
  // Each group's hyperparameter is repeated over its two features and the intercept column stays
  // unpenalized, as in the grouping above.
  expect_predictions_of(model, d, p, linear_linked_testing::ridge_weights(p, {h0, h0, h1, h1, 0.0}),
                        1e-9);
}

// The search may end on a point other than the one it evaluated last (a
// rejected trial, an error); the weights must still be those of the point
// reported.
TEST(LinearLinkedRegressionFit, WeightsBelongToTheReportedPointWhateverWasEvaluatedLast) {
  const dataset d = training_data();
  const regression_model_normalizer_options o{false, true, true, true, true};
  const normalized_problem p = reference_problem(d, o);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each script lists the hyperparameter points the scripted optimizer evaluates; with an empty
  // second argument the model is expected to report 1.0, the default start value checked further
  // down.
  const std::vector<std::vector<std::vector<double>>> last_points = {
      {{3.0}},         // a solvable trial elsewhere
      {{3.0}, {nan}},  // a trial whose inner solve fails
  };
  // Both scripts end on a point other than 1.0, so weights left over from the last evaluation
  // would differ from the expected ones.
  for (const auto& evaluated : last_points) {
    linear_linked_regression_model_options options;
    options.normalizer_options = o;
    options.hyperparameter_optimizer =
        std::make_shared<scripted_optimizer>(evaluated, std::vector<double>{});
    const linear_linked_regression_model model =
        linear_linked_regression_model_descriptor(std::move(options)).fit(d.y(), nullptr, d.x());
    ASSERT_EQ(model.hyperparameters()[0], 1.0);
    // Expected weights at the reported point: h = 1.0 on four features and 0.0 on the intercept
    // column.
    const std::vector<double> penalty = shared_penalty(1.0, 4, true, false);
    expect_predictions_of(model, d, p, linear_linked_testing::ridge_weights(p, penalty), 1e-9);
  }
}

TEST(LinearLinkedRegressionFit, ReportedPointWithoutAnInnerSolutionIsAnError) {
  const dataset d = training_data();
  linear_linked_regression_model_options options;
  // Nothing is evaluated and the reported hyperparameter is NaN, so no inner weight solve exists
  // for the reported point and fit must throw this exact message instead of returning a model.
  options.hyperparameter_optimizer = std::make_shared<scripted_optimizer>(
      std::vector<std::vector<double>>{},
      std::vector<double>{std::numeric_limits<double>::quiet_NaN()});
  const linear_linked_regression_model_descriptor descriptor(std::move(options));
  try {
    descriptor.fit(d.y(), nullptr, d.x());
    ADD_FAILURE() << "a fit without weights reported success";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to fit weight vector");
  }
}

TEST(LinearLinkedRegressionFit, StartsFromTheRegularizersInitialHyperparameters) {
  const dataset d = training_data();
  // An empty script; the test reads back through start() the start point the optimizer received.
  const auto optimizer = std::make_shared<scripted_optimizer>(std::vector<std::vector<double>>{},
                                                              std::vector<double>{});
  linear_linked_regression_model_options options;
  options.hyperparameter_optimizer = optimizer;
  const linear_linked_regression_model model =
      linear_linked_regression_model_descriptor(std::move(options)).fit(d.y(), nullptr, d.x());
  // The default regularizer starts its single hyperparameter at 1.0.
  EXPECT_EQ(optimizer->start(), std::vector<double>{1.0});
  ASSERT_NE(model.regularizer(), nullptr);
  EXPECT_EQ(model.regularizer()->num_hyperparameters(), 1);
}

// Without feature columns the default penalty has no hyperparameter at all
// and the model is the mean of the targets.
TEST(LinearLinkedRegressionFit, NoFeaturesFitTheMean) {
  // Target mean: (1 + 4 - 2 + 7.5) / 4 = 10.5 / 4 = 2.625.
  const std::vector<double> y = {1.0, 4.0, -2.0, 7.5};
  // With or without target centring the intercept-only fit must reach the same mean.
  for (const bool center_target : {false, true}) {
    linear_linked_regression_model_options options;
    options.normalizer_options = {center_target, true, true, true, true};
    const linear_linked_regression_model model =
        linear_linked_regression_model_descriptor(std::move(options))
            .fit({y.data(), 4}, nullptr, n_array_view<const double, 2>(nullptr, 4, 0));
    EXPECT_EQ(model.hyperparameters().size(), 0);
    EXPECT_NEAR(model.intercept(), 2.625, 1e-12);
    std::vector<double> out(2);
    // With no features every row predicts the intercept; the second row is checked.
    model.predict(n_array_view<const double, 2>(nullptr, 2, 0), {out.data(), 2});
    EXPECT_NEAR(out[1], 2.625, 1e-12);
  }
}

// One malformed input: the features in column-major order with their shape, the targets, and the
// exact runtime_error message expected.
struct rejection_case {
  const char* name;
  std::vector<double> x;  // column-major
  index_t rows, cols;
  std::vector<double> y;
  const char* message;
};

void PrintTo(const rejection_case& c, std::ostream* os) { *os << c.name; }

class regression_rejection : public ::testing::TestWithParam<rejection_case> {};

TEST_P(regression_rejection, RaisesItsError) {
  const rejection_case c = GetParam();
  const linear_linked_regression_model_descriptor descriptor(
      linear_linked_regression_model_options{});
  try {
    // The matrix shape comes from rows and cols, not from x.size(), so target-count mismatches
    // reach fit with a well-formed matrix.
    descriptor.fit({c.y.data(), static_cast<index_t>(c.y.size())}, nullptr,
                   {c.x.data(), c.rows, c.cols});
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// MoreTargets pairs a 2 x 2 matrix with three targets and FewerTargets a 4 x 1 matrix with three;
// both empty shapes share one message; a single NaN or infinity in either input is enough for
// rejection.
INSTANTIATE_TEST_SUITE_P(
    Inputs, regression_rejection,
    ::testing::Values(
        rejection_case{"MoreTargets", {1, 2, 3, 4}, 2, 2, {1, 2, 3},
                       "feature_matrix and target_vector are mismatched"},
        rejection_case{"FewerTargets", {1, 2, 3, 4}, 4, 1, {1, 2, 3},
                       "feature_matrix and target_vector are mismatched"},
        rejection_case{"NoRows", {}, 0, 3, {}, "feature_matrix and target_vector are empty"},
        rejection_case{"NoRowsNoColumns", {}, 0, 0, {},
                       "feature_matrix and target_vector are empty"},
        rejection_case{"NaNFeature", {1, 2, nan, 4}, 4, 1, {1, 2, 3, 5},
                       "feature_matrix has non-finite entries"},
        rejection_case{"InfiniteFeature", {1, 2, 3, -inf}, 4, 1, {1, 2, 3, 5},
                       "feature_matrix has non-finite entries"},
        rejection_case{"NaNTarget", {1, 2, 3, 4}, 4, 1, {1, nan, 3, 5},
                       "target_vector has non-finite entries"},
        rejection_case{"InfiniteTarget", {1, 2, 3, 4}, 4, 1, {1, 2, inf, 5},
                       "target_vector has non-finite entries"},
        // A slope near 3e2 / 2e-307 in input units passes the largest double.
        rejection_case{"WeightsBeyondTheLargestDouble", {1e-307, 2e-307, 3e-307, 4e-307}, 4, 1,
                       {100, 200, 300, 500}, "the fitted weights are not finite"}),
    [](const ::testing::TestParamInfo<rejection_case>& info) {
      return std::string(info.param.name);
    });

TEST(LinearLinkedRegressionDescriptor, FillsEmptyComponentsWithTheDefaults) {
  linear_linked_regression_model_options options;
  options.initializer = [](n_array_view<double, 1>) {};
  const linear_linked_regression_model_descriptor with_initializer(std::move(options));
  // The test expects the moved-from options' initializer to be empty and the descriptor to hold
  // the callable.
  EXPECT_FALSE(options.initializer);
  EXPECT_TRUE(with_initializer.initializer());

  const linear_linked_regression_model_descriptor descriptor(
      linear_linked_regression_model_options{});
  // With no initializer given none is filled in; the start point then comes from the regularizer.
  EXPECT_FALSE(descriptor.initializer());
  // Unlike the initializer, an absent loss link is replaced by a default.
  ASSERT_NE(descriptor.loss_link(), nullptr);
  // The squared error: l(1, 4) = 9 with curvature 2.
  const double y = 1.0, u = 4.0;
  double l = 0.0, l2 = 0.0;
  descriptor.loss_link()->l({&y, 1}, {&u, 1}, {&l, 1});
  descriptor.loss_link()->l_derivative2({&y, 1}, {&u, 1}, {&l2, 1});
  EXPECT_EQ(l, 9.0);
  EXPECT_EQ(l2, 2.0);

  // dynamic_cast yields null unless both default optimizers are the trust-region implementation,
  // which the asserts then require.
  const auto* hyper = dynamic_cast<const trust_region_optimizer_impl*>(
      descriptor.hyperparameter_optimizer().get());
  const auto* weight =
      dynamic_cast<const trust_region_optimizer_impl*>(descriptor.weight_optimizer().get());
  ASSERT_NE(hyper, nullptr);
  ASSERT_NE(weight, nullptr);
  // The two defaults differ only in gradient tolerance: 0.1 for the outer hyperparameter search,
  // 1e-4 for the inner weight solve; the settings checked below are shared.
  EXPECT_EQ(hyper->options().gradient_tolerance, 0.1);
  EXPECT_EQ(weight->options().gradient_tolerance, 1e-4);
  for (const auto* o : {&hyper->options(), &weight->options()}) {
    EXPECT_EQ(o->value_tolerance, 1e-4);
    EXPECT_EQ(o->acceptance_threshold, 0.0);
    EXPECT_EQ(o->shrink_threshold, 0.25);
    EXPECT_EQ(o->expand_threshold, 0.75);
    EXPECT_EQ(o->shrink_factor, 0.25);
    EXPECT_EQ(o->expand_factor, 2.0);
    EXPECT_TRUE(o->diagonal_scaling);
    // 0x1.0p-52 is 2^-52, the spacing of doubles just above 1.
    EXPECT_EQ(o->epsilon, 0x1.0p-52);
  }
}

// Given components are kept by identity and moved out of the options, which are left null.
TEST(LinearLinkedRegressionDescriptor, KeepsTheGivenComponents) {
  linear_linked_regression_model_options options;
  const std::shared_ptr<const linear_loss_link> link =
      make_linear_loss_link(loss_link_kind::sigmoid);
  const std::shared_ptr<trust_region_optimizer> hyper = make_trust_region_optimizer();
  const std::shared_ptr<trust_region_optimizer> weight = make_trust_region_optimizer();
  options.loss_link = link;
  options.hyperparameter_optimizer = hyper;
  options.weight_optimizer = weight;
  const linear_linked_regression_model_descriptor descriptor(std::move(options));
  EXPECT_EQ(descriptor.loss_link(), link);
  EXPECT_EQ(descriptor.hyperparameter_optimizer(), hyper);
  EXPECT_EQ(descriptor.weight_optimizer(), weight);
  EXPECT_EQ(options.loss_link, nullptr);
  EXPECT_EQ(options.hyperparameter_optimizer, nullptr);
}

}  // namespace
}  // namespace norla::model
