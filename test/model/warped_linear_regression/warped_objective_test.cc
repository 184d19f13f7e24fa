/*
 * Tests an objective over tanh-step warping parameters, three per step, built from normalized
 * features and targets. Its value is checked against a formula-only reference, its gradient and
 * Hessian against central differences and a rotation-based reference, and combined calls against
 * single ones. The problem fixture draws skewed data, normalizes it and builds both the descriptor
 * and the objective, so every test starts from the same pipeline. Later tests cover refused
 * construction (dependent or constant columns, an intercept column), undefined values, and the
 * hooks accept_convergence and rebase_with_derivatives, whose draws follow an engine seeded with 0
 * and whose budget is max_rebases.
 */
#include "model/warped_linear_regression/warped_objective.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/regression_model_normalizer.h"
#include "model/warped_linear_regression/seeded_random.h"
#include "model/warped_linear_regression/tanh_target_warper_descriptor.h"
#include "model/warped_linear_regression/rotation_reference_objective.h"
#include "model/warped_linear_regression/warped_test_support.h"

namespace norla::model::warped_linear_regression_detail {
namespace {

using warped_test::least_squares_rss;
using warped_test::random_matrix;
using warped_test::reference_warp;

// Passed as max_rebases so the budget does not run out in these tests; remaining_rebases() counts
// down from it, which the rebase tests compare against unlimited − 1.
constexpr std::int64_t unlimited = std::numeric_limits<std::int64_t>::max();

// Centres and scales both sides with no intercept column; the residual-degree tests switch the two
// centrings off one at a time, and RefusesANormalizerWithAnInterceptColumn shows fit_intercept =
// true is refused.
regression_model_normalizer_options centred_options() {
  return {.center_target = true,
          .center_features = true,
          .fit_intercept = false,
          .scale_target = true,
          .scale_features = true};
}

// Training data with a skewed target, the normalized copies the objective
// sees, and the objective itself.
struct problem {
  // Raw n×p features drawn by random_matrix from the seeded engine, kept so build can normalize
  // them and hand them to the objective.
  n_array<double, 2> features;
  // Raw targets exp(0.7 z), so every entry is positive and the distribution is skewed.
  n_array<double, 1> targets;
  // What the objective should work on after normalization; reference_value and the rotation
  // reference read these two arrays.
  n_array<double, 2> normalized_features;
  n_array<double, 1> normalized_targets;
  // Shared between the objective and the rotation reference in AgreesWithTheRotationArithmetic.
  std::shared_ptr<const target_warper_descriptor> descriptor;
  std::unique_ptr<objective> criterion;

  // steps tanh steps give 3·steps parameters. The seed fixes features and targets alike, so two
  // problems built with equal arguments hold identical data; the kept-values and rebase tests rely
  // on this.
  problem(index_t n, index_t p, index_t steps, std::uint32_t seed,
          regression_model_normalizer_options options = centred_options(),
          std::int64_t max_rebases = unlimited)
      : features(0, 0), targets(n) {
    std::mt19937 engine(seed);
    features = random_matrix(engine, n, p);
    for (index_t i = 0; i < n; ++i) {
      // Latent predictor: small noise plus Σ x_ij/(j+1), so column 0 weighs 1, column 1 weighs
      // 1/2, and so on.
      double z = 0.3 * warped_test::random_normal(engine);
      for (index_t j = 0; j < p; ++j) z += features(i, j) / static_cast<double>(j + 1);
      targets[i] = std::exp(0.7 * z);
    }
    // All draws are done before build, so the normalizer sees the final raw data.
    build(steps, options, max_rebases);
  }

  void build(index_t steps, regression_model_normalizer_options options,
             std::int64_t max_rebases) {
    // The normalizer is fitted to the raw data and only lives during build; the objective receives
    // it together with the raw targets and features.
    const regression_model_normalizer normalizer(options, targets, features);
    // Output arrays are sized to match before the normalizer writes into them.
    normalized_features = n_array<double, 2>(features.rows(), features.cols());
    normalizer.normalize_features(features, normalized_features);
    normalized_targets = n_array<double, 1>(targets.size());
    normalizer.normalize_targets(targets, normalized_targets);
    descriptor = make_tanh_target_warper_descriptor(steps);
    // ExposesTheFactorizationOfTheNormalizedFeatures checks that the objective's targets() equal
    // normalized_targets exactly.
    criterion = make_warped_objective(descriptor, normalizer, targets, max_rebases, features);
  }

