/*
 * Tests that the grouped form a ridge criterion builds from a column-to-group map agrees with the
 * generic grouped_variable_objective wrapped around a second, separately built copy of the same
 * criterion. Each case builds a 37-row design whose penalized columns get growing scales. It then
 * compares the value, gradient and Hessian at three random points, and checks that
 * optimize_grouped lands on the optimum the same optimizer finds through the generic form. Six
 * group shapes are crossed with leave-one-out versus generalised cross-validation and with or
 * without an intercept column, giving 24 instantiations.
 */
#include "model/ridge_regression/grouped_leave_out_objective.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/ridge_regression/gcv_objective.h"
#include "model/ridge_regression/loocv_objective.h"
#include "model/ridge_regression/ridge_regression_fit.h"
#include "optimization/grouped_variable_objective.h"
#include "optimization/trust_region_optimizer.h"
#include "ridge_test_support.h"

namespace norla::model::ridge_regression_detail {
namespace {

using testing::make_problem;

struct grouping_case {
  std::string name;
  std::vector<index_t> groups;  // one per penalized column
  index_t num_groups;           // entries of a point, at least 1 + the largest group
  bool intercept;               // an unpenalized last column
  // When true the case builds a gcv_objective, otherwise a loocv_objective; it also picks the test
  // name's prefix.
  bool gcv;
};

// Gives names such as gcv_pairs_intercept or loocv_one_group, so each of the four flag
// combinations of a shape gets a distinct name.
std::string name_of(const ::testing::TestParamInfo<grouping_case>& info) {
  return std::string(info.param.gcv ? "gcv_" : "loocv_") + info.param.name +
         (info.param.intercept ? "_intercept" : "");
}

// The criterion on a design with uneven column scales, so that the groups'
// penalties matter differently.
std::shared_ptr<ridge_regression_objective> make_criterion(const grouping_case& c) {
  const index_t k = static_cast<index_t>(c.groups.size());
  // The intercept adds one last column that no group covers, so only the first k columns take a
  // group's penalty.
  const index_t p = k + (c.intercept ? 1 : 0);
  const index_t n = 37;
  // The seed depends only on k, so shapes of equal length (pairs, interleaved and empty_group, all
  // k = 6) share one design.
  testing::problem_data data = make_problem(n, p, c.intercept, 400 + static_cast<unsigned>(k));
  for (index_t j = 0; j < k; ++j)
    for (index_t i = 0; i < n; ++i) data.design(i, j) *= 0.2 + 0.4 * double(j);
  if (c.gcv) return std::make_shared<gcv_objective>(data.target, data.design);
  return std::make_shared<loocv_objective>(n_array<double, 2>(data.design),
                                           n_array<double, 1>(data.target));
}

n_array<index_t, 1> groups_of(const grouping_case& c) {
  n_array<index_t, 1> groups(static_cast<index_t>(c.groups.size()));
  for (index_t j = 0; j < groups.size(); ++j) groups[j] = c.groups[static_cast<std::size_t>(j)];
  return groups;
}

void expect_close(double expected, double actual, double scale) {
  // The tolerance is relative to the given scale, so a scale of zero demands exact equality.
  EXPECT_NEAR(actual, expected, 1e-10 * scale) << "expected " << expected;
}

class grouped_leave_out : public ::testing::TestWithParam<grouping_case> {};

// The contracted derivatives against the full ones gathered by the generic
// grouping of variables, on separate objects so that no state is shared.
TEST_P(grouped_leave_out, matches_the_gathered_full_derivatives) {
  const grouping_case& c = GetParam();
  const index_t num_groups = c.num_groups;
  const std::shared_ptr<ridge_regression_objective> fast_criterion = make_criterion(c);
  // A null result means the criterion offers no grouped form, and the assertion stops the test
  // there.
  const std::unique_ptr<second_order_objective> fast = fast_criterion->grouped_form(groups_of(c));
  ASSERT_NE(fast, nullptr);
  // A second criterion from the same seed gives identical data without sharing any workspace with
  // the fast one.
  grouped_variable_objective general(groups_of(c), make_criterion(c));

  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // One entry per group; in empty_group, group 1 has no column but still gets an entry.
    const std::vector<double> point = testing::make_hyperparameters(num_groups, seed);
    const n_array_view<const double, 1> x(point.data(), num_groups);
    double expected_value = 0.0, value = 0.0;
    ASSERT_TRUE(general.compute_value(x, expected_value));
    ASSERT_TRUE(fast->compute_value(x, value));
    expect_close(expected_value, value, std::fabs(expected_value));

    n_array<double, 1> expected_gradient(num_groups), gradient(num_groups), alone(num_groups);
    n_array<double, 2, symmetric_structure> expected_hessian(num_groups, num_groups),
        hessian(num_groups, num_groups), hessian_alone(num_groups, num_groups);
    ASSERT_TRUE(general.compute_gradient_and_hessian(x, expected_gradient, expected_hessian));
    ASSERT_TRUE(fast->compute_gradient_and_hessian(x, gradient, hessian));
    ASSERT_TRUE(fast->compute_gradient(x, alone));
    ASSERT_TRUE(fast->compute_hessian(x, hessian_alone));
    // Every entry is judged against the largest magnitude of its kind, so small entries are not
    // held to their own tiny size.
    double gradient_scale = 0.0, hessian_scale = 0.0;
    for (index_t a = 0; a < num_groups; ++a) {
      gradient_scale = std::max(gradient_scale, std::fabs(expected_gradient[a]));
      for (index_t b = a; b < num_groups; ++b)
        hessian_scale = std::max(hessian_scale, std::fabs(expected_hessian(b, a)));
    }
    for (index_t a = 0; a < num_groups; ++a) {
      SCOPED_TRACE(a);
      expect_close(expected_gradient[a], gradient[a], gradient_scale);
      // Exact equality: the gradient made alone must be the very numbers the combined call gives.
      EXPECT_EQ(alone[a], gradient[a]);
      for (index_t b = a; b < num_groups; ++b) {
        expect_close(expected_hessian(b, a), hessian(b, a), hessian_scale);
        EXPECT_EQ(hessian_alone(b, a), hessian(b, a));
      }
    }
  }
}

// The optimum of the grouped fit is that of the generic grouping, to the
// optimizer's tolerance.
TEST_P(grouped_leave_out, fit_reaches_the_generic_optimum) {
  const grouping_case& c = GetParam();
  const auto optimizer = make_trust_region_optimizer(trust_region_optimizer_options{});
  const n_array<index_t, 1> groups = groups_of(c);
  n_array<double, 1> x0(c.num_groups);
  // Every group starts at 0.5 for both runs, so the two optimizations begin from the same point.
  for (double& x : x0) x = 0.5;
  const grouped_optimum fast =
      optimize_grouped(*optimizer, make_criterion(c), groups, x0, std::pmr::get_default_resource());
  grouped_variable_objective general(groups_of(c), make_criterion(c));
  const optimization_result expected = optimizer->optimize(general, x0);
  EXPECT_NEAR(fast.result.value, expected.value, 1e-9 * std::fabs(expected.value));
  // expanded holds one value per column, compared with its group's entry of the generic optimum in
  // magnitude only, with a mixed absolute and relative tolerance.
  for (index_t j = 0; j < groups.size(); ++j)
    EXPECT_NEAR(std::fabs(fast.expanded[j]), std::fabs(expected.x[groups[j]]),
                1e-5 * (1.0 + std::fabs(expected.x[groups[j]])));
}

std::vector<grouping_case> grouping_cases() {
  // Shapes cover non-contiguous groups (interleaved), a single group, singleton groups, unequal
  // group sizes and a group index with no columns (group 1 in empty_group).
  const std::vector<grouping_case> shapes = {
      {"pairs", {0, 0, 1, 1, 2, 2}, 3, false, false},
      {"interleaved", {2, 0, 1, 0, 2, 1}, 3, false, false},
      {"one_group", {0, 0, 0, 0, 0}, 1, false, false},
      {"one_each", {0, 1, 2, 3, 4}, 5, false, false},
      {"one_and_rest", {0, 1, 1, 1, 1, 1, 1}, 2, false, false},
      {"empty_group", {0, 0, 2, 2, 2, 0}, 3, false, false},
  };
  std::vector<grouping_case> cases;
  for (const bool gcv : {false, true})
    for (const bool intercept : {false, true})
      for (grouping_case c : shapes) {
        c.gcv = gcv;
        c.intercept = intercept;
        cases.push_back(c);
      }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(groupings, grouped_leave_out, ::testing::ValuesIn(grouping_cases()),
                         name_of);

}  // namespace
}  // namespace norla::model::ridge_regression_detail
