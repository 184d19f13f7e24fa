#include "model/ridge_regression/leave_out_criterion.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/ridge_regression/gcv_objective.h"
#include "model/ridge_regression/loocv_objective.h"
#include "ridge_objective_checks.h"
#include "ridge_test_support.h"

namespace norla::model::ridge_regression_detail {
namespace {

using testing::make_hyperparameters;
using testing::make_problem;
using testing::view_of;

struct evaluation {
  double value = 0.0;
  std::vector<double> gradient;
  std::vector<double> hessian;  // lower triangle, column by column
};

// One operation at lambda on the objective: "value", "gradient", "hessian",
// "both" (gradient and Hessian in one call) or "expect" (the notice that
// derivatives will follow, which takes no point).
evaluation run(ridge_regression_objective& objective, const std::string& operation,
               const std::vector<double>& lambda) {
  const index_t k = static_cast<index_t>(lambda.size());
  evaluation e;
  n_array<double, 1> g(k);
  n_array<double, 2, symmetric_structure> h(k, k);
  if (operation == "expect") {
    objective.expect_derivatives();
    return e;
  }
  if (operation == "value") {
    EXPECT_TRUE(objective.compute_value(view_of(lambda), e.value));
    return e;
  }
  bool defined = false;
  if (operation == "gradient") defined = objective.compute_gradient(view_of(lambda), g);
  if (operation == "hessian") defined = objective.compute_hessian(view_of(lambda), h);
  if (operation == "both") defined = objective.compute_gradient_and_hessian(view_of(lambda), g, h);
  EXPECT_TRUE(defined) << operation;
  if (operation != "hessian") e.gradient.assign(g.begin(), g.end());
  if (operation != "gradient")
    for (index_t j = 0; j < k; ++j)
      for (index_t i = j; i < k; ++i) e.hessian.push_back(h(i, j));
  return e;
}

void expect_bitwise_equal(const evaluation& a, const evaluation& b) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.value), std::bit_cast<std::uint64_t>(b.value));
  ASSERT_EQ(a.gradient.size(), b.gradient.size());
  ASSERT_EQ(a.hessian.size(), b.hessian.size());
  for (std::size_t j = 0; j < a.gradient.size(); ++j)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.gradient[j]),
              std::bit_cast<std::uint64_t>(b.gradient[j]))
        << "gradient " << j;
  for (std::size_t j = 0; j < a.hessian.size(); ++j)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.hessian[j]),
              std::bit_cast<std::uint64_t>(b.hessian[j]))
        << "Hessian entry " << j;
}

using factory = std::function<std::unique_ptr<ridge_regression_objective>()>;

// Fresh leave-one-out and generalised cross-validation objectives of data.
std::vector<factory> loocv_and_gcv(const testing::problem_data& data) {
  return {[&data] {
            return std::make_unique<loocv_objective>(n_array<double, 2>(data.design),
                                                     n_array<double, 1>(data.target));
          },
          [&data] { return std::make_unique<gcv_objective>(data.target, data.design); }};
}

// Whatever earlier calls left in an objective's workspace, every operation
// gives bitwise what it gives on a fresh objective: the value's solves reused
// by the derivatives at the same point, and never at another point, however
// close. The long design takes the rows in several chunks, so that a value
// made chunk by chunk meets one read from the whole kept block.
class leave_out_workspace_sizes : public ::testing::TestWithParam<index_t> {};

TEST_P(leave_out_workspace_sizes, results_are_bitwise_those_of_a_cold_workspace) {
  const auto data = make_problem(GetParam(), 5, true, 12);
  const std::vector<factory> factories = loocv_and_gcv(data);
  const std::vector<double> lambda = make_hyperparameters(4, 21);
  std::vector<double> nearby = lambda;
  nearby[2] = std::nextafter(nearby[2], 10.0);
  // Histories before the operation under test, as (operation, point) pairs.
  const std::vector<std::vector<std::pair<std::string, const std::vector<double>*>>> histories = {
      {},
      {{"value", &lambda}},
      {{"value", &nearby}},
      {{"value", &lambda}, {"gradient", &lambda}},
      {{"both", &lambda}},
      {{"value", &lambda}, {"value", &nearby}},
      {{"hessian", &lambda}, {"value", &lambda}},
      {{"expect", &lambda}},
      {{"expect", &lambda}, {"value", &lambda}}};
  for (std::size_t f = 0; f < factories.size(); ++f) {
    for (const char* operation : {"value", "gradient", "hessian", "both"}) {
      const auto cold_objective = factories[f]();
      const evaluation cold = run(*cold_objective, operation, lambda);
      for (std::size_t h = 0; h < histories.size(); ++h) {
        SCOPED_TRACE(::testing::Message() << (f == 0 ? "loocv " : "gcv ") << operation
                                        << " after history " << h);
        const auto objective = factories[f]();
        for (const auto& [earlier, point] : histories[h]) run(*objective, earlier, *point);
        expect_bitwise_equal(run(*objective, operation, lambda), cold);
      }
    }
  }
}

// The gradient made within the Hessian's pass is bitwise the gradient made
// alone, and the Hessian bitwise the one made alone, for blocks of one row
// (leave-one-out) and of two (generalised cross-validation), with penalties
// per feature and with a penalized last column.
TEST_P(leave_out_workspace_sizes, gradient_and_hessian_together_are_bitwise_those_made_apart) {
  const auto data = make_problem(GetParam(), 6, true, 31);
  const std::vector<factory> factories = loocv_and_gcv(data);
  for (const index_t k : {index_t{5}, index_t{6}}) {
    const std::vector<double> lambda = make_hyperparameters(k, 7);
    for (std::size_t f = 0; f < factories.size(); ++f) {
      SCOPED_TRACE(::testing::Message() << (f == 0 ? "loocv" : "gcv") << " k " << k);
      const auto together = factories[f]();
      const auto gradient_alone = factories[f]();
      const auto hessian_alone = factories[f]();
      const evaluation both = run(*together, "both", lambda);
      evaluation apart = run(*hessian_alone, "hessian", lambda);
      apart.gradient = run(*gradient_alone, "gradient", lambda).gradient;
      expect_bitwise_equal(both, apart);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(samples, leave_out_workspace_sizes, ::testing::Values(37, 70001));

}  // namespace
}  // namespace norla::model::ridge_regression_detail