  // (n/2) log RSS(z on X') − Σ log f′(u), from the formula alone.
  double reference_value(const std::vector<double>& theta) const {
    // The warp comes straight from θ and the normalized targets, without the descriptor, so this
    // value is independent of the objective's arithmetic.
    const reference_warp warp(theta, normalized_targets);
    const index_t n = normalized_targets.size();
    n_array<double, 1> z(n);
    double log_derivative_sum = 0.0;
    for (index_t i = 0; i < n; ++i) {
      z[i] = warp.value(normalized_targets[i]);
      log_derivative_sum += std::log(warp.derivative(normalized_targets[i]));
    }
    // RSS is of z regressed on the normalized features with no intercept; for n = 40 the result is
    // 20·log RSS minus the summed log-derivatives.
    return 0.5 * static_cast<double>(n) * std::log(least_squares_rss(normalized_features, z)) -
           log_derivative_sum;
  }
};

// Non-owning view over v; valid only while v lives and is not resized.
n_array_view<const double, 1> view_of(const std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}

// A false return fails the test without stopping it, and g is still returned.
n_array<double, 1> gradient_at(objective& f, const std::vector<double>& theta) {
  n_array<double, 1> g(static_cast<index_t>(theta.size()));
  EXPECT_TRUE(f.compute_gradient(view_of(theta), g));
  return g;
}

n_array<double, 2, symmetric_structure> hessian_at(objective& f, const std::vector<double>& theta) {
  const auto size = static_cast<index_t>(theta.size());
  n_array<double, 2, symmetric_structure> h(size, size);
  EXPECT_TRUE(f.compute_hessian(view_of(theta), h));
  return h;
}

double value_at(objective& f, const std::vector<double>& theta) {
  double value = 0.0;
  EXPECT_TRUE(f.compute_value(view_of(theta), value));
  return value;
}

// Three points for two steps of three parameters each; entry 0 of each step is its amplitude, as
// the identity-warp test sets them to zero.
const std::vector<std::vector<double>> two_step_points = {
    {0.8, 1.1, -0.2, 0.5, 0.7, 0.4},
    {1.7, 0.4, 0.9, -0.6, 1.8, -1.1},
    {-0.3, -2.0, 0.05, 1.2, -0.9, 0.0},
};

// Value against the formula evaluated from scratch, to a relative 1e-10.
TEST(WarpedObjective, ValueIsTheWarpedProfileLikelihood) {
  problem data(40, 3, 2, 1);
  for (const auto& theta : two_step_points) {
    const double expected = data.reference_value(theta);
    EXPECT_NEAR(value_at(*data.criterion, theta), expected, 1e-10 * (1.0 + std::fabs(expected)));
  }
}

// With zero amplitudes the warping is the identity, and the criterion is the
// Gaussian profile likelihood of least squares on the normalized data.
TEST(WarpedObjective, IdentityWarpGivesTheLeastSquaresProfileLikelihood) {
  problem data(40, 3, 2, 2);
  // Entries 0 and 3 are the amplitudes; with both zero the other four entries cannot change the
  // warp.
  const std::vector<double> theta = {0.0, 1.3, 0.4, 0.0, -0.8, 2.0};
  const double n = 40.0;
  const double expected =
      0.5 * n * std::log(least_squares_rss(data.normalized_features, data.normalized_targets));
  EXPECT_NEAR(value_at(*data.criterion, theta), expected, 1e-10 * std::fabs(expected));
  const n_array<double, 1> g = gradient_at(*data.criterion, theta);
  // Exact equality: a zero amplitude must make these entries exactly 0, not merely small.
  for (const index_t j : {1, 2, 4, 5}) EXPECT_EQ(g[j], 0.0) << j;
}

// Central differences of the value; the last point puts a and b of the
// second step into the boundary penalty's range.
TEST(WarpedObjective, GradientMatchesFiniteDifferences) {
  problem data(40, 3, 2, 3);
  auto points = two_step_points;
  points.push_back({0.8, 1.1, -0.2, 1003.0, -1004.5, 0.4});
  for (const auto& theta : points) {
    const n_array<double, 1> g = gradient_at(*data.criterion, theta);
    for (std::size_t j = 0; j < theta.size(); ++j) {
      // The step scales with |θ_j|: 1e-6 at 0.5 but about 1e-3 at 1003, keeping the relative
      // perturbation the same at the large penalty-range entries.
      const double h = 1e-6 * std::max(1.0, std::fabs(theta[j]));
      auto plus = theta;
      auto minus = theta;
      plus[j] += h;
      minus[j] -= h;
      const double fd =
          (value_at(*data.criterion, plus) - value_at(*data.criterion, minus)) / (2.0 * h);
      EXPECT_NEAR(g[static_cast<index_t>(j)], fd, 1e-5 * (1.0 + std::fabs(fd)))
          << "entry " << j << " at theta[0] = " << theta[0];
    }
  }
}

// Each column j of the Hessian is compared with the central difference of the whole gradient in
// coordinate j.
TEST(WarpedObjective, HessianMatchesFiniteDifferencesOfTheGradient) {
  problem data(40, 3, 2, 4);
  auto points = two_step_points;
  // The extra point makes an amplitude (1003) and the second step's slope (1005) large.
  points.push_back({1003.0, 0.9, -0.2, 0.5, 1005.0, 0.4});
  for (const auto& theta : points) {
    const n_array<double, 2, symmetric_structure> hessian = hessian_at(*data.criterion, theta);
    const auto size = static_cast<index_t>(theta.size());
    for (index_t j = 0; j < size; ++j) {
      const double h = 1e-6 * std::max(1.0, std::fabs(theta[j]));
      auto plus = theta;
      auto minus = theta;
      plus[j] += h;
      minus[j] -= h;
      const n_array<double, 1> gp = gradient_at(*data.criterion, plus);
      const n_array<double, 1> gm = gradient_at(*data.criterion, minus);
      for (index_t i = 0; i < size; ++i) {
        const double fd = (gp[i] - gm[i]) / (2.0 * h);
        EXPECT_NEAR(hessian(i, j), fd, 1e-4 * (1.0 + std::fabs(fd)))
            << "(" << i << ", " << j << ") at theta[0] = " << theta[0];
      }
    }
  }
}

// EXPECT_EQ rather than EXPECT_NEAR: the combined call must agree bit for bit with the separate
// calls.
TEST(WarpedObjective, CombinedEvaluationsAgreeWithTheSingleOnes) {
  problem data(30, 2, 2, 5);
  const auto& theta = two_step_points[1];
  double value = 0.0;
  n_array<double, 1> g(6);
  n_array<double, 2, symmetric_structure> h(6, 6);
  ASSERT_TRUE(data.criterion->compute_value_gradient_and_hessian(view_of(theta), value, g, h));
  // The single value call comes after the combined one, so any state the combined call kept must
  // not change this result.
  EXPECT_EQ(value, value_at(*data.criterion, theta));
  const auto g1 = gradient_at(*data.criterion, theta);
  const auto h1 = hessian_at(*data.criterion, theta);
  for (index_t i = 0; i < 6; ++i) {
    EXPECT_EQ(g[i], g1[i]);
    for (index_t j = 0; j <= i; ++j) EXPECT_EQ(h(i, j), h1(i, j));
  }
}

// A value keeps the warp's tanh values for derivatives at its own point only:
// derivatives asked for elsewhere, or after a value elsewhere, are those of a
// fresh objective bit for bit.
TEST(WarpedObjective, KeptWarpValuesServeOnlyTheirOwnPoint) {
  const auto& here = two_step_points[1];
  const auto& there = two_step_points[2];
  // A new objective on identical data (same seed 5) gives the expected derivatives at there.
  problem fresh(30, 2, 2, 5);
  n_array<double, 1> expected_g(6);
  n_array<double, 2, symmetric_structure> expected_h(6, 6);
  ASSERT_TRUE(fresh.criterion->compute_gradient_and_hessian(view_of(there), expected_g,
                                                            expected_h));

  problem data(30, 2, 2, 5);
  n_array<double, 1> g(6);
  n_array<double, 2, symmetric_structure> h(6, 6);
  // A value at here leaves kept tanh values for here; the derivatives asked for at there next must
  // not use them.
  value_at(*data.criterion, here);
  ASSERT_TRUE(data.criterion->compute_gradient_and_hessian(view_of(there), g, h));
  // Now a value at there, so the next derivatives at the same point may use the kept values and
  // must still match the fresh ones exactly.
  value_at(*data.criterion, there);
  n_array<double, 1> g_kept(6);
  n_array<double, 2, symmetric_structure> h_kept(6, 6);
  ASSERT_TRUE(data.criterion->compute_gradient_and_hessian(view_of(there), g_kept, h_kept));
  for (index_t i = 0; i < 6; ++i) {
    EXPECT_EQ(g[i], expected_g[i]) << i;
    EXPECT_EQ(g_kept[i], expected_g[i]) << i;
    for (index_t j = 0; j <= i; ++j) {
      EXPECT_EQ(h(i, j), expected_h(i, j)) << i << ", " << j;
      EXPECT_EQ(h_kept(i, j), expected_h(i, j)) << i << ", " << j;
    }
  }
}

// The objective's projections onto the complement of the features, and its
// gathered rank updates, against the rotation and target-by-target sums of
// the reference, on data sets across block boundaries, with one to three
// steps, centred and uncentred, at random points, a point with a dead step
// and one with a sharp step. Points are visited in turn on one
// objective, so its kept work arrays serve several evaluations.
TEST(WarpedObjective, AgreesWithTheRotationArithmetic) {
  struct case_ {
    index_t n, p, steps;
    std::uint32_t seed;
    bool centred;
  };
  const regression_model_normalizer_options uncentred{.center_target = false,
                                                      .center_features = false,
                                                      .fit_intercept = false,
                                                      .scale_target = true,
                                                      .scale_features = true};
  // Cases range from 12 rows with one feature and one step up to 600 rows, with 257 and 90 rows
  // run uncentred.
  for (const case_ c : {case_{12, 1, 1, 21, true}, case_{40, 3, 2, 22, true},
                        case_{300, 5, 2, 23, true}, case_{257, 8, 3, 24, false},
                        case_{600, 2, 1, 25, true}, case_{90, 10, 2, 26, false}}) {
    problem data(c.n, c.p, c.steps, c.seed, c.centred ? centred_options() : uncentred);
    warped_test::rotation_reference_objective reference(data.descriptor, data.normalized_features,
                                                        data.normalized_targets);
    // Three parameters per step, e.g. 9 for three steps.
    const index_t count = 3 * c.steps;
    // A new engine on the case's seed makes the random points reproducible per case.
    std::mt19937 engine(c.seed);
    std::uniform_real_distribution<double> uniform(-1.5, 1.5);
    std::vector<std::vector<double>> points(3, std::vector<double>(count));
    for (auto& theta : points)
      for (double& t : theta) t = uniform(engine);
    // Amplitude and slope of the first step both zero.
    points[1][0] = points[1][1] = 0.0;  // a dead step
    // Slope of the first step set to 6.
    points[2][1] = 6.0;                 // a sharp step
    for (const auto& theta : points) {
      const std::string where = "n " + std::to_string(c.n) + " p " + std::to_string(c.p) +
                                " steps " + std::to_string(c.steps) + " θ0 " +
                                std::to_string(theta[0]);
      double expected_value = 0.0;
      n_array<double, 1> expected_gradient(count);
      n_array<double, 2, symmetric_structure> expected_hessian(count, count);
      ASSERT_TRUE(reference.compute_value(view_of(theta), expected_value));
      ASSERT_TRUE(reference.compute_gradient(view_of(theta), expected_gradient));
      ASSERT_TRUE(reference.compute_hessian(view_of(theta), expected_hessian));

      // Hessian, gradient, then value, on three points in turn, so each call meets work arrays
      // left by a different kind of call.
      const n_array<double, 2, symmetric_structure> h = hessian_at(*data.criterion, theta);
      const n_array<double, 1> g = gradient_at(*data.criterion, theta);
      const double value = value_at(*data.criterion, theta);
      // Each entry to 1e-12 of the larger of the largest entry of its kind and
      // the terms it is a difference of: rounding analysis puts both paths
      // within a few eps of those terms (at most 6 eps seen over the kernels),
      // and 1e-12 (4500 eps) leaves room for any summation order.
      EXPECT_NEAR(value, expected_value, 1e-12 * reference.value_size(view_of(theta))) << where;
      // Per-entry sizes of the terms each entry is a difference of, supplied by the reference.
      const std::vector<double> gradient_sizes = reference.gradient_sizes(view_of(theta));
      const std::vector<double> hessian_sizes = reference.hessian_sizes(view_of(theta));
      double gradient_scale = 0.0, hessian_scale = 0.0;
      // Scales are the largest magnitudes over the gradient and over the lower triangle l ≥ j, the
      // entries compared below.
      for (index_t j = 0; j < count; ++j) {
        gradient_scale = std::max(gradient_scale, std::fabs(expected_gradient[j]));
        for (index_t l = j; l < count; ++l)
          hessian_scale = std::max(hessian_scale, std::fabs(expected_hessian(l, j)));
      }
      for (index_t j = 0; j < count; ++j) {
        EXPECT_NEAR(g[j], expected_gradient[j],
                    1e-12 * std::max(gradient_scale, gradient_sizes[j]))
            << where << " g" << j;
        for (index_t l = j; l < count; ++l)
          EXPECT_NEAR(h(l, j), expected_hessian(l, j),
                      1e-12 * std::max(hessian_scale, hessian_sizes[l + j * count]))
              << where << " H(" << l << ", " << j << ")";
      }
    }
  }
}

TEST(WarpedObjective, ExposesTheFactorizationOfTheNormalizedFeatures) {
  problem data(25, 3, 1, 6);
  // One row per feature, p = 3.
  const auto& r = data.criterion->r_factor();
  ASSERT_EQ(r.rows, 3);
  // RᵀR = X'ᵀX'.
  for (index_t i = 0; i < 3; ++i)
    for (index_t j = 0; j < 3; ++j) {
      double rtr = 0.0;
      // R is read as upper triangular, so the sum over k stops at min(i, j).
      for (index_t k = 0; k <= std::min(i, j); ++k) rtr += r(k, i) * r(k, j);
      double xtx = 0.0;
      for (index_t s = 0; s < 25; ++s)
        xtx += data.normalized_features(s, i) * data.normalized_features(s, j);
      EXPECT_NEAR(rtr, xtx, 1e-12);
    }
  // Here the dimension 3 equals both p and the parameter count of the single step.
  EXPECT_EQ(data.criterion->dimension(), 3);
  EXPECT_EQ(data.criterion->q_factor().trans, 0u);
  // targets() must equal the normalized targets exactly.
  for (index_t i = 0; i < 25; ++i)
    EXPECT_EQ(data.criterion->targets()[i], data.normalized_targets[i]);
}

// Exactly dependent columns must be caught whatever rounding the
// factorization leaves on R's diagonal: duplicates, multiples and sums.
TEST(WarpedObjective, RejectsDependentColumns) {
  // One descriptor serves all 300 cases.
  const std::shared_ptr<const target_warper_descriptor> descriptor =
      make_tanh_target_warper_descriptor(1);
  int cases = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 engine(seed);
    // n from 5 to 64 rows and p from 2 to 6 columns.
    const index_t n = 5 + static_cast<index_t>(engine() % 60);
    const index_t p = 2 + static_cast<index_t>(engine() % 5);
    n_array<double, 2> x = random_matrix(engine, n, p);
    const index_t target = static_cast<index_t>(engine() % p);
    // An offset of 1 to p−1 modulo p, so source is always a column other than target.
    const index_t source = (target + 1 + engine() % (p - 1)) % p;
    // Seeds cycle through an exact duplicate, a negative multiple and a small multiple.
    const double factor = seed % 3 == 0 ? 1.0 : (seed % 3 == 1 ? -3.7 : 0.013);
    for (index_t i = 0; i < n; ++i) x(i, target) = factor * x(i, source);
    // Every fifth seed with p > 2 instead makes target the sum of source and half of a third
    // column; third skips target when source + 1 would hit it.
    if (seed % 5 == 0 && p > 2) {
      const index_t third = (source + 1) % p == target ? (source + 2) % p : (source + 1) % p;
      for (index_t i = 0; i < n; ++i) x(i, target) = x(i, source) + 0.5 * x(i, third);
    }
    n_array<double, 1> y(n);
    for (index_t i = 0; i < n; ++i) y[i] = warped_test::random_normal(engine);
    // Centring and scaling each column keep the columns linearly dependent.
    const regression_model_normalizer normalizer(centred_options(), y, x);
    ++cases;
    EXPECT_THROW(
        {
          try {
            // The rethrow after the message check lets EXPECT_THROW see the exception type.
            make_warped_objective(descriptor, normalizer, y, unlimited, x);
          } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "feature_matrix has linear dependent columns");
            throw;
          }
        },
        std::runtime_error)
        << "seed " << seed << ", n " << n << ", p " << p;
  }
  // Confirms the loop ran for all 300 seeds.
  EXPECT_EQ(cases, 300);
}

