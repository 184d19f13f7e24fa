#include "model/warped_linear_regression/solve_halley.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "model/warped_linear_regression/root_bracket.h"
#include "model/warped_linear_regression/solver_error.h"

namespace norla {
namespace {

using model::tanh_warper_detail::tanh_step;
using model::tanh_warper_detail::tanh_warping;

TEST(SolverError, FamilyNamesItsClasses) {
  EXPECT_STREQ(solver_error().what(), "solver_error");
  EXPECT_STREQ(solver_zero_derivative_error().what(), "solver_zero_derivative_error");
  EXPECT_STREQ(solver_max_iterations_exceeded_error().what(),
               "solver_max_iterations_exceeded_error");
  const solver_max_iterations_exceeded_error e;
  EXPECT_NE(dynamic_cast<const solver_error*>(&e), nullptr);
  EXPECT_NE(dynamic_cast<const std::exception*>(&e), nullptr);
}

TEST(RootBracket, StoresTheSignsOfTheEndValues) {
  const root_bracket bracket(-2.0, 3.0, -0.0, 5.0);
  EXPECT_EQ(bracket.lower_sign, -1.0);
  EXPECT_EQ(bracket.upper_sign, 1.0);
}

TEST(RootBracket, UpdateReplacesTheEndOfTheSameSign) {
  root_bracket bracket(-2.0, 3.0, -1.0, 1.0);
  bracket.update(1.0, 0.5);
  EXPECT_EQ(bracket.upper, 1.0);
  EXPECT_EQ(bracket.lower, -2.0);
  bracket.update(-1.0, -0.0);  // −0.0 counts as negative
  EXPECT_EQ(bracket.lower, -1.0);
  EXPECT_EQ(bracket.upper, 1.0);
  bracket.update(0.0, 0.0);
  EXPECT_EQ(bracket.upper, 0.0);
  EXPECT_EQ(bracket.upper_sign, 1.0);
}

TEST(RootBracket, SafeguardClampsOrBisects) {
  const root_bracket bracket(0.0, 10.0, -1.0, 1.0);
  const double threshold = 2.220446049250313e-13;
  EXPECT_EQ(bracket.safeguard(3.0, threshold), 3.0);
  EXPECT_EQ(bracket.safeguard(-4.0, threshold), 5.0);   // clamped onto an end
  EXPECT_EQ(bracket.safeguard(12.0, threshold), 5.0);
  EXPECT_EQ(bracket.safeguard(10.0 - 1e-13, threshold), 5.0);
  EXPECT_EQ(bracket.safeguard(10.0 - 1e-11, threshold), 10.0 - 1e-11);
  EXPECT_TRUE(std::isnan(bracket.safeguard(std::nan(""), threshold)));
  // Ends given in either order.
  EXPECT_EQ(root_bracket(10.0, 0.0, -1.0, 1.0).safeguard(-4.0, threshold), 5.0);
  // Without opposite signs there is no bracket to keep to.
  EXPECT_EQ(root_bracket(0.0, 10.0, 1.0, 1.0).safeguard(-4.0, threshold), -4.0);
  // Zero width: the clamped point.
  EXPECT_EQ(root_bracket(2.0, 2.0, -1.0, 1.0).safeguard(7.0, threshold), 2.0);
}

// f(u) = u + 0.81 (tanh(2.89 (u − 0.1)) − m), m = 0.2.
class SolveHalley : public ::testing::Test {
 protected:
  std::vector<tanh_step> steps_ = {tanh_step::from_parameters(0.9, 1.7, -0.1)};
  std::vector<double> means_ = {0.2};
  tanh_warping warping_{steps_, {means_.data(), 1}};

  double solve(double z, double tolerance = 1e-12, std::int64_t budget = 10000) const {
    return solve_halley({tolerance, budget}, z, z, warping_, root_bracket(-50.0, 50.0, -1.0, 1.0));
  }
};

TEST_F(SolveHalley, FindsTheRootToTheRelativeTolerance) {
  for (const double z : {-7.5, -1.0, -0.2, 0.3, 0.9, 2.0, 31.0}) {
    const double u = solve(z);
    EXPECT_LT(std::fabs(warping_.value(u) - z), 1e-12 * std::fabs(z)) << z;
  }
}

TEST_F(SolveHalley, ZeroUsesTheAbsoluteMeasure) {
  const double u = solve(0.0, 1e-9);
  EXPECT_LT(std::fabs(warping_.value(u)), 1e-9);
}

// The relative measure asks for a residual far below the rounding of f when
// 0 < |z| ≪ 1e-13; the solve ends at rounding level instead of running out.
TEST_F(SolveHalley, TinyNonZeroTargetsConverge) {
  for (const double z : {1e-17, -1e-17, 3e-25, -1e-300, 5e-324}) {
    const double u = solve(z, 1e-5);
    EXPECT_LT(std::fabs(warping_.value(u) - z), 1e-15) << z;
  }
}

TEST_F(SolveHalley, NanTargetRunsOutOfIterations) {
  EXPECT_THROW(solve(std::nan("")), solver_max_iterations_exceeded_error);
}

TEST_F(SolveHalley, BudgetIsCountedInEvaluations) {
  EXPECT_THROW(solve(0.9, 1e-12, 0), solver_max_iterations_exceeded_error);
  EXPECT_THROW(solve(0.9, 1e-12, 1), solver_max_iterations_exceeded_error);
  // A start on the root converges with the first evaluation.
  const double root = solve(0.9);
  EXPECT_EQ(solve_halley({1e-12, 1}, root, warping_.value(root), warping_,
                         root_bracket(-50.0, 50.0, -1.0, 1.0)),
            root);
}

// Records that no parameters can produce (a²b² < 0) make f′ vanish, which is
// the solver's own contract to report.
TEST(SolveHalleyContract, VanishingDerivativeIsReported) {
  const std::vector<tanh_step> steps = {{1.0, 1.0, 0.0, -1.0, 0.0}};
  const std::vector<double> means = {0.0};
  const tanh_warping warping(steps, {means.data(), 1});
  EXPECT_THROW(solve_halley({1e-10, 100}, 0.0, 0.5, warping, root_bracket(-1.0, 1.0, -1.0, 1.0)),
               solver_zero_derivative_error);
}

}  // namespace
}  // namespace norla
