#include "model/ridge_regression/shared_penalty_objective.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/ridge_regression/gcv_objective.h"
#include "model/ridge_regression/loocv_objective.h"
#include "optimization/grouped_variable_objective.h"
#include "optimization/trust_region_optimizer.h"
#include "ridge_objective_checks.h"
#include "ridge_test_support.h"
#include "two_path_reference.h"

namespace norla::model::ridge_regression_detail {
namespace {

using testing::make_problem;
using testing::view_of;

enum class design_kind {
  gaussian,         // well conditioned
  graded,           // column scales from 1 to 1e-2 and a nearly collinear pair
  centred_scaled,   // centred unit-norm columns, as the normalizer builds them
  nearly_singular,  // two columns equal to 1e-9: beyond a solve with R
};

enum class intercept_kind { none, unpenalized, penalized };

struct two_path_case {
  design_kind design;
  intercept_kind intercept;
  bool gcv;
};

std::string name_of(const ::testing::TestParamInfo<two_path_case>& info) {
  const char* designs[] = {"gaussian", "graded", "centred_scaled", "nearly_singular"};
  const char* intercepts[] = {"no_intercept", "unpenalized_intercept", "penalized_intercept"};
  return std::string(info.param.gcv ? "gcv_" : "loocv_") +
         designs[static_cast<int>(info.param.design)] + "_" +
         intercepts[static_cast<int>(info.param.intercept)];
}

testing::problem_data make_design(const two_path_case& c, index_t n, index_t p) {
  const bool intercept = c.intercept != intercept_kind::none;
  testing::problem_data data = make_problem(n, p, intercept, 90 + static_cast<unsigned>(p));
  const index_t features = intercept ? p - 1 : p;
  switch (c.design) {
    case design_kind::gaussian:
      break;
    case design_kind::graded:
      for (index_t j = 0; j < features; ++j)
        for (index_t i = 0; i < n; ++i)
          data.design(i, j) *= std::pow(1e-2, double(j) / double(features - 1));
      for (index_t i = 0; i < n; ++i)
        data.design(i, 1) = data.design(i, 0) + 1e-2 * data.design(i, 1);
      break;
    case design_kind::centred_scaled:
      for (index_t j = 0; j < features; ++j) {
        double mean = 0.0;
        for (index_t i = 0; i < n; ++i) mean += data.design(i, j) / double(n);
        double norm = 0.0;
        for (index_t i = 0; i < n; ++i) {
          data.design(i, j) -= mean;
          norm += data.design(i, j) * data.design(i, j);
        }
        for (index_t i = 0; i < n; ++i) data.design(i, j) /= std::sqrt(norm);
      }
      break;
    case design_kind::nearly_singular:
      for (index_t i = 0; i < n; ++i)
        data.design(i, 1) = data.design(i, 0) * (1.0 + 1e-9 * double(i % 3));
      break;
  }
  // Uncentred features with an intercept column: the unpenalized direction is
  // not orthogonal to the penalized ones.
  if (intercept && c.design != design_kind::centred_scaled)
    for (index_t i = 0; i < n; ++i) data.design(i, 0) += 0.7;
  return data;
}

std::unique_ptr<ridge_regression_objective> make_criterion(const two_path_case& c,
                                                           const testing::problem_data& data) {
  if (c.gcv) return std::make_unique<gcv_objective>(data.target, data.design);
  return std::make_unique<loocv_objective>(n_array<double, 2>(data.design),
                                           n_array<double, 1>(data.target));
}

index_t num_penalized(const two_path_case& c, index_t p) {
  return c.intercept == intercept_kind::unpenalized ? p - 1 : p;
}

n_array<index_t, 1> one_group(index_t k) {
  n_array<index_t, 1> groups(k);
  std::fill(groups.begin(), groups.end(), index_t{0});
  return groups;
}

// A criterion on the case's n x p design, its shared-penalty form (possibly
// null) and the general criterion grouped into one penalty.
struct two_path_setup {
  two_path_setup(const two_path_case& c, index_t n, index_t p)
      : data(make_design(c, n, p)),
        criterion(make_criterion(c, data)),
        k(num_penalized(c, p)),
        shared(criterion->shared_penalty_form(k)),
        general(one_group(k), criterion) {}