TEST(WarpedObjective, RejectsAConstantColumnOnceCentred) {
  std::mt19937 engine(9);
  n_array<double, 2> x = random_matrix(engine, 20, 3);
  // Column 1 is constant, so centring leaves it without variation.
  for (index_t i = 0; i < 20; ++i) x(i, 1) = 4.25;
  n_array<double, 1> y(20);
  for (index_t i = 0; i < 20; ++i) y[i] = static_cast<double>(i * i);
  const regression_model_normalizer normalizer(centred_options(), y, x);
  EXPECT_THROW(make_warped_objective(make_tanh_target_warper_descriptor(1), normalizer, y,
                                     unlimited, x),
               std::runtime_error);
}

// With centring, p = n − 1 leaves no residual degree of freedom: the exact
// residual is 0 and only rounding noise would be fitted.
TEST(WarpedObjective, IsUndefinedWithoutResidualDegreesOfFreedom) {
  // Three parameters for one step.
  const std::vector<double> theta = {0.8, 1.1, -0.2};
  {
    // n = 6, p = 5.
    problem data(6, 5, 1, 10);  // p = n − 1, centred
    double value = 0.0;
    n_array<double, 1> g(3);
    n_array<double, 2, symmetric_structure> h(3, 3);
    EXPECT_FALSE(data.criterion->compute_value(view_of(theta), value));
    EXPECT_FALSE(data.criterion->compute_gradient(view_of(theta), g));
    EXPECT_FALSE(data.criterion->compute_hessian(view_of(theta), h));
  }
  {
    auto options = centred_options();
    options.center_target = false;
    options.center_features = false;
    // n = p = 6 without centring: the features span all six directions, leaving no residual.
    problem data(6, 6, 1, 11, options);  // n = p
    double value = 0.0;
    EXPECT_FALSE(data.criterion->compute_value(view_of(theta), value));
  }
  {
    // Centred features alone: the one residual direction is the constant
    // vector, where z keeps the mean of u whatever θ, so the value would be
    // (n/2) log(n ū²) − L and only reward steeper warpings.
    auto options = centred_options();
    options.center_target = false;
    problem data(6, 5, 1, 10, options);
    double value = 0.0;
    EXPECT_FALSE(data.criterion->compute_value(view_of(theta), value));
  }
  {
    // Centred targets alone leave a residual that moves with θ.
    auto options = centred_options();
    options.center_features = false;
    problem data(6, 5, 1, 10, options);
    // value_at also expects success, and the result must be finite.
    EXPECT_TRUE(std::isfinite(value_at(*data.criterion, theta)));
  }
}

