/*
 * Tests the warped linear regression model: fitting through its descriptor, the fitted warper,
 * latent predictions and predictions of the expected target, plus the errors raised on bad input.
 * Test data come from random features whose weighted sum plus noise is a latent value, which is
 * mapped back to a target through the inverse of a known increasing warp. One fixture fits a
 * single model on 150 rows and 2 features once per suite, and its tests only read it. Each check
 * compares the model with an independent computation: normal equations, a reference objective
 * searched with the same optimizer, or a trapezoid integral of the inverse warp.
 */
#include "model/warped_linear_regression/warped_linear_regression_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/regression_model_normalizer.h"
#include "model/warped_linear_regression/solver_error.h"
#include "model/warped_linear_regression/tanh_target_warper_descriptor.h"
#include "model/warped_linear_regression/warped_linear_regression_model_descriptor.h"
#include "model/warped_linear_regression/warped_objective.h"
#include "model/warped_linear_regression/rotation_reference_objective.h"
#include "model/warped_linear_regression/warped_test_support.h"
#include "optimization/trust_region_optimizer.h"

namespace norla::model {
namespace {

using warped_test::least_squares_rss;
using warped_test::random_matrix;
using warped_test::random_normal;

// Builds options whose warping is the tanh warper with the given number of steps; every other
// option keeps its default. The tests treat each step as three parameters.
warped_linear_regression_model_options default_options(index_t steps = 1) {
  warped_linear_regression_model_options options;
  options.warper_descriptor = make_tanh_target_warper_descriptor(steps);
  return options;
}

// The generating warp h(y) = y + 2.5 tanh(3 (y − 0.3)): latent values
// s = X β + noise are mapped to targets y = h⁻¹(s).
double generating_warp(double y) { return y + 2.5 * std::tanh(3.0 * (y - 0.3)); }

// Finds where the increasing function h reaches s by halving [-100, 100] 200 times, so the
// interval is at double resolution long before the loop ends. generating_warp qualifies because
// its slope 1 + 7.5 sech²(3(y − 0.3)) is always positive. If s lies outside h's values on the
// interval, the result ends up at an end of the interval.
double invert_by_bisection(double (*h)(double), double s) {
  double lo = -100.0;
  double hi = 100.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (h(mid) < s ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Reproducible synthetic data: an n×p random feature matrix and, per row, a latent value with
// noise of standard deviation 0.4 plus the features weighted 1, −0.5, 1, −0.5, … by column, mapped
// to a target through the inverse of generating_warp.
struct warped_data {
  n_array<double, 2> features;
  n_array<double, 1> targets;

  // The features start empty and are replaced by the drawn matrix. All features are drawn before
  // any row's noise, so a seed fixes every value.
  warped_data(index_t n, index_t p, std::uint32_t seed) : features(0, 0), targets(n) {
    std::mt19937 engine(seed);
    features = random_matrix(engine, n, p);
    for (index_t i = 0; i < n; ++i) {
      double s = 0.4 * random_normal(engine);
      // For p = 3 the latent value is 0.4·noise + x0 − 0.5·x1 + x2.
      for (index_t j = 0; j < p; ++j) s += features(i, j) * (j % 2 == 0 ? 1.0 : -0.5);
      targets[i] = invert_by_bisection(generating_warp, s);
    }
  }
};

// The raw target y with warper latent value z, by bisection on the warper's
// forward map (independent of its own inversion).
double inverse_by_bisection(const target_warper& warper, double z) {
  // The bracket starts at [-1, 1] and is doubled outward until latent(lo) ≤ z ≤ latent(hi). This
  // relies on the warper's forward map being increasing.
  double lo = -1.0;
  double hi = 1.0;
  auto latent = [&](double y) {
    double out = 0.0;
    warper.compute_latent(n_array_view<const double, 1>(&y, 1), n_array_view<double, 1>(&out, 1));
    return out;
  };
  while (latent(lo) > z) lo *= 2.0;
  while (latent(hi) < z) hi *= 2.0;
  // Stops after 200 halvings, or sooner once the bracket is narrower than 1e-15 times max(1,
  // |lo|): an absolute width near zero, a relative one for large targets.
  for (int i = 0; i < 200 && hi - lo > 1e-15 * std::max(1.0, std::fabs(lo)); ++i) {
    const double mid = 0.5 * (lo + hi);
    (latent(mid) < z ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// Applies the normalizer's feature transform to x and returns the result as a new array of the
// same shape.
n_array<double, 2> normalized_features_of(const regression_model_normalizer& normalizer,
                                          n_array_view<const double, 2> x) {
  n_array<double, 2> out(x.rows(), x.cols());
  normalizer.normalize_features(x, out);
  return out;
}

// Shared fixture: the data and the fitted model are built once in SetUpTestSuite and freed in
// TearDownTestSuite. Every TEST_F reads the same model, so no test may change it.
class WarpedModelFit : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new warped_data(150, 2, 42);
    const warped_linear_regression_model_descriptor descriptor(default_options());
    // The descriptor is local to this function; the tests afterwards use only the model that fit
    // returned.
    model_ = new warped_linear_regression_model(descriptor.fit(data_->targets, data_->features));
  }
  static void TearDownTestSuite() {
    delete model_;
    delete data_;
  }
  static warped_data* data_;
  static warped_linear_regression_model* model_;
};

warped_data* WarpedModelFit::data_ = nullptr;
warped_linear_regression_model* WarpedModelFit::model_ = nullptr;

// Over the range of the training targets the fitted warping must be an
// affine image of the generating one (the likelihood fixes a warping only up
// to location and scale); the identity is far from that.
TEST_F(WarpedModelFit, RecoversTheGeneratingWarp) {
  // within_tolerance reports that the optimizer's search converged.
  EXPECT_TRUE(model_->result().within_tolerance);
  const auto [lowest, highest] = std::minmax_element(data_->targets.begin(), data_->targets.end());
  const int points = 200;
  std::vector<double> fitted(points), truth(points), identity(points);
  for (int i = 0; i < points; ++i) {
    // 200 evenly spaced points covering the training range inclusively: i = 0 gives the lowest
    // target and i = 199 the highest.
    double y = *lowest + (*highest - *lowest) * i / (points - 1);
    double z = 0.0;
    double dz = 0.0;
    model_->warper()->compute_latent_with_derivative(n_array_view<const double, 1>(&y, 1),
                                                     n_array_view<double, 1>(&z, 1),
                                                     n_array_view<double, 1>(&dz, 1));
    // A positive slope at every grid point means the fitted warping is increasing across the
    // training range.
    EXPECT_GT(dz, 0.0);
    fitted[i] = z;
    truth[i] = generating_warp(y);
    identity[i] = y;
  }
  // 1 − R² of the best affine map from a candidate to the truth.
  auto unexplained = [&](const std::vector<double>& candidate) {
    // Means are built up by adding each value divided by the count.
    double mc = 0.0, mt = 0.0;
    for (int i = 0; i < points; ++i) mc += candidate[i] / points, mt += truth[i] / points;
    double cc = 0.0, ct = 0.0, tt = 0.0;
    for (int i = 0; i < points; ++i) {
      cc += (candidate[i] - mc) * (candidate[i] - mc);
      ct += (candidate[i] - mc) * (truth[i] - mt);
      tt += (truth[i] - mt) * (truth[i] - mt);
    }
    // ct²/(cc·tt) is the squared correlation between candidate and truth. Example: a candidate of
    // 2·truth + 1 gives ct² = cc·tt, so nothing is unexplained.
    return 1.0 - ct * ct / (cc * tt);
  };
  // The fitted warp must leave under 0.2% of the truth's variance unexplained while the identity
  // leaves over 2%, so the bound separates a real fit from no warping.
  EXPECT_LT(unexplained(fitted), 2e-3);
  EXPECT_GT(unexplained(identity), 2e-2);
}

// Checks that the linear part of the fitted model is ordinary least squares of the warper's latent
// targets on the normalized features, and that the stored Gram factor reproduces X'ᵀX'.
TEST_F(WarpedModelFit, LinearFitIsLeastSquaresOfTheLatentTargets) {
  const index_t n = 150;
  const index_t p = 2;
  const n_array<double, 2> xn = normalized_features_of(model_->normalizer(), data_->features);
  const auto z = model_->warper()->latent_targets();
  ASSERT_EQ(z.size(), n);
  const double rss = least_squares_rss(xn, z);
  // The noise variance uses the unbiased divisor n − p, here 150 − 2 = 148. The tolerance is
  // relative to that variance.
  EXPECT_NEAR(model_->noise_variance(), rss / static_cast<double>(n - p),
              1e-10 * model_->noise_variance());

  // The Gram matrix is stored column-major at a + b·p. long double sums keep the reference's
  // rounding well below the 1e-10 tolerances.
  std::vector<long double> gram(p * p, 0.0L), rhs(p, 0.0L);
  for (index_t a = 0; a < p; ++a) {
    for (index_t i = 0; i < n; ++i) rhs[a] += xn(i, a) * z[i];
    for (index_t b = 0; b < p; ++b)
      for (index_t i = 0; i < n; ++i) gram[a + b * p] += xn(i, a) * xn(i, b);
  }
  // Solves the normal equations (X'ᵀX') w = X'ᵀz for the expected regressors.
  const std::vector<double> w = warped_test::solve_spd(gram, rhs, p);
  ASSERT_EQ(model_->regressors().size(), p);
  for (index_t a = 0; a < p; ++a)
    EXPECT_NEAR(model_->regressors()[a], w[a], 1e-10 * (1.0 + std::fabs(w[a])));

  // L Lᵀ = X'ᵀX' with L the lower triangle of the Gram factor.
  const auto l = model_->gram_factor();
  // Only the lower triangle counts, so the product stops at k = min(a, b); the entries above the
  // diagonal are taken as zero.
  for (index_t a = 0; a < p; ++a)
    for (index_t b = 0; b < p; ++b) {
      double llt = 0.0;
      for (index_t k = 0; k <= std::min(a, b); ++k) llt += l(a, k) * l(b, k);
      EXPECT_NEAR(llt, static_cast<double>(gram[a + b * p]), 1e-12);
    }
}

// The fit against the same search run on the reference arithmetic of the
// criterion (rotations by Householder reflections, target-by-target sums;
// the re-draw hooks are the objective's own): from the default start both
// land on the same warping within the optimizer's tolerance (one-step fits
// agree to rounding, two-step fits to about 1e-4), and the model's
// regressors are the least-squares weights of that warping's latent targets.
TEST(WarpedModel, FitAgreesWithASearchOnTheRotationArithmetic) {
  // One configuration: rows, features, warping steps and data seed.
  struct case_ {
    index_t n, p, steps;
    std::uint32_t seed;
  };
  // Six configurations with 2 to 6 features and one or two steps, so the sign handling below
  // covers several steps.
  for (const case_ c : {case_{150, 2, 1, 42}, case_{400, 3, 2, 7}, case_{300, 6, 2, 11},
                        case_{1000, 4, 1, 9}, case_{600, 2, 2, 10},
                        case_{500, 3, 2, 13}}) {
    const warped_data data(c.n, c.p, c.seed);
    warped_linear_regression_model_options options = default_options(c.steps);
    // Builds a normalizer from the same options as the fit, to give the reference search the
    // inputs the fit sees. It must come before the options are moved into the descriptor.
    const regression_model_normalizer normalizer(options.normalizer_options, data.targets,
                                                 data.features);
    const warped_linear_regression_model_descriptor descriptor(std::move(options));
    const warped_linear_regression_model model = descriptor.fit(data.targets, data.features);

    const n_array<double, 2> xn = normalized_features_of(normalizer, data.features);
    n_array<double, 1> u(c.n);
    // u holds the normalized targets that the reference objective and the rebuilt warper take.
    normalizer.normalize_targets(data.targets, u);
    const std::shared_ptr<const target_warper_descriptor> warping =
        make_tanh_target_warper_descriptor(c.steps);
    warped_test::rotation_reference_objective reference(warping, xn, u);
    // A warped objective with an unlimited re-draw budget lends its re-draw hooks to the
    // reference. The two searches then differ only in the arithmetic of the criterion.
    const std::unique_ptr<warped_linear_regression_detail::objective> hooks =
        warped_linear_regression_detail::make_warped_objective(
            warping, normalizer, data.targets, std::numeric_limits<std::int64_t>::max(),
            data.features);
    reference.take_hooks_from(hooks.get());
    // The start has three parameters per step, filled with the default warping start.
    n_array<double, 1> start(3 * c.steps);
    fill_default_warping_start(start);
    const optimization_result expected = make_trust_region_optimizer()->optimize(reference, start);

    const std::string where = "n " + std::to_string(c.n) + " steps " + std::to_string(c.steps);
    EXPECT_TRUE(model.result().within_tolerance) << where;
    // The two optimal criterion values must agree to a relative 1e-8.
    EXPECT_NEAR(model.result().value, expected.value, 1e-8 * std::fabs(expected.value)) << where;
    ASSERT_TRUE(expected.within_tolerance) << where;
    // The warping depends on a_k and b_k only through their squares, so the
    // two searches find the same warping up to the signs of those.
    const auto warping_parameter = [](n_array_view<const double, 1> theta, index_t j) {
      // Indices with j % 3 == 2 are compared with their sign; the others by magnitude. For two
      // steps, indices 0, 1, 3 and 4 are compared as absolute values, 2 and 5 as signed.
      return j % 3 == 2 ? theta[j] : std::fabs(theta[j]);
    };
    for (index_t j = 0; j < 3 * c.steps; ++j) {
      const double expected_j = warping_parameter(expected.x, j);
      EXPECT_NEAR(warping_parameter(model.result().x, j), expected_j,
                  1e-3 * (1.0 + std::fabs(expected_j)))
          << where << " θ" << j;
    }

    const std::unique_ptr<target_warper> warper =
        warping->make_warper(n_array<double, 1>(expected.x.view()), u);
    const std::vector<double> w = warped_test::least_squares_weights(xn, warper->latent_targets());
    for (index_t a = 0; a < c.p; ++a)
      EXPECT_NEAR(model.regressors()[a], w[a], 1e-3 * (1.0 + std::fabs(w[a]))) << where;
  }
}

// Rebuilding a warper from the fitted parameters and the raw targets must reproduce the fitted
// latent targets to 1e-12 and hold the parameters bit for bit.
TEST_F(WarpedModelFit, MakeWarperRebuildsTheFittedWarper) {
  const warped_linear_regression_model_descriptor descriptor(default_options());
  const std::unique_ptr<target_warper> warper =
      descriptor.make_warper(model_->result().x, data_->targets);
  const auto expected = model_->warper()->latent_targets();
  ASSERT_EQ(warper->latent_targets().size(), expected.size());
  for (index_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(warper->latent_targets()[i], expected[i], 1e-12 * (1.0 + std::fabs(expected[i])));
  // The default options have one step, hence three parameters.
  for (index_t j = 0; j < 3; ++j) EXPECT_EQ(warper->parameters()[j], model_->result().x[j]);

  // Two parameters where a one-step warping needs three must raise runtime_error, and so must an
  // empty target view.
  const std::vector<double> wrong = {0.1, 0.2};
  EXPECT_THROW(descriptor.make_warper(n_array_view<const double, 1>(wrong.data(), 2),
                                      data_->targets),
               std::runtime_error);
  EXPECT_THROW(descriptor.make_warper(model_->result().x, n_array_view<const double, 1>()),
               std::runtime_error);
}

// predict_latent against the closed form, computed from the training
// normalization and the normal equations.
TEST_F(WarpedModelFit, LatentPredictionsHaveTheLeastSquaresMeanAndVariance) {
  // Checks predict_latent against the closed form: mean xᵀw and variance σ²(1 + xᵀ(X'ᵀX')⁻¹x),
  // with x normalized like the training features.
  const index_t p = 2;
  std::mt19937 engine(5);
  n_array<double, 2> x = random_matrix(engine, 7, p);
  // Such a row has a large leverage and so a variance well above the noise variance.
  x(3, 0) = 40.0;  // far outside the data: a wide predictive distribution
  n_array<double, 1> means(7), variances(7);
  model_->predict_latent(means, variances, x);

  const n_array<double, 2> train = normalized_features_of(model_->normalizer(), data_->features);
  std::vector<long double> gram(p * p, 0.0L);
  for (index_t a = 0; a < p; ++a)
    for (index_t b = 0; b < p; ++b)
      for (index_t i = 0; i < train.rows(); ++i) gram[a + b * p] += train(i, a) * train(i, b);
  const auto centre = model_->normalizer().means();
  const auto scale = model_->normalizer().scales();
  for (index_t i = 0; i < 7; ++i) {
    std::vector<long double> xi(p);
    long double mean = 0.0L;
    for (index_t a = 0; a < p; ++a) {
      // The normalization is done by hand from the normalizer's means and scales, which keeps this
      // check separate from normalize_features.
      xi[a] = (x(i, a) - centre[a]) / scale[a];
      mean += xi[a] * model_->regressors()[a];
    }
    const std::vector<double> solved = warped_test::solve_spd(gram, xi, p);
    long double leverage = 0.0L;
    for (index_t a = 0; a < p; ++a) leverage += xi[a] * solved[a];
    const double variance = static_cast<double>(model_->noise_variance() * (1.0L + leverage));
    EXPECT_NEAR(means[i], static_cast<double>(mean), 1e-12 * (1.0 + std::fabs(means[i])));
    EXPECT_NEAR(variances[i], variance, 1e-12 * variance);
    EXPECT_GE(variances[i], model_->noise_variance());
  }
}

// E[f⁻¹(z)], z ~ N(μ, σ²), by a fine trapezoid rule over ±12σ with the
// inverse found by bisection: an independent check of the quadrature, the
// node placement and the scaling by 1/√π.
TEST_F(WarpedModelFit, PredictionsAreTheExpectedTargetUnderTheLatentDistribution) {
  std::mt19937 engine(6);
  n_array<double, 2> x = random_matrix(engine, 4, 2);
  // A large feature value widens this row's latent distribution, which tests the quadrature on a
  // spread-out case.
  x(2, 1) = 6.0;
  n_array<double, 1> means(4), variances(4);
  model_->predict_latent(means, variances, x);
  n_array<double, 1> sharp(4), standard(4);
  // The first argument of predict is the number of points: 50 points at tolerance 1e-12 must match
  // the integral to 1e-7, and 21 points at 1e-5 to 1e-5, both in units of target_scale.
  model_->predict(50, sharp, 1e-12, x);
  model_->predict(21, standard, 1e-5, x);

  const double target_scale = model_->normalizer().target_scale();
  for (index_t i = 0; i < 4; ++i) {
    const double sigma = std::sqrt(variances[i]);
    // 4800 intervals over [-12, 12] give a width of 0.005. The density at ±12 is about e^-72, so
    // cutting off the tails costs nothing visible.
    const int intervals = 4800;
    const double width = 24.0 / intervals;
    double integral = 0.0;
    for (int k = 0; k <= intervals; ++k) {
      const double t = -12.0 + k * width;
      const double density = std::exp(-0.5 * t * t) / std::sqrt(2.0 * M_PI);
      // The warper's inverse gives a raw target, so the integral is in target units; that is why
      // the tolerances scale with target_scale.
      const double y = inverse_by_bisection(*model_->warper(), means[i] + sigma * t);
      // Trapezoid rule: the two end points get weight one half.
      integral += (k == 0 || k == intervals ? 0.5 : 1.0) * width * density * y;
    }
    EXPECT_NEAR(sharp[i], integral, 1e-7 * target_scale) << "row " << i;
    EXPECT_NEAR(standard[i], integral, 1e-5 * target_scale) << "row " << i;
  }
}

// With a single point the prediction must be the inverse warp at the latent mean, ignoring the
// variance.
TEST_F(WarpedModelFit, OnePointPredictsTheInverseOfTheLatentMean) {
  std::mt19937 engine(7);
  const n_array<double, 2> x = random_matrix(engine, 3, 2);
  n_array<double, 1> means(3), variances(3), out(3);
  model_->predict_latent(means, variances, x);
  model_->predict(1, out, 1e-12, x);
  for (index_t i = 0; i < 3; ++i)
    EXPECT_NEAR(out[i], inverse_by_bisection(*model_->warper(), means[i]),
                1e-9 * (1.0 + std::fabs(out[i])));
}

// Zero rows with the right column count are valid input: both calls must return without printing
// to stdout or stderr.
TEST_F(WarpedModelFit, EmptyInputGivesEmptyResultsSilently) {
  const n_array<double, 2> x(0, 2);
  n_array<double, 1> means(index_t{0}), variances(index_t{0}), out(index_t{0});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  model_->predict_latent(means, variances, x);
  model_->predict(21, out, 1e-5, x);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Each mismatch must raise invalid_argument: 3 feature columns where the model has 2, an output of
// length 2 for 3 rows, or zero points. The last call uses valid shapes and must succeed.
TEST_F(WarpedModelFit, PredictionRejectsMismatchedShapes) {
  n_array<double, 2> filled(3, 2);
  // The filled rows are set to 0.5 so that the final valid call has finite inputs.
  std::fill(filled.data(), filled.data() + 6, 0.5);
  const n_array<double, 2> wide(3, 3);
  n_array<double, 1> three(3), two(2);
  EXPECT_THROW(model_->predict_latent(three, three, wide), std::invalid_argument);
  EXPECT_THROW(model_->predict_latent(two, three, filled), std::invalid_argument);
  EXPECT_THROW(model_->predict(21, two, 1e-5, filled), std::invalid_argument);
  EXPECT_THROW(model_->predict(0, three, 1e-5, filled), std::invalid_argument);
  model_->predict(21, three, 1e-5, filled);
  EXPECT_TRUE(std::isfinite(three[0]));
}

// A row whose latent distribution is not finite cannot be inverted: the
// error reaches the caller with the rows before it written, and never hangs.
TEST_F(WarpedModelFit, AnUninvertibleRowRaisesASolverError) {
  // NaN and infinity reach the latent mean directly. 1e300 is finite, but its square in the
  // leverage overflows the variance.
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(bad);
    n_array<double, 2> x(3, 2);
    std::fill(x.data(), x.data() + 6, 0.25);
    x(1, 0) = bad;
    n_array<double, 1> out(3);
    // The preset −1 shows that row 0 was overwritten before row 1 failed, and with the same value
    // a one-row prediction gives.
    out[0] = -1.0;
    EXPECT_THROW(model_->predict(21, out, 1e-5, x), solver_error);
    n_array<double, 2> first(1, 2);
    std::fill(first.data(), first.data() + 2, 0.25);
    n_array<double, 1> alone(1);
    model_->predict(21, alone, 1e-5, first);
    EXPECT_EQ(out[0], alone[0]);
  }
}

// With zero amplitudes the warping is affine, which the rule integrates
// exactly: the prediction is the target mean plus the scaled latent mean.
TEST_F(WarpedModelFit, ZeroAmplitudesPredictTheLinearModel) {
  // Builds a model by hand from the fitted model's normalizer, regressors, Gram factor and noise
  // variance, an empty optimization_result, and a warper made from theta.
  const warped_linear_regression_model_descriptor descriptor(default_options());
  const std::vector<double> theta = {0.0, 1.3, -0.4};
  optimization_result no_search;
  const warped_linear_regression_model linear(
      model_->normalizer(), std::move(no_search),
      descriptor.make_warper(n_array_view<const double, 1>(theta.data(), 3), data_->targets),
      n_array<double, 1>(model_->regressors()),
      n_array<double, 2, symmetric_structure>(model_->gram_factor()), model_->noise_variance());
  std::mt19937 engine(8);
  const n_array<double, 2> x = random_matrix(engine, 5, 2);
  n_array<double, 1> means(5), variances(5), out(5);
  linear.predict_latent(means, variances, x);
  linear.predict(21, out, 1e-10, x);
  const double mean = model_->normalizer().target_mean();
  const double scale = model_->normalizer().target_scale();
  // The 1e-10 quadrature tolerance lets the result match the closed form to a relative 1e-9.
  for (index_t i = 0; i < 5; ++i)
    EXPECT_NEAR(out[i], mean + scale * means[i], 1e-9 * scale * (1.0 + std::fabs(means[i])));
}

// Two fits on identical input must agree exactly: all six warping parameters (two steps), the
// three regressors, the noise variance and the optimum.
TEST(WarpedModel, FitsAreReproducible) {
  const warped_data data(60, 3, 3);
  const warped_linear_regression_model_descriptor descriptor(default_options(2));
  const auto first = descriptor.fit(data.targets, data.features);
  const auto second = descriptor.fit(data.targets, data.features);
  ASSERT_EQ(first.result().x.size(), 6);
  for (index_t j = 0; j < 6; ++j) EXPECT_EQ(first.result().x[j], second.result().x[j]);
  for (index_t j = 0; j < 3; ++j) EXPECT_EQ(first.regressors()[j], second.regressors()[j]);
  EXPECT_EQ(first.noise_variance(), second.noise_variance());
  EXPECT_EQ(first.result().value, second.result().value);
}

// The default initializer must give the same values on every call, each in [-1, 1).
TEST(WarpedModel, DefaultStartIsTheSameUniformDrawsOnEveryCall) {
  const warped_linear_regression_model_descriptor descriptor(default_options(2));
  n_array<double, 1> a(6), b(6);
  descriptor.initializer()(a);
  descriptor.initializer()(b);
  for (index_t j = 0; j < 6; ++j) {
    EXPECT_EQ(a[j], b[j]);
    EXPECT_GE(a[j], -1.0);
    EXPECT_LT(a[j], 1.0);
  }
  // Pins the first draw exactly.
  EXPECT_EQ(a[0], 0.18568923303336526);
#ifdef __GLIBCXX__
  // uniform_real_distribution's algorithm differs between standard libraries, so the match with an
  // mt19937 seeded 0 is only checked under libstdc++.
  std::mt19937 engine(0);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (index_t j = 0; j < 6; ++j) EXPECT_EQ(a[j], uniform(engine));
#endif
}

// A descriptor needs a warper descriptor and refuses fit_intercept; the defaults have no intercept
// and an unlimited re-draw budget.
TEST(WarpedModel, DescriptorRequiresAWarpingAndNoInterceptColumn) {
  warped_linear_regression_model_options without;
  EXPECT_THROW(warped_linear_regression_model_descriptor{std::move(without)},
               std::invalid_argument);
  auto with_intercept = default_options();
  with_intercept.normalizer_options.fit_intercept = true;
  EXPECT_THROW(warped_linear_regression_model_descriptor{std::move(with_intercept)},
               std::invalid_argument);

  auto options = default_options(3);
  const warped_linear_regression_model_options defaults;
  EXPECT_FALSE(defaults.normalizer_options.fit_intercept);
  EXPECT_EQ(defaults.max_rebases, std::numeric_limits<std::int64_t>::max());
  const warped_linear_regression_model_descriptor descriptor(std::move(options));
  // Building the descriptor moved the warper descriptor out of the options, leaving that field
  // empty.
  EXPECT_FALSE(options.warper_descriptor);
  // Three steps at three parameters each give 9.
  EXPECT_EQ(descriptor.num_parameters(), 9);
  EXPECT_TRUE(static_cast<bool>(descriptor.initializer()));
  EXPECT_EQ(descriptor.warper_descriptor()->num_steps, 3);
}

TEST(WarpedModel, FitRejectsUnusableData) {
  const warped_data data(8, 3, 4);
  const warped_linear_regression_model_descriptor descriptor(default_options());
  // Returns the runtime_error text, or "no error" if fit succeeds, so an unexpected success shows
  // up as a message mismatch.
  auto message_of = [&](n_array_view<const double, 1> y, n_array_view<const double, 2> x) {
    try {
      descriptor.fit(y, x);
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  // 7 targets against 8 feature rows.
  EXPECT_EQ(message_of(n_array_view<const double, 1>(data.targets.data(), 7), data.features),
            "feature_matrix and target_vector are mismatched");
  // The first 9 values viewed as 3 rows by 3 columns: p = n.
  EXPECT_EQ(message_of(n_array_view<const double, 1>(data.targets.data(), 3),
                       n_array_view<const double, 2>(data.features.data(), 3, 3)),
            "number of features must be less than the number of data points");
  // Centred, p = n − 1 leaves nothing to estimate the noise from.
  EXPECT_EQ(message_of(n_array_view<const double, 1>(data.targets.data(), 4),
                       n_array_view<const double, 2>(data.features.data(), 4, 3)),
            "number of features must be less than the number of data points minus one when the "
            "data are centred");
  // So do centred features alone: the residual is then the targets' mean,
  // which no warping changes.
  auto features_only = default_options();
  // Only the target is left uncentred; the features are still centred, which is enough to trigger
  // the same error.
  features_only.normalizer_options.center_target = false;
  const warped_linear_regression_model_descriptor centred_features(std::move(features_only));
  try {
    centred_features.fit(n_array_view<const double, 1>(data.targets.data(), 4),
                         n_array_view<const double, 2>(data.features.data(), 4, 3));
    ADD_FAILURE() << "p = n - 1 with centred features was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "number of features must be less than the number of data points minus one when "
                 "the data are centred");
  }
  n_array<double, 2> holed(data.features);
  holed(5, 1) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(message_of(data.targets, holed), "feature_matrix has non-finite entries");
  n_array<double, 1> infinite(data.targets);
  infinite[2] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message_of(infinite, data.features), "target_vector has non-finite entries");
  n_array<double, 2> duplicated(data.features);
  for (index_t i = 0; i < 8; ++i) duplicated(i, 2) = duplicated(i, 0);
  // Column 2 copied from column 0 makes the columns linearly dependent.
  EXPECT_EQ(message_of(data.targets, duplicated), "feature_matrix has linear dependent columns");
}

// Unscaled features keep their units in the regressors: at scale 2^-1030 the
// least-squares regressors pass the largest double, and a model holding them
// would predict NaN, so the fit fails instead.
TEST(WarpedModel, RegressorsBeyondTheLargestDoubleFailTheFit) {
  // 0x1p-1030 is 2⁻¹⁰³⁰. With scale_features off the normalizer does not undo this shrink, so the
  // regressors grow by about 2¹⁰³⁰, past the largest double near 2¹⁰²⁴.
  warped_data data(40, 2, 9);
  for (index_t j = 0; j < 2; ++j)
    for (index_t i = 0; i < 40; ++i) data.features(i, j) *= 0x1p-1030;
  auto options = default_options();
  options.normalizer_options.scale_features = false;
  const warped_linear_regression_model_descriptor descriptor(std::move(options));
  try {
    descriptor.fit(data.targets, data.features);
    ADD_FAILURE() << "a fit with infinite regressors reported success";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "the fitted weights are not finite");
  }
}

// The model refuses parts that would predict NaN: here a fitted model's own
// parts with one of them spoilt.
TEST_F(WarpedModelFit, RefusesRegressorsOrANoiseVarianceThatAreNotFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const warped_linear_regression_model_descriptor descriptor(default_options());
  // Four cases, each spoiling exactly one part: regressor 1 set to infinity or NaN, or the noise
  // variance set to infinity or NaN. Each must be refused with the same message fit uses.
  for (const auto& [regressor, noise_variance] :
       {std::pair{inf, 0.5}, std::pair{nan, 0.5}, std::pair{1.0, inf}, std::pair{1.0, nan}}) {
    n_array<double, 1> regressors(model_->regressors());
    regressors[1] = regressor;
    try {
      warped_linear_regression_model(
          model_->normalizer(), optimization_result(model_->result()),
          descriptor.make_warper(model_->result().x, data_->targets), std::move(regressors),
          n_array<double, 2, symmetric_structure>(model_->gram_factor()), noise_variance);
      ADD_FAILURE() << "accepted regressor " << regressor << ", noise variance "
                    << noise_variance;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "the fitted weights are not finite");
    }
  }
}

// As fit does: one NaN or infinity would make every latent value NaN.
TEST(WarpedModel, MakeWarperRejectsNonFiniteTargets) {
  const warped_linear_regression_model_descriptor descriptor(default_options());
  const std::vector<double> theta = {0.5, 1.0, 0.1};
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    // The bad value is put at the first and at the last of the four targets.
    for (const std::size_t place : {0u, 3u}) {
      std::vector<double> y = {1.0, 2.0, 4.0, 8.0};
      y[place] = bad;
      try {
        descriptor.make_warper(n_array_view<const double, 1>(theta.data(), 3),
                               n_array_view<const double, 1>(y.data(), 4));
        ADD_FAILURE() << bad << " at " << place << " was accepted";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "target_vector has non-finite entries") << bad;
      }
    }
  }
}

// Without centring p = n − 1 leaves one residual, and the fit is defined.
TEST(WarpedModel, OneResidualWithoutCentringFits) {
  // 5 rows and 4 features with no centring of the target or the features leave one residual degree
  // of freedom; the noise variance must come out finite and positive.
  const warped_data data(5, 4, 5);
  auto options = default_options();
  options.normalizer_options.center_target = false;
  options.normalizer_options.center_features = false;
  const warped_linear_regression_model_descriptor descriptor(std::move(options));
  const auto model = descriptor.fit(data.targets, data.features);
  EXPECT_TRUE(std::isfinite(model.noise_variance()));
  EXPECT_GT(model.noise_variance(), 0.0);
}

// With a zero-column feature matrix there are no regressors. Every row then has latent mean 0 and
// leverage 0, so its variance equals the noise variance and every prediction is the same.
TEST(WarpedModel, NoFeaturesPredictsOneDistributionForEveryRow) {
  const warped_data data(30, 1, 6);
  const n_array<double, 2> none(30, 0);
  const warped_linear_regression_model_descriptor descriptor(default_options());
  const auto model = descriptor.fit(data.targets, none);
  EXPECT_EQ(model.regressors().size(), 0);
  const n_array<double, 2> rows(3, 0);
  n_array<double, 1> means(3), variances(3), out(3);
  model.predict_latent(means, variances, rows);
  model.predict(21, out, 1e-8, rows);
  for (index_t i = 0; i < 3; ++i) {
    EXPECT_EQ(means[i], 0.0);
    EXPECT_EQ(variances[i], model.noise_variance());
    EXPECT_EQ(out[i], out[0]);
  }
  // The latent targets are centred; their variance is RSS / n.
  double ss = 0.0;
  for (const double z : model.warper()->latent_targets()) ss += z * z;
  // With p = 0 the divisor n − p is 30.
  EXPECT_NEAR(model.noise_variance(), ss / 30.0, 1e-12);
}

// An empty type that does not derive from std::exception, so only an unchanged rethrow can satisfy
// EXPECT_THROW.
struct initializer_failure {};

TEST(WarpedModel, InitializerExceptionsPassThroughUnchanged) {
  const warped_data data(20, 2, 7);
  auto options = default_options();
  options.initializer = [](n_array_view<double, 1>) { throw initializer_failure{}; };
  const warped_linear_regression_model_descriptor descriptor(std::move(options));
  EXPECT_THROW(descriptor.fit(data.targets, data.features), initializer_failure);
}

// A start with a dead step (a = b = 0) cannot move without re-draws: fit
// honours max_rebases, make_objective always allows re-draws.
TEST(WarpedModel, ReDrawBudgetOfFitAndObjective) {
  const warped_data data(60, 2, 8);
  // Budgets of 0 and 25 re-draws, both starting from all-zero parameters.
  for (const std::int64_t budget : {std::int64_t{0}, std::int64_t{25}}) {
    auto options = default_options();
    options.max_rebases = budget;
    options.initializer = [](n_array_view<double, 1> x) {
      for (double& v : x) v = 0.0;
    };
    const warped_linear_regression_model_descriptor descriptor(std::move(options));
    const auto model = descriptor.fit(data.targets, data.features);
    const double a = model.result().x[0];
    const double b = model.result().x[1];
    // With no re-draws a and b stay exactly 0; with 25 allowed, both end up non-zero.
    if (budget == 0) {
      EXPECT_EQ(a, 0.0);
      EXPECT_EQ(b, 0.0);
    } else {
      EXPECT_NE(a * b, 0.0);
    }
    // make_objective ignores max_rebases: under either budget its objective reports an unlimited
    // re-draw budget and dimension 3 for one step.
    const auto criterion = descriptor.make_objective(data.targets, data.features);
    const auto* warped =
        dynamic_cast<const warped_linear_regression_detail::objective*>(criterion.get());
    ASSERT_NE(warped, nullptr);
    EXPECT_EQ(warped->remaining_rebases(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(warped->dimension(), 3);
  }
}

}  // namespace
}  // namespace norla::model
