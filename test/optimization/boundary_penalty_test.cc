/*
 * Tests boundary_penalty_function, which is zero below the lower bound, cubic between the bounds
 * and quadratic beyond the upper one. It is checked against hand-worked values, an independent
 * closed form and central differences. Value, slope and curvature must also join up at both
 * bounds. The base boundary_penalty must leave value, gradient and Hessian untouched.
 */
#include "optimization/boundary_penalty.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace norla {
namespace {

// Here w = 1, l = 1000, u = 1010, d = 10. At u the value is d^2/3 = 100/3 and the slope is w d =
// 10. At 1005 the curvature is 2 w (5)/d = 1. At 1020, s = 10 gives 100 + 100 + 100/3.
TEST(BoundaryPenaltyFunction, MatchesTheKnownValues) {
  const boundary_penalty_function f(1.0, 1000.0, 1010.0);
  EXPECT_EQ(f.value(1000.0), 0.0);
  EXPECT_DOUBLE_EQ(f.value(1010.0), 100.0 / 3.0);
  EXPECT_DOUBLE_EQ(f.derivative1(1010.0), 10.0);
  EXPECT_DOUBLE_EQ(f.derivative2(1005.0), 1.0);
  EXPECT_DOUBLE_EQ(f.value(1020.0), 10.0 * 20.0 + 100.0 / 3.0);
  EXPECT_EQ(f.value(-5.0), 0.0);
  EXPECT_EQ(f.derivative1(999.0), 0.0);
  EXPECT_EQ(f.derivative2(999.0), 0.0);
}

struct penalty_case {
  double weight, lower, upper;
};

class BoundaryPenaltyShape : public ::testing::TestWithParam<penalty_case> {};

// w (t - l)^3 / (3 d) between the bounds, w ((t - u)^2 + d (t - u) + d^2/3)
// beyond, 0 below: the closed form written out independently.
double closed_form(const penalty_case& c, double t) {
  const double d = c.upper - c.lower;
  if (t < c.lower) return 0.0;
  if (t < c.upper) return c.weight * (t - c.lower) * (t - c.lower) * (t - c.lower) / (3.0 * d);
  const double s = t - c.upper;
  return c.weight * (s * s + d * s + d * d / 3.0);
}

TEST_P(BoundaryPenaltyShape, MatchesItsClosedFormAndDerivatives) {
  const penalty_case& c = GetParam();
  const boundary_penalty_function f(c.weight, c.lower, c.upper);
  const double d = c.upper - c.lower;
  // The step is scaled by the bound gap, so the central differences stay accurate for gaps from
  // 0.5 to 10. The fractions sample points below, inside and beyond the bounds.
  const double h = 1e-4 * d;
  for (double fraction : {-0.7, 0.1, 0.35, 0.5, 0.9, 1.2, 2.5, 7.0}) {
    const double t = c.lower + fraction * d;
    // The tolerance turns relative once the value exceeds 1, since beyond the upper bound the
    // value grows quadratically.
    const double scale = std::max(1.0, std::fabs(closed_form(c, t)));
    EXPECT_NEAR(f.value(t), closed_form(c, t), 1e-12 * scale) << t;
    EXPECT_NEAR(f.derivative1(t), (f.value(t + h) - f.value(t - h)) / (2 * h),
                1e-6 * std::max(1.0, std::fabs(f.derivative1(t))))
        << t;
    EXPECT_NEAR(f.derivative2(t), (f.derivative1(t + h) - f.derivative1(t - h)) / (2 * h),
                1e-6 * std::max(1.0, std::fabs(f.derivative2(t))))
        << t;
  }
}

TEST_P(BoundaryPenaltyShape, IsContinuousWithTwoDerivativesAtBothBounds) {
  const penalty_case& c = GetParam();
  const boundary_penalty_function f(c.weight, c.lower, c.upper);
  for (double bound : {c.lower, c.upper}) {
    const double below = std::nextafter(bound, -INFINITY);
    // The tolerance scales with w d^2, the size of the value at the upper bound.
    const double tolerance = 1e-12 * std::max(1.0, std::fabs(c.weight) * (c.upper - c.lower) *
                                                      (c.upper - c.lower));
    EXPECT_NEAR(f.value(below), f.value(bound), tolerance) << bound;
    EXPECT_NEAR(f.derivative1(below), f.derivative1(bound), tolerance) << bound;
    EXPECT_NEAR(f.derivative2(below), f.derivative2(bound), 1e-9 * std::fabs(c.weight)) << bound;
  }
  // At the lower bound everything starts from 0; at the upper bound the
  // quadratic takes over with value w d^2/3, slope w d and curvature 2 w.
  const double d = c.upper - c.lower;
  EXPECT_EQ(f.value(c.lower), 0.0);
  EXPECT_EQ(f.derivative1(c.lower), 0.0);
  EXPECT_EQ(f.derivative2(c.lower), 0.0);
  EXPECT_NEAR(f.value(c.upper), c.weight * d * d / 3.0, 1e-12 * std::fabs(c.weight) * d * d);
  EXPECT_NEAR(f.derivative1(c.upper), c.weight * d, 1e-12 * std::fabs(c.weight) * d);
  EXPECT_EQ(f.derivative2(c.upper), 2.0 * c.weight);
  // Just below the upper bound the cubic's curvature, 2 w (t - l)/d, is within rounding of 2 w.
  EXPECT_NEAR(f.derivative2(std::nextafter(c.upper, -INFINITY)), 2.0 * c.weight,
              1e-9 * std::fabs(c.weight));
}

// The cases cover bounds far from zero, a negative lower bound, a narrow gap with a small weight,
// and an interval wholly below zero with a large weight.
INSTANTIATE_TEST_SUITE_P(Shapes, BoundaryPenaltyShape,
                         ::testing::Values(penalty_case{1.0, 1000.0, 1010.0},
                                           penalty_case{2.5, -1.0, 3.0},
                                           penalty_case{0.01, 0.0, 0.5},
                                           penalty_case{100.0, -20.0, -19.0}));

// Even parameters at ±1e6 change nothing.
TEST(BoundaryPenalty, BaseAddsNothing) {
  const boundary_penalty penalty;
  const std::vector<double> parameters{1e6, -1e6, 3.0};
  double value = 1.5;
  std::vector<double> gradient{1.0, 2.0, 3.0};
  std::vector<double> hessian(9, 4.0);
  penalty.add_value({parameters.data(), 3}, value);
  penalty.add_gradient({parameters.data(), 3}, {gradient.data(), 3});
  penalty.add_hessian({parameters.data(), 3}, {hessian.data(), 3, 3});
  EXPECT_EQ(value, 1.5);
  EXPECT_EQ(gradient, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(hessian, std::vector<double>(9, 4.0));
}

}  // namespace
}  // namespace norla