// Without centring n = p + 1 leaves one residual r: V = (n/2) log r² − L.
TEST(WarpedObjective, OneResidualWithoutCentring) {
  auto options = centred_options();
  options.center_target = false;
  options.center_features = false;
  // n = 6, p = 5 without centring leaves one residual direction.
  problem data(6, 5, 1, 12, options);
  const std::vector<double> theta = {0.8, 1.1, -0.2};
  // The reference must itself be finite here, or the comparison would say nothing.
  const double expected = data.reference_value(theta);
  EXPECT_TRUE(std::isfinite(expected));
  EXPECT_NEAR(value_at(*data.criterion, theta), expected, 1e-8 * (1.0 + std::fabs(expected)));
}

// Slopes near 1e154 leave the likelihood part finite (the steps are exact
// ±1) while the two penalties together overflow: the value is not defined.
TEST(WarpedObjective, AnOverflowingPenaltyMakesTheValueUndefined) {
  problem data(20, 2, 2, 13);
  // Both steps get slope 1e154; the second point below keeps only one of them.
  const std::vector<double> theta = {0.5, 1e154, 0.0, 0.5, 1e154, 0.0};
  double value = 0.0;
  EXPECT_FALSE(data.criterion->compute_value(view_of(theta), value));
  // One such step alone stays finite and defined.
  const std::vector<double> one = {0.5, 1e154, 0.0, 0.5, 1.0, 0.0};
  EXPECT_TRUE(data.criterion->compute_value(view_of(one), value));
  EXPECT_TRUE(std::isfinite(value));
}