  testing::problem_data data;
  std::shared_ptr<ridge_regression_objective> criterion;
  index_t k;
  std::unique_ptr<second_order_objective> shared;
  grouped_variable_objective general;
};

class two_paths : public ::testing::TestWithParam<two_path_case> {};

// The bits of the design, column by column, then of the target, each times
// its position + 1, summed mod 2⁶⁴: the reference generator's fingerprint.
std::uint64_t fingerprint(const testing::problem_data& data) {
  std::uint64_t sum = 0;
  std::uint64_t position = 0;
  for (index_t j = 0; j < data.design.cols(); ++j)
    for (index_t i = 0; i < data.design.rows(); ++i)
      sum += ++position * std::bit_cast<std::uint64_t>(data.design(i, j));
  for (const double y : data.target) sum += ++position * std::bit_cast<std::uint64_t>(y);
  return sum;
}

// The criterion at λ in 60-digit arithmetic where the references hold it: for
// the leave-one-out criterion of the 50 x 48 graded design with an
// unpenalized intercept (its general path once lost accuracy in a product
// with an explicit inverse).
const testing::two_path_reference* reference_of(const two_path_case& c, index_t n, index_t p,
                                                double lambda) {
  if (c.gcv || c.design != design_kind::graded || c.intercept != intercept_kind::unpenalized)
    return nullptr;
  for (const testing::two_path_reference& r : testing::two_path_references)
    if (r.n == n && r.p == p && r.lambda == lambda) return &r;
  return nullptr;
}

// Both paths start from the QR factor R of X, whose backward error ε||X||
// moves the smoother by about ε κ relative, κ the condition of [X; λJ]; every
// term of the criterion's sums carries that, so a sum whose terms' magnitudes
// add to S is good to a small multiple of ε κ S, however much it cancels (V'
// by a factor of 410 at λ = 0.02, where κ = 1600).
constexpr double floor_multiple = 5.0;

// Value, slope and curvature of one path along λ against the reference.
void expect_near_reference(const char* path, const double (&computed)[3],
                           const testing::two_path_reference& reference) {
  const char* names[] = {"V", "V'", "V''"};
  const double epsilon = std::numeric_limits<double>::epsilon();
  for (int o = 0; o < 3; ++o) {
    const double floor = epsilon * reference.condition * reference.scale[o];
    EXPECT_NEAR(computed[o], reference.value[o], floor_multiple * floor)
        << path << " path, " << names[o] << " (error "
        << (computed[o] - reference.value[o]) / floor << " ε κ S)";
  }
}

// The value, first and second derivative along λ_j = λ of the shared-penalty
// form and of the general criterion (its value and the sums of its gradient
// and Hessian entries), each against the criterion in 60-digit arithmetic.
// Without a reference the two paths are held to each other.
void expect_paths_agree(const two_path_case& c, index_t n, index_t p) {
  SCOPED_TRACE(::testing::Message() << n << " x " << p);
  two_path_setup setup(c, n, p);
  const std::unique_ptr<second_order_objective>& shared = setup.shared;
  grouped_variable_objective& general = setup.general;
  // The leave-one-out rows come from a solve with R, the rotated ones from
  // transforms of the singular vectors.
  if (c.design == design_kind::nearly_singular && !c.gcv) {
    EXPECT_EQ(shared, nullptr);
    return;
  }
  ASSERT_NE(shared, nullptr);
  const bool has_reference = reference_of(c, n, p, 0.02) != nullptr;
  if (has_reference) {
    ASSERT_EQ(fingerprint(setup.data), reference_of(c, n, p, 0.02)->fingerprint)
        << "the design differs from the one the references were computed on";
  }
  for (double lambda : {-0.3, 0.02, 0.05, 0.7, 3.0, 40.0}) {
    SCOPED_TRACE(lambda);
    const std::vector<double> x = {lambda};
    double expected_value = 0.0;
    n_array<double, 1> expected_gradient(1);
    n_array<double, 2, symmetric_structure> expected_hessian(1, 1);
    ASSERT_TRUE(general.compute_value_gradient_and_hessian(view_of(x), expected_value,
                                                           expected_gradient, expected_hessian));
    const testing::two_path_reference* reference = reference_of(c, n, p, lambda);
    ASSERT_EQ(reference != nullptr, has_reference);
    if (reference != nullptr)
      expect_near_reference(
          "general", {expected_value, expected_gradient[0], expected_hessian(0, 0)}, *reference);
    double value = 0.0;
    n_array<double, 1> gradient(1);
    n_array<double, 2, symmetric_structure> hessian(1, 1);
    ASSERT_TRUE(shared->compute_value_gradient_and_hessian(view_of(x), value, gradient, hessian));
    if (reference != nullptr) {
      expect_near_reference("shared-penalty", {value, gradient[0], hessian(0, 0)}, *reference);
    } else {
      EXPECT_NEAR(value, expected_value, 1e-9 * std::fabs(expected_value));
      // Derivatives may pass through zero; their scale is that of the value
      // over λ (and λ²).
      const double slope_scale = std::fabs(expected_value / lambda);
      EXPECT_NEAR(gradient[0], expected_gradient[0],
                  1e-9 * std::max(std::fabs(expected_gradient[0]), 1e-3 * slope_scale));
      EXPECT_NEAR(hessian(0, 0), expected_hessian(0, 0),
                  1e-9 * std::max(std::fabs(expected_hessian(0, 0)),
                                  1e-3 * slope_scale / std::fabs(lambda)));
    }
    double single = 0.0;
    ASSERT_TRUE(shared->compute_value(view_of(x), single));
    EXPECT_EQ(single, value);
    n_array<double, 1> g(1);
    n_array<double, 2, symmetric_structure> h(1, 1);
    ASSERT_TRUE(shared->compute_gradient(view_of(x), g));
    ASSERT_TRUE(shared->compute_hessian(view_of(x), h));
    EXPECT_EQ(g[0], gradient[0]);
    EXPECT_EQ(h(0, 0), hessian(0, 0));
  }
  for (double bad : {0.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    double value = 0.0;
    EXPECT_FALSE(shared->compute_value(view_of({bad}), value));
  }
}

// A long design with few columns and a nearly square one.
TEST_P(two_paths, value_and_derivatives_equal_the_general_criterion) {
  expect_paths_agree(GetParam(), 41, 6);
  expect_paths_agree(GetParam(), 50, 48);
}

// The search along the shared penalty ends where the general grouped search
// ends, to the optimiser's tolerance, with the same weights.
TEST_P(two_paths, fitted_penalty_score_and_weights_equal_the_general_search) {
  const two_path_case c = GetParam();
  if (c.design == design_kind::nearly_singular && !c.gcv) GTEST_SKIP() << "no spectral form";
  const index_t p = 5;
  two_path_setup setup(c, 57, p);
  ASSERT_NE(setup.shared, nullptr);
  second_order_objective& shared = *setup.shared;
  ridge_regression_objective& criterion = *setup.criterion;
  const index_t k = setup.k;
  trust_region_optimizer_options options;
  options.value_tolerance = 1e-9;
  options.gradient_tolerance = 1e-6;
  const auto optimizer = make_trust_region_optimizer(options);
  n_array<double, 1> x0(1);
  x0[0] = 0.1;
  const optimization_result expected = optimizer->optimize(setup.general, x0);
  const optimization_result result = optimizer->optimize(shared, x0);
  ASSERT_TRUE(expected.within_tolerance) << expected.max_scaled_gradient;
  ASSERT_TRUE(result.within_tolerance) << result.max_scaled_gradient;
  EXPECT_NEAR(std::fabs(result.x[0]), std::fabs(expected.x[0]), 1e-4 * std::fabs(expected.x[0]));
  EXPECT_NEAR(result.value, expected.value, 1e-10 * expected.value);
  std::vector<double> expected_weights(p), weights(p);
  const std::vector<double> expected_lambda(k, expected.x[0]), lambda(k, result.x[0]);
  ASSERT_TRUE(criterion.compute_weights(view_of(expected_lambda), {expected_weights.data(), p}));
  ASSERT_TRUE(criterion.compute_weights(view_of(lambda), {weights.data(), p}));
  double size = 0.0;
  for (double w : expected_weights) size = std::max(size, std::fabs(w));
  for (index_t j = 0; j < p; ++j) EXPECT_NEAR(weights[j], expected_weights[j], 1e-4 * size);
}

// The results kept from the last point serve only bitwise the same point:
// whatever came before, every operation gives what a fresh form gives.
TEST_P(two_paths, results_are_bitwise_those_of_a_fresh_form) {
  const two_path_case c = GetParam();
  if (c.design == design_kind::nearly_singular && !c.gcv) GTEST_SKIP() << "no spectral form";
  struct result {
    double value = 0.0, gradient = 0.0, hessian = 0.0;
  };
  const auto run = [](second_order_objective& form, double lambda, bool value_only) {
    result r;
    n_array<double, 1> g(1);
    n_array<double, 2, symmetric_structure> h(1, 1);
    if (value_only) {
      EXPECT_TRUE(form.compute_value(view_of({lambda}), r.value));
    } else {
      EXPECT_TRUE(form.compute_gradient_and_hessian(view_of({lambda}), g, h));
      r.gradient = g[0];
      r.hessian = h(0, 0);
    }
    return r;
  };
  const double lambda = 0.3;
  const double nearby = std::nextafter(lambda, 1.0);
  for (const bool value_only : {true, false}) {
    SCOPED_TRACE(value_only ? "value" : "derivatives");
    two_path_setup cold(c, 41, 6);
    ASSERT_NE(cold.shared, nullptr);
    const result expected = run(*cold.shared, lambda, value_only);
    using history = std::vector<std::pair<double, bool>>;  // (λ, value only)
    for (const history& earlier : std::vector<history>{{{lambda, true}},
                                                       {{lambda, false}},
                                                       {{nearby, true}},
                                                       {{lambda, true}, {nearby, false}}}) {
      two_path_setup warm(c, 41, 6);
      for (const auto& [point, earlier_value_only] : earlier)
        run(*warm.shared, point, earlier_value_only);
      const result actual = run(*warm.shared, lambda, value_only);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.value),
                std::bit_cast<std::uint64_t>(expected.value));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.gradient),
                std::bit_cast<std::uint64_t>(expected.gradient));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.hessian),
                std::bit_cast<std::uint64_t>(expected.hessian));
    }
  }
}

std::vector<two_path_case> all_cases() {
  std::vector<two_path_case> cases;
  for (bool gcv : {false, true})
    for (design_kind d : {design_kind::gaussian, design_kind::graded, design_kind::centred_scaled,
                          design_kind::nearly_singular})
      for (intercept_kind i :
           {intercept_kind::none, intercept_kind::unpenalized, intercept_kind::penalized})
        cases.push_back({d, i, gcv});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(designs, two_paths, ::testing::ValuesIn(all_cases()), name_of);

}  // namespace
}  // namespace norla::model::ridge_regression_detail
