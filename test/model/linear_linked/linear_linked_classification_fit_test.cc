// Fitting the logistic classification model, checked against an independent
// penalised logistic solve and an independent approximate leave-one-out loss.
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <cblas.h>
#include <gtest/gtest.h>

#include "common/blas_thread_count.h"
#include "linear_linked_model_test_support.h"
#include "model/invalid_target_error.h"
#include "model/linear_linked/detail/aloocv_objective.h"
#include "model/linear_linked/linear_linked_classification_model_descriptor.h"
#include "model/linear_linked/ridge_regularizer.h"
#include "model/variable_mapping.h"
#include "optimization/trust_region_optimizer_impl.h"
#include "scripted_optimizer.h"

namespace norla::model {
namespace {

using linear_linked_testing::approximate_leave_one_out;
using linear_linked_testing::dataset;
using linear_linked_testing::logistic_loss;
using linear_linked_testing::logistic_weights;
using linear_linked_testing::normalize;
using linear_linked_testing::normalized_problem;
using linear_linked_testing::scripted_optimizer;
using linear_linked_testing::sigmoid;

// Overlapping classes, labels 3 and 7.
dataset training_data() {
  return linear_linked_testing::classification_data(5, 60, {1.2, -0.8, 0.4}, 0.3, 3.0, 7.0);
}

normalized_problem reference_problem(const dataset& d,
                                     const classification_model_normalizer_options& o) {
  // The reference uses the same centering, scaling and intercept choice as the model, so its
  // weights live in the model's normalized coordinates.
  normalized_problem p = normalize(d, o.center_features, o.scale_features, o.fit_intercept);
  linear_linked_testing::map_labels(p, 3.0);
  return p;
}

// The multiplier of every normalized weight: each feature's hyperparameter
// by its group, the intercept column unpenalised.
std::vector<double> penalty_of(const std::vector<double>& h, const std::vector<int>& group,
                               bool fit_intercept) {
  std::vector<double> penalty;
  // Each group index selects an entry of h, so every index must be below h.size().
  for (const int g : group) penalty.push_back(h[static_cast<std::size_t>(g)]);
  // The intercept column is last and has penalty 0, matching the fixed 0.0 entry that
  // grouped_ridge appends.
  if (fit_intercept) penalty.push_back(0.0);
  return penalty;
}

std::shared_ptr<const regularizer> grouped_ridge(const std::vector<int>& group,
                                                 bool fit_intercept) {
  variable_grouping grouping;
  for (const int g : group) grouping.emplace_back(index_t{g});
  // A grouping entry given as a double is a fixed multiplier, here 0, instead of a hyperparameter
  // index. So the intercept adds no hyperparameter.
  if (fit_intercept) grouping.emplace_back(0.0);
  return std::make_shared<const ridge_regularizer>(
      variable_mapping(static_cast<index_t>(grouping.size()), grouping));
}

std::shared_ptr<trust_region_optimizer> optimizer_with(double value_tolerance,
                                                       double gradient_tolerance) {
  // Only the two tolerances differ from the defaults used for the hyperparameter search.
  trust_region_optimizer_options o = default_hyperparameter_optimizer_options();
  o.value_tolerance = value_tolerance;
  o.gradient_tolerance = gradient_tolerance;
  return make_trust_region_optimizer(o);
}

std::vector<double> hyperparameters_of(const linear_linked_classification_model& model) {
  return {model.hyperparameters().begin(), model.hyperparameters().end()};
}

// Probabilities on the training rows against the reference weights.
void expect_probabilities_of(const linear_linked_classification_model& model, const dataset& d,
                             const normalized_problem& p, const std::vector<double>& w,
                             double tolerance) {
  std::vector<double> out(d.targets.size());
  model.predict_proba(d.x(), {out.data(), d.n()});
  // u = X w in normalized coordinates. Each predicted probability must equal sigmoid(u) at the
  // reference weights.
  const std::vector<double> u = linear_linked_testing::times(p.x, w);
  for (std::size_t i = 0; i < out.size(); ++i)
    EXPECT_NEAR(out[i], sigmoid(u[i]), tolerance) << "row " << i;
  for (std::size_t j = 0; j < w.size(); ++j)
    EXPECT_NEAR(model.weights()[static_cast<index_t>(j)], w[j] / p.scales[j], tolerance)
        << "weight " << j;
}

struct penalty_case {
  const char* name;
  std::vector<int> groups;  // per feature; empty: no regularizer given
  bool fit_intercept;
};

void PrintTo(const penalty_case& c, std::ostream* os) { *os << c.name; }

class classification_fit : public ::testing::TestWithParam<penalty_case> {};

// A tight inner solve, so that the weights can be compared to the reference
// solve closely.
TEST_P(classification_fit, WeightsAreThePenalisedLogisticSolutionAtTheReportedHyperparameters) {
  const penalty_case c = GetParam();
  const dataset d = training_data();
  linear_linked_classification_model_options options;
  options.normalizer_options = {true, true, c.fit_intercept, 2};
  // A tight inner solve lets the weights be compared to the reference at 1e-7.
  options.weight_optimizer = optimizer_with(1e-14, 1e-10);
  const linear_linked_classification_model_descriptor descriptor(std::move(options));
  const bool grouped = !c.groups.empty();
  // Without a regularizer the model's default is compared as one shared hyperparameter over all
  // three features.
  const std::vector<int> groups = grouped ? c.groups : std::vector<int>{0, 0, 0};
  const linear_linked_classification_model model = descriptor.fit(
      d.y(), grouped ? grouped_ridge(c.groups, c.fit_intercept) : nullptr, d.x());

  EXPECT_TRUE(model.result().within_tolerance);
  const normalized_problem p = reference_problem(d, descriptor.normalizer_options());
  const std::vector<double> w =
      logistic_weights(p, penalty_of(hyperparameters_of(model), groups, c.fit_intercept));
  expect_probabilities_of(model, d, p, w, 1e-7);

  // The labels follow the probabilities.
  std::vector<double> probabilities(d.targets.size()), labels(d.targets.size());
  model.predict_proba(d.x(), {probabilities.data(), d.n()});
  model.predict(d.x(), {labels.data(), d.n()});
  for (std::size_t i = 0; i < labels.size(); ++i)
    EXPECT_EQ(labels[i], probabilities[i] >= 0.5 ? 7.0 : 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Penalties, classification_fit,
    ::testing::Values(penalty_case{"DefaultRidge", {}, true},
                      penalty_case{"DefaultRidgeNoIntercept", {}, false},
                      penalty_case{"TwoGroups", {0, 1, 1}, true},
                      penalty_case{"OnePerFeature", {0, 1, 2}, true}),
    [](const ::testing::TestParamInfo<penalty_case>& info) {
      // The case name becomes the test name, and PrintTo prints that same name in failure
      // messages.
      return std::string(info.param.name);
    });

// The reported point is stationary for the approximate leave-one-out loss,
// which is computed here from its definition with reference inner solves and
// differentiated by central differences.
TEST(LinearLinkedClassificationFit, EndsWhereTheLeaveOneOutGradientIsWithinTolerance) {
  const dataset d = training_data();
  const std::vector<int> groups = {0, 1, 1};
  const classification_model_normalizer_options o{true, true, true, 2};
  const normalized_problem p = reference_problem(d, o);
  // The criterion is recomputed from a fresh reference solve at each h, so it does not depend on
  // the model's internal state.
  const auto criterion = [&](const std::vector<double>& h) {
    const std::vector<double> penalty = penalty_of(h, groups, true);
    return approximate_leave_one_out(p, penalty, logistic_weights(p, penalty), logistic_loss());
  };

  struct tolerance_case {
    double value, gradient;
  };
  // A loose and a tight search, to show the end point meets whichever gradient tolerance is given.
  for (const tolerance_case t : {tolerance_case{1e-4, 0.1}, tolerance_case{1e-12, 1e-6}}) {
    linear_linked_classification_model_options options;
    options.normalizer_options = o;
    options.hyperparameter_optimizer = optimizer_with(t.value, t.gradient);
    options.weight_optimizer = optimizer_with(1e-14, 1e-10);
    const linear_linked_classification_model model =
        linear_linked_classification_model_descriptor(std::move(options))
            .fit(d.y(), grouped_ridge(groups, true), d.x());
    ASSERT_TRUE(model.result().within_tolerance);
    const std::vector<double> h = hyperparameters_of(model);
    // Groups {0, 1, 1} with a fixed intercept give two hyperparameters.
    ASSERT_EQ(h.size(), 2u);
    EXPECT_NEAR(model.result().value, criterion(h), 1e-8);

    for (std::size_t j = 0; j < h.size(); ++j) {
      // The central-difference step is relative to |h_j|, with 1e-4 as its floor for small values.
      const double step = 1e-4 * std::max(1.0, std::abs(h[j]));
      std::vector<double> up = h, down = h;
      up[j] += step;
      down[j] -= step;
      const double f = criterion(h), f_up = criterion(up), f_down = criterion(down);
      const double gradient = (f_up - f_down) / (2.0 * step);
      const double curvature = (f_up - 2.0 * f + f_down) / (step * step);
      // The gradient divided by the square root of the curvature does not change when h_j is
      // rescaled. It must fall below the gradient tolerance given to the search.
      EXPECT_LT(std::abs(gradient) / std::sqrt(std::abs(curvature)), t.gradient)
          << "hyperparameter " << j;
      // The reported gradient must match the finite difference within 1e-5 plus 1e-4 of its size.
      EXPECT_NEAR(model.result().gradient[static_cast<index_t>(j)], gradient,
                  1e-5 + 1e-4 * std::abs(gradient))
          << "hyperparameter " << j;
    }
  }
}

// The default components, including the 1e-4 inner tolerance: the weights
// still agree with the reference to the inner solve's accuracy.
TEST(LinearLinkedClassificationFit, DefaultSettingsFitTheReferenceSolution) {
  const dataset d = training_data();
  const linear_linked_classification_model_descriptor descriptor(
      linear_linked_classification_model_options{});
  // A null regularizer gets a default with one hyperparameter, which the checks below confirm.
  const linear_linked_classification_model model = descriptor.fit(d.y(), nullptr, d.x());
  ASSERT_EQ(model.hyperparameters().size(), 1);
  ASSERT_NE(model.regularizer(), nullptr);
  EXPECT_EQ(model.regularizer()->num_hyperparameters(), 1);
  EXPECT_EQ(model.loss_link(), descriptor.loss_link());
  const normalized_problem p = reference_problem(d, descriptor.normalizer_options());
  const std::vector<double> penalty = penalty_of(hyperparameters_of(model), {0, 0, 0}, true);
  // The tolerance is 1e-4 because the default weight optimizer stops at 1e-4.
  expect_probabilities_of(model, d, p, logistic_weights(p, penalty), 1e-4);
}

// The rows are spread over the BLAS thread count's threads in shares fixed by
// the shape, so a fit gives the same numbers at every thread count.
TEST(LinearLinkedClassificationFit, TheThreadCountDoesNotChangeTheFit) {
  const dataset d =
      linear_linked_testing::classification_data(17, 6000, {1.2, -0.8, 0.4, 0.1}, 0.3, 0.0, 1.0);
  std::vector<std::vector<double>> fits;
  for (const int threads : {1, 3, 8}) {
    // The thread count is set for this iteration only, and the check below shows it is restored
    // after the fit.
    const blas_testing::scoped_thread_count set(threads);
    const linear_linked_classification_model model =
        linear_linked_classification_model_descriptor(linear_linked_classification_model_options{})
            .fit(d.y(), nullptr, d.x());
    std::vector<double> fit(model.weights().begin(), model.weights().end());
    fit.insert(fit.end(), model.hyperparameters().begin(), model.hyperparameters().end());
    fits.push_back(fit);
    EXPECT_EQ(openblas_get_num_threads(), threads);  // given back after the fit
  }
  // Exact equality, not a tolerance: splitting the work over threads must not change the
  // floating-point sums.
  EXPECT_EQ(fits[1], fits[0]);
  EXPECT_EQ(fits[2], fits[0]);
}

TEST(LinearLinkedClassificationFit, StartsFromTheRegularizersInitialHyperparameters) {
  const dataset d = training_data();
  // The scripted optimizer is given no points and no values, so it only records the start it
  // receives.
  const auto optimizer = std::make_shared<scripted_optimizer>(std::vector<std::vector<double>>{},
                                                              std::vector<double>{});
  linear_linked_classification_model_options options;
  options.hyperparameter_optimizer = optimizer;
  linear_linked_classification_model_descriptor(std::move(options)).fit(d.y(), nullptr, d.x());
  // The default regularizer's initial hyperparameter is 1.0.
  EXPECT_EQ(optimizer->start(), std::vector<double>{1.0});
}

TEST(LinearLinkedClassificationFit, InitializerFillsOneStartValuePerHyperparameter) {
  const dataset d = training_data();
  const auto optimizer = std::make_shared<scripted_optimizer>(std::vector<std::vector<double>>{},
                                                              std::vector<double>{});
  index_t size = -1;
  linear_linked_classification_model_options options;
  options.hyperparameter_optimizer = optimizer;
  // The initializer receives a view sized to the hyperparameter count and overwrites its starting
  // values.
  options.initializer = [&](n_array_view<double, 1> x0) {
    size = x0.size();
    for (index_t j = 0; j < x0.size(); ++j) x0[j] = 0.5 + static_cast<double>(j);
  };
  linear_linked_classification_model_descriptor(std::move(options))
      .fit(d.y(), grouped_ridge({0, 1, 2}, true), d.x());
  EXPECT_EQ(size, 3);
  EXPECT_EQ(optimizer->start(), (std::vector<double>{0.5, 1.5, 2.5}));
}

TEST(LinearLinkedClassificationFit, InitializerErrorsPassThrough) {
  const dataset d = training_data();
  struct initializer_failure {};
  linear_linked_classification_model_options options;
  // The exception type is local to this test, so it can only pass through if the fit neither
  // catches nor wraps it.
  options.initializer = [](n_array_view<double, 1>) { throw initializer_failure(); };
  const linear_linked_classification_model_descriptor descriptor(std::move(options));
  EXPECT_THROW(descriptor.fit(d.y(), nullptr, d.x()), initializer_failure);
}

// Features of scale 2^-1030: the normalized fit is the usual one, but its
// weights divided by that scale pass the largest double, and a model holding
// them would predict from infinities.
TEST(LinearLinkedClassificationFit, WeightsBeyondTheLargestDoubleFailTheFit) {
  dataset d = training_data();
  // The normalized problem is unchanged by the scaling, but converting the weights back divides
  // them by about 2^-1030, which overflows.
  for (double& v : d.column_major) v *= 0x1p-1030;
  const linear_linked_classification_model_descriptor descriptor(
      linear_linked_classification_model_options{});
  try {
    descriptor.fit(d.y(), nullptr, d.x());
    ADD_FAILURE() << "a fit with infinite weights reported success";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the fitted weights are not finite");
  }
}

TEST(LinearLinkedClassificationFit, UndefinedStartPointIsAnOptimizerError) {
  const dataset d = training_data();
  linear_linked_classification_model_options options;
  options.initializer = [](n_array_view<double, 1> x0) {
    // A NaN start must stop the fit with optimizer_undefined_error, not a general runtime_error.
    x0[0] = std::numeric_limits<double>::quiet_NaN();
  };
  const linear_linked_classification_model_descriptor descriptor(std::move(options));
  EXPECT_THROW(descriptor.fit(d.y(), nullptr, d.x()), optimizer_undefined_error);
}

// The search may end on a point other than the one it evaluated last; the
// weights must be those of the point reported.
TEST(LinearLinkedClassificationFit, WeightsBelongToTheReportedPointWhateverWasEvaluatedLast) {
  const dataset d = training_data();
  const classification_model_normalizer_options o{true, true, true, 2};
  const normalized_problem p = reference_problem(d, o);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One script ends on 4.0. The other evaluates 4.0 and then NaN.
  const std::vector<std::vector<std::vector<double>>> last_points = {{{4.0}}, {{4.0}, {nan}}};
  for (const auto& evaluated : last_points) {
    linear_linked_classification_model_options options;
    options.normalizer_options = o;
    options.weight_optimizer = optimizer_with(1e-14, 1e-10);
    options.hyperparameter_optimizer =
        std::make_shared<scripted_optimizer>(evaluated, std::vector<double>{});
    const linear_linked_classification_model model =
        linear_linked_classification_model_descriptor(std::move(options))
            .fit(d.y(), nullptr, d.x());
    // The reported point is 1.0 in both scripts, not the last point evaluated. The weights must be
    // the reference solve at 1.0.
    ASSERT_EQ(model.hyperparameters()[0], 1.0);
    expect_probabilities_of(model, d, p, logistic_weights(p, penalty_of({1.0}, {0, 0, 0}, true)),
                            1e-7);
  }
}

TEST(LinearLinkedClassificationFit, ReportedPointWithoutAnInnerSolutionIsAnError) {
  const dataset d = training_data();
  linear_linked_classification_model_options options;
  options.hyperparameter_optimizer = std::make_shared<scripted_optimizer>(
      std::vector<std::vector<double>>{},
      std::vector<double>{std::numeric_limits<double>::quiet_NaN()});
  const linear_linked_classification_model_descriptor descriptor(std::move(options));
  try {
    descriptor.fit(d.y(), nullptr, d.x());
    ADD_FAILURE() << "a fit without weights reported success";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to fit weight vector");
  }
}

TEST(LinearLinkedClassificationMakeObjective, IsTheCriterionThatFitMinimises) {
  const dataset d = training_data();
  const linear_linked_classification_model_descriptor descriptor(
      linear_linked_classification_model_options{});
  const normalized_problem p = reference_problem(d, descriptor.normalizer_options());

  const std::unique_ptr<linear_linked_detail::aloocv_objective> shared =
      descriptor.make_objective(d.y(), nullptr, d.x());
  // Without a regularizer there is one hyperparameter. Grouping {0, 1, 0} plus the intercept gives
  // two.
  ASSERT_EQ(shared->num_hyperparameters(), 1);
  const std::unique_ptr<linear_linked_detail::aloocv_objective> grouped =
      descriptor.make_objective(d.y(), grouped_ridge({0, 1, 0}, true), d.x());
  ASSERT_EQ(grouped->num_hyperparameters(), 2);

  // The inner solve runs to the weight optimizer's default tolerance.
  const double h = 0.7;
  double value = 0.0;
  // compute_value reports success and writes the criterion to value.
  ASSERT_TRUE(shared->compute_value({&h, 1}, value));
  const std::vector<double> penalty = penalty_of({h}, {0, 0, 0}, true);
  // The tolerance is 1e-6 because the objective's inner solve stops at the default tolerance.
  EXPECT_NEAR(value,
              approximate_leave_one_out(p, penalty, logistic_weights(p, penalty), logistic_loss()),
              1e-6);
}

struct rejection_case {
  const char* name;
  std::vector<double> x;  // column-major
  index_t rows, cols;
  std::vector<double> y;
  index_t num_labels;
  const char* message;  // nullptr: invalid_target_error
};

void PrintTo(const rejection_case& c, std::ostream* os) { *os << c.name; }

class classification_rejection : public ::testing::TestWithParam<rejection_case> {};

TEST_P(classification_rejection, FitAndMakeObjectiveRaiseTheError) {
  const rejection_case c = GetParam();
  linear_linked_classification_model_options options;
  options.normalizer_options.num_labels = c.num_labels;
  const linear_linked_classification_model_descriptor descriptor(std::move(options));
  const n_array_view<const double, 1> y(c.y.data(), static_cast<index_t>(c.y.size()));
  // The views take rows and cols from the case as given, so shape mismatches reach the descriptor.
  // For example, MoreTargets has a 2 by 2 matrix with 3 targets.
  const n_array_view<const double, 2> x(c.x.data(), c.rows, c.cols);
  // fit and make_objective must reject the same inputs in the same way.
  const std::vector<std::function<void()>> calls = {
      [&] { descriptor.fit(y, nullptr, x); },
      [&] { descriptor.make_objective(y, nullptr, x); }};
  for (const auto& call : calls) {
    // A null message means the label check fails. Any other message must match the runtime_error
    // text exactly.
    if (c.message == nullptr) {
      EXPECT_THROW(call(), invalid_target_error);
      continue;
    }
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Inputs, classification_rejection,
    ::testing::Values(
        rejection_case{"ThreeLabels", {1, 2, 3, 4}, 4, 1, {0, 1, 2, 1}, 2, nullptr},
        rejection_case{"OneLabel", {1, 2, 3, 4}, 4, 1, {1, 1, 1, 1}, 2, nullptr},
        rejection_case{"NaNLabel", {1, 2, 3, 4}, 4, 1, {0, 1, nan, 1}, 2, nullptr},
        rejection_case{"InfiniteLabel", {1, 2, 3, 4}, 4, 1, {0, 1, inf, 1}, 2, nullptr},
        rejection_case{"NoRows", {}, 0, 2, {}, 2, nullptr},
        rejection_case{"NoRowsNoLabelsExpected", {}, 0, 2, {}, 0,
                       "feature_matrix and target_vector are empty"},
        rejection_case{"MoreTargets", {1, 2, 3, 4}, 2, 2, {0, 1, 1},
                       2, "feature_matrix and target_vector are mismatched"},
        rejection_case{"FewerTargets", {1, 2, 3, 4}, 4, 1, {0, 1, 1}, 2,
                       "feature_matrix and target_vector are mismatched"},
        rejection_case{"NaNFeature", {1, 2, nan, 4}, 4, 1, {0, 1, 1, 0}, 2,
                       "feature_matrix has non-finite entries"},
        rejection_case{"InfiniteFeature", {1, inf, 3, 4}, 4, 1, {0, 1, 1, 0}, 2,
                       "feature_matrix has non-finite entries"}),
    [](const ::testing::TestParamInfo<rejection_case>& info) {
      return std::string(info.param.name);
    });

TEST(LinearLinkedClassificationDescriptor, FillsEmptyComponentsWithTheDefaults) {
  linear_linked_classification_model_options options;
  options.initializer = [](n_array_view<double, 1>) {};
  // The descriptor takes the initializer by move, and the check below shows options.initializer is
  // empty afterwards.
  const linear_linked_classification_model_descriptor with_initializer(std::move(options));
  EXPECT_FALSE(options.initializer);
  EXPECT_TRUE(with_initializer.initializer());

  const linear_linked_classification_model_descriptor descriptor(
      linear_linked_classification_model_options{});
  EXPECT_FALSE(descriptor.initializer());
  ASSERT_NE(descriptor.loss_link(), nullptr);
  // The logistic log-likelihood: l(1, 0) = log 2, with inverse link 1/2 at 0.
  const double y = 1.0, u = 0.0;
  double l = 0.0, probability = 0.0;
  descriptor.loss_link()->l({&y, 1}, {&u, 1}, {&l, 1});
  descriptor.loss_link()->inverse_link({&u, 1}, {&probability, 1});
  EXPECT_DOUBLE_EQ(l, std::log(2.0));
  EXPECT_EQ(probability, 0.5);

  // Both default optimizers are trust-region implementations. Hyperparameters use gradient
  // tolerance 0.1, and weights use 1e-4 for both tolerances.
  const auto* hyper = dynamic_cast<const trust_region_optimizer_impl*>(
      descriptor.hyperparameter_optimizer().get());
  const auto* weight =
      dynamic_cast<const trust_region_optimizer_impl*>(descriptor.weight_optimizer().get());
  ASSERT_NE(hyper, nullptr);
  ASSERT_NE(weight, nullptr);
  EXPECT_EQ(hyper->options().gradient_tolerance, 0.1);
  EXPECT_EQ(hyper->options().value_tolerance, 1e-4);
  EXPECT_EQ(weight->options().gradient_tolerance, 1e-4);
  EXPECT_EQ(weight->options().value_tolerance, 1e-4);
}

}  // namespace
}  // namespace norla::model