// The likelihood has no lower bound: a step placed a distance δ beyond the
// largest target u_max, sharpened as b² → s b² with δ → δ/s, leaves every
// latent target as it was (the others sit on the flat part of the step)
// while f′(u_max) grows like s, so V falls by log 10 per decade of s. Only
// the boundary penalty stops the slope, once |b| passes 1000: fits with a
// spare step can end with it there.
TEST(WarpedObjective, ASharpeningEdgeStepIsHeldOnlyByThePenalty) {
  // Same data as the gradient test (seed 3).
  problem data(40, 3, 2, 3);
  const auto& u = data.normalized_targets;
  const double largest = *std::max_element(u.begin(), u.end());
  // For a given s: amplitude 1, slope 10√s so b² = 100 s, and offset −(u_max + δ) with δ = 0.02/s.
  auto edge_step = [&](double s) {
    const std::vector<double> theta = {0.8, 1.1, -0.2, 1.0, 10.0 * std::sqrt(s),
                                       -(largest + 0.02 / s)};
    return value_at(*data.criterion, theta);
  };
  double previous = edge_step(1.0);
  // |b| = 10√s reaches exactly 1000 at s = 1e4, so all four steps stay outside the penalty.
  for (const double s : {10.0, 100.0, 1e3, 1e4}) {  // |b| ≤ 1000: no penalty
    const double value = edge_step(s);
    // Each decade must lower V by more than 2 but not more than log 10 ≈ 2.303, plus 1e-3 of
    // slack.
    EXPECT_LT(value - previous, -2.0) << "s " << s;
    EXPECT_GT(value - previous, -std::log(10.0) - 1e-3) << "s " << s;
    previous = value;
  }
  // At s = 1e5, |b| ≈ 3162 is past 1000, so the penalty turns the value back up.
  EXPECT_GT(edge_step(1e5), previous);
}

TEST(WarpedObjective, RejectsPointsOfTheWrongLength) {
  problem data(20, 2, 2, 14);
  // Three entries for a two-step descriptor that expects six.
  const std::vector<double> short_theta = {0.5, 1.0, 0.0};
  double value = 0.0;
  n_array<double, 1> g(3);
  n_array<double, 2, symmetric_structure> h(3, 3);
  EXPECT_THROW(data.criterion->compute_value(view_of(short_theta), value), std::runtime_error);
  EXPECT_THROW(data.criterion->compute_gradient(view_of(short_theta), g), std::runtime_error);
  EXPECT_THROW(data.criterion->compute_hessian(view_of(short_theta), h), std::runtime_error);
}

TEST(WarpedObjective, RefusesANormalizerWithAnInterceptColumn) {
  std::mt19937 engine(15);
  const n_array<double, 2> x = random_matrix(engine, 10, 2);
  n_array<double, 1> y(10);
  for (index_t i = 0; i < 10; ++i) y[i] = static_cast<double>(i);
  auto options = centred_options();
  options.fit_intercept = true;
  const regression_model_normalizer normalizer(options, y, x);
  // Refused with invalid_argument, unlike the runtime_error raised for data problems.
  EXPECT_THROW(make_warped_objective(make_tanh_target_warper_descriptor(1), normalizer, y,
                                     unlimited, x),
               std::invalid_argument);
}

// ---- re-draws of degenerate steps ----

struct evaluated_point {
  // Owns θ so that x() can hand out a mutable view through which rebase rewrites the point in
  // place.
  std::vector<double> theta;
  double value = 0.0;
  n_array<double, 1> gradient;
  n_array<double, 2, symmetric_structure> hessian;

  // Members initialize in declaration order, so theta is moved in before the gradient and Hessian
  // read its size.
  evaluated_point(objective& f, std::vector<double> x)
      : theta(std::move(x)),
        gradient(static_cast<index_t>(theta.size())),
        hessian(static_cast<index_t>(theta.size()), static_cast<index_t>(theta.size())) {
    // One combined evaluation fills value, gradient and Hessian.
    EXPECT_TRUE(f.compute_value_gradient_and_hessian(view_of(theta), value, gradient, hessian));
  }
  n_array_view<double, 1> x() { return {theta.data(), static_cast<index_t>(theta.size())}; }
};

// The draws the objective must make: one fresh polar normal distribution per
// successful call on an engine seeded with 0.
std::vector<double> expected_draws(const std::vector<int>& per_call) {
  // Engine seeded with 0, as the objective's own; a new polar_normal_distribution for each call
  // means no pending value carries over, e.g. {3, 3} takes three draws from one object, then three
  // from another.
  std::mt19937 engine(0);
  std::vector<double> draws;
  for (const int count : per_call) {
    polar_normal_distribution normal;
    for (int i = 0; i < count; ++i) draws.push_back(normal(engine));
  }
  return draws;
}

TEST(WarpedObjective, DegenerateStepHasNoCurvatureAndBlocksConvergence) {
  problem data(30, 2, 2, 20);
  // First step has amplitude and slope zero, so it is dead.
  evaluated_point point(*data.criterion, {0.0, 0.0, 0.3, 0.7, 0.9, -0.2});
  // Its three diagonal Hessian entries must be exactly 0.
  for (index_t j = 0; j < 3; ++j) EXPECT_EQ(point.hessian(j, j), 0.0);
  EXPECT_FALSE(data.criterion->accept_convergence(point.x(), point.gradient, point.value,
                                                  point.hessian));
  // The same second step with a live first step passes the convergence check.
  evaluated_point healthy(*data.criterion, {0.4, 0.5, 0.3, 0.7, 0.9, -0.2});
  EXPECT_TRUE(data.criterion->accept_convergence(healthy.x(), healthy.gradient, healthy.value,
                                                 healthy.hessian));
}

TEST(WarpedObjective, RebaseRedrawsDegenerateStepsReproducibly) {
  problem data(30, 2, 2, 21);
  evaluated_point point(*data.criterion, {0.0, 0.0, 0.3, 0.7, 0.9, -0.2});
  ASSERT_TRUE(data.criterion->rebase_with_derivatives(point.x(), point.value, point.gradient,
                                                      point.hessian));
  // One successful call spends one rebase.
  EXPECT_EQ(data.criterion->remaining_rebases(), unlimited - 1);
  const std::vector<double> first = expected_draws({3, 3});
  // The dead step's three parameters become the first three draws in order; the healthy step stays
  // as it was.
  for (int j = 0; j < 3; ++j) EXPECT_EQ(point.theta[j], first[j]);
  EXPECT_EQ(point.theta[3], 0.7);
  EXPECT_EQ(point.theta[4], 0.9);
  EXPECT_EQ(point.theta[5], -0.2);

  // Value and derivatives now belong to the new point.
  const evaluated_point fresh(*data.criterion, point.theta);
  // The written-back value and derivatives must be exactly those of a fresh evaluation at the new
  // θ.
  EXPECT_EQ(point.value, fresh.value);
  for (index_t i = 0; i < 6; ++i) {
    EXPECT_EQ(point.gradient[i], fresh.gradient[i]);
    for (index_t j = 0; j <= i; ++j) EXPECT_EQ(point.hessian(i, j), fresh.hessian(i, j));
  }

  // A second call continues the engine with a new distribution object.
  evaluated_point again(*data.criterion, {0.0, 0.0, 0.0, 0.7, 0.9, -0.2});
  ASSERT_TRUE(data.criterion->rebase_with_derivatives(again.x(), again.value, again.gradient,
                                                      again.hessian));
  // The second call's three draws are the 4th to 6th of expected_draws({3, 3}).
  for (int j = 0; j < 3; ++j) EXPECT_EQ(again.theta[j], first[3 + j]);

  // Another objective on the same data starts the same sequence.
  problem other(30, 2, 2, 21);
  evaluated_point repeat(*other.criterion, {0.0, 0.0, 0.3, 0.7, 0.9, -0.2});
  ASSERT_TRUE(other.criterion->rebase_with_derivatives(repeat.x(), repeat.value, repeat.gradient,
                                                       repeat.hessian));
  // A new objective restarts at the first draw, so the engine is per objective.
  for (int j = 0; j < 3; ++j) EXPECT_EQ(repeat.theta[j], first[j]);
}

TEST(WarpedObjective, RebaseRedrawsEveryDegenerateStepInOneCall) {
  problem data(30, 2, 3, 22);
  // Steps 0 and 2 are dead, step 1 is healthy.
  evaluated_point point(*data.criterion, {0.0, 0.0, 0.3, 0.7, 0.9, -0.2, 0.0, 0.0, 1.0});
  ASSERT_TRUE(data.criterion->rebase_with_derivatives(point.x(), point.value, point.gradient,
                                                      point.hessian));
  EXPECT_EQ(data.criterion->remaining_rebases(), unlimited - 1);  // once per call
  // One distribution for the single call: step 0 takes draws 0–2 and step 2 takes draws 3–5.
  const std::vector<double> draws = expected_draws({6});
  EXPECT_EQ(point.theta[0], draws[0]);
  EXPECT_EQ(point.theta[2], draws[2]);
  EXPECT_EQ(point.theta[3], 0.7);
  EXPECT_EQ(point.theta[6], draws[3]);
  EXPECT_EQ(point.theta[8], draws[5]);
}

TEST(WarpedObjective, RebaseLeavesHealthyPointsAlone) {
  problem data(30, 2, 2, 23);
  evaluated_point point(*data.criterion, {0.4, 0.5, 0.3, 0.7, 0.9, -0.2});
  const double value = point.value;
  // No dead step: rebase returns false and leaves θ, value and budget unchanged.
  EXPECT_FALSE(data.criterion->rebase_with_derivatives(point.x(), point.value, point.gradient,
                                                       point.hessian));
  EXPECT_EQ(point.theta[0], 0.4);
  EXPECT_EQ(point.value, value);
  EXPECT_EQ(data.criterion->remaining_rebases(), unlimited);
}

TEST(WarpedObjective, HooksAreOffOnceTheBudgetIsSpent) {
  // A budget of 1 rebase.
  problem data(30, 2, 2, 24, centred_options(), 1);
  evaluated_point point(*data.criterion, {0.0, 0.0, 0.3, 0.7, 0.9, -0.2});
  ASSERT_TRUE(data.criterion->rebase_with_derivatives(point.x(), point.value, point.gradient,
                                                      point.hessian));
  // The one rebase is spent.
  EXPECT_EQ(data.criterion->remaining_rebases(), 0);
  evaluated_point stuck(*data.criterion, {0.0, 0.0, 0.3, 0.7, 0.9, -0.2});
  // With no rebases left, convergence is accepted even at a dead step, and rebase leaves θ alone.
  EXPECT_TRUE(data.criterion->accept_convergence(stuck.x(), stuck.gradient, stuck.value,
                                                 stuck.hessian));
  EXPECT_FALSE(data.criterion->rebase_with_derivatives(stuck.x(), stuck.value, stuck.gradient,
                                                       stuck.hessian));
  EXPECT_EQ(stuck.theta[0], 0.0);
  EXPECT_EQ(stuck.theta[1], 0.0);

  // A zero or negative budget acts as spent and is reported back unchanged, e.g. −4 stays −4.
  for (const std::int64_t budget : {std::int64_t{0}, std::int64_t{-4}}) {
    problem none(30, 2, 2, 24, centred_options(), budget);
    evaluated_point p(*none.criterion, {0.0, 0.0, 0.3, 0.7, 0.9, -0.2});
    EXPECT_TRUE(none.criterion->accept_convergence(p.x(), p.gradient, p.value, p.hessian));
    EXPECT_FALSE(none.criterion->rebase_with_derivatives(p.x(), p.value, p.gradient, p.hessian));
    EXPECT_EQ(p.theta[0], 0.0);
    EXPECT_EQ(none.criterion->remaining_rebases(), budget);
  }
}

// NaN curvature: not degenerate for the convergence veto, degenerate for the
// re-draw.
TEST(WarpedObjective, NanCurvatureIsTreatedAsTheHooksDefineIt) {
  problem data(30, 2, 2, 25);
  evaluated_point point(*data.criterion, {0.4, 0.5, 0.3, 0.7, 0.9, -0.2});
  // Step 0 gets NaN curvature on entry 0 and zeros on entries 1 and 2.
  point.hessian(0, 0) = std::numeric_limits<double>::quiet_NaN();
  point.hessian(1, 1) = 0.0;
  point.hessian(2, 2) = 0.0;
  // The NaN keeps the convergence veto off for this step.
  EXPECT_TRUE(data.criterion->accept_convergence(point.x(), point.gradient, point.value,
                                                 point.hessian));
  // The re-draw does count the step as degenerate; only entry 0 is compared, against the first
  // draw.
  EXPECT_TRUE(data.criterion->rebase_with_derivatives(point.x(), point.value, point.gradient,
                                                      point.hessian));
  EXPECT_EQ(point.theta[0], expected_draws({1})[0]);
  EXPECT_EQ(point.theta[3], 0.7);
}

// A tanh family that can be told to fail, to see a re-draw that lands on an
// undefined point.
class failing_descriptor final : public target_warper_descriptor {
 public:
  // Three parameters per step, like the tanh family it forwards every call to.
  explicit failing_descriptor(index_t steps) : target_warper_descriptor(steps, 3), inner_(steps) {}

  void compute_warp(n_array_view<const double, 1> parameters,
                    n_array_view<const double, 1> targets, double& log_derivative_sum,
                    n_array_view<double, 1> latent_targets) const override {
    // raise throws before any work; fail lets the warp run, then sets a NaN log-derivative sum so
    // the value is undefined.
    if (raise) throw std::runtime_error("warp failed");
    inner_.compute_warp(parameters, targets, log_derivative_sum, latent_targets);
    if (fail) log_derivative_sum = std::numeric_limits<double>::quiet_NaN();
  }
  void compute_warp_gradient(n_array_view<const double, 1> parameters,
                             n_array_view<const double, 1> targets,
                             n_array_view<double, 1> latent_targets,
                             n_array_view<double, 2> latent_gradient,
                             n_array_view<double, 1> gradient) const override {
    inner_.compute_warp_gradient(parameters, targets, latent_targets, latent_gradient, gradient);
  }
  void compute_warp_hessian(n_array_view<const double, 1> parameters,
                            n_array_view<const double, 1> targets,
                            n_array_view<double, 1> latent_targets,
                            n_array_view<double, 2> latent_gradient,
                            n_array_view<double, 2> latent_hessian,
                            n_array_view<double, 2, symmetric_structure> hessian) const override {
    inner_.compute_warp_hessian(parameters, targets, latent_targets, latent_gradient,
                                latent_hessian, hessian);
  }
  using target_warper_descriptor::make_warper;
  std::unique_ptr<target_warper> make_warper(n_array<double, 1> parameters,
                                             n_array_view<const double, 1> targets, double mean,
                                             double scale) const override {
    return inner_.make_warper(std::move(parameters), targets, mean, scale);
  }
  const boundary_penalty& penalty() const override { return inner_.penalty(); }

  // Read by the const overrides; the test sets them between calls through its shared pointer.
  mutable bool fail = false;
  mutable bool raise = false;

 private:
  tanh_warper_detail::tanh_target_warper_descriptor inner_;
};

TEST(WarpedObjective, AFailedRedrawRestoresTheCallersState) {
  std::mt19937 engine(26);
  const n_array<double, 2> x = random_matrix(engine, 30, 2);
  n_array<double, 1> y(30);
  // The target follows column 0 with added noise.
  for (index_t i = 0; i < 30; ++i) y[i] = x(i, 0) + 0.3 * warped_test::random_normal(engine);
  auto descriptor = std::make_shared<failing_descriptor>(2);
  const regression_model_normalizer normalizer(centred_options(), y, x);
  // A budget of 5 rebases.
  const auto criterion = make_warped_objective(descriptor, normalizer, y, 5, x);

  evaluated_point point(*criterion, {0.0, 0.0, 0.3, 0.7, 0.9, -0.2});
  const std::vector<double> theta = point.theta;
  const double value = point.value;
  const n_array<double, 1> gradient(point.gradient);
  const n_array<double, 2, symmetric_structure> hessian(point.hessian);
  // From here on every warp reports a NaN log-derivative sum, so the re-drawn point is undefined.
  descriptor->fail = true;
  EXPECT_FALSE(criterion->rebase_with_derivatives(point.x(), point.value, point.gradient,
                                                  point.hessian));
  // The failure leaves θ, value, derivatives and budget as they were.
  EXPECT_EQ(point.theta, theta);
  EXPECT_EQ(point.value, value);
  for (index_t i = 0; i < 6; ++i) {
    EXPECT_EQ(point.gradient[i], gradient[i]);
    for (index_t j = 0; j <= i; ++j) EXPECT_EQ(point.hessian(i, j), hessian(i, j));
  }
  EXPECT_EQ(criterion->remaining_rebases(), 5);

  // An exception from the evaluation also leaves the caller's state as it was.
  descriptor->fail = false;
  descriptor->raise = true;
  // A throw during the re-draw's evaluation propagates, leaving the caller's state unchanged as
  // well.
  EXPECT_THROW(criterion->rebase_with_derivatives(point.x(), point.value, point.gradient,
                                                  point.hessian),
               std::runtime_error);
  EXPECT_EQ(point.theta, theta);
  EXPECT_EQ(point.value, value);
  EXPECT_EQ(point.gradient[4], gradient[4]);
  EXPECT_EQ(criterion->remaining_rebases(), 5);
  descriptor->raise = false;

  // The failed attempts still used their draws: the next success continues
  // after them.
  ASSERT_TRUE(criterion->rebase_with_derivatives(point.x(), point.value, point.gradient,
                                                 point.hessian));
  // Two failed attempts each took three draws from their own distribution, so the success starts
  // at index 6 of {3, 3, 3}.
  EXPECT_EQ(point.theta[0], expected_draws({3, 3, 3})[6]);
  // Only the success spends budget: 5 becomes 4.
  EXPECT_EQ(criterion->remaining_rebases(), 4);
}

}  // namespace
}  // namespace norla::model::warped_linear_regression_detail
