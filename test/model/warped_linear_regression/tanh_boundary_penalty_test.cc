/*
 * Checks boundary_penalty, whose add_value, add_gradient and add_hessian add to an existing value,
 * gradient or Hessian rather than overwrite it, which is why each test starts from a nonzero fill.
 * θ is read in groups of three. The expected numbers show that the first two entries of each group
 * are penalised by g(|t|), with the sign of t carried into the gradient, and the third entry never
 * is. Derivatives are checked against closed forms and central differences, and lengths that are
 * not a multiple of three must throw.
 */
#include "model/warped_linear_regression/tanh_boundary_penalty.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace norla::model::tanh_warper_detail {
namespace {

// g of weight 1 on [1000, 1010] written out: 0 below, (t − 1000)³/30 up to
// 1010, then (t − 1010)² + 10 (t − 1010) + 100/3.
double g(double t) {
  // The pieces join smoothly at 1010: value 1000/30 = 100/3, slope 3·100/30 = 10 and curvature
  // 6·10/30 = 2 on both sides. At 1000 the value, slope and curvature are all 0.
  if (t < 1000.0) return 0.0;
  if (t < 1010.0) return std::pow(t - 1000.0, 3) / 30.0;
  const double s = t - 1010.0;
  return s * s + 10.0 * s + 100.0 / 3.0;
}

n_array_view<const double, 1> view(const std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}

TEST(TanhBoundaryPenalty, ValueIsTheClosedFormOverAmplitudesAndSlopes) {
  const boundary_penalty penalty;
  struct penalty_case {
    std::vector<double> theta;
    double expected;
  };
  // Entries below 1000 in magnitude add nothing, and third entries such as 0.5, 1e9 and −1e9 are
  // skipped. So −1005 gives g(1005) = 5³/30 = 125/30, and −1e6 is penalised through its magnitude.
  const std::vector<penalty_case> cases = {
      {{999.0, -999.9, 0.0}, 0.0},
      {{-1005.0, 3.0, 0.5}, 125.0 / 30.0},
      {{0.5, 1020.0, 1e9, 2.0, -1e6, -1e9}, g(1020.0) + g(1e6)},
      {{1e300, 0.0, 0.0}, g(1e300)},
      {{}, 0.0},
  };
  for (const penalty_case& c : cases) {
    // Starting at 1.5 rather than 0 makes the test see addition, not assignment.
    double value = 1.5;
    penalty.add_value(view(c.theta), value);
    EXPECT_DOUBLE_EQ(value, 1.5 + c.expected);
  }
}

TEST(TanhBoundaryPenalty, GradientCarriesTheSignOfEachParameter) {
  const boundary_penalty penalty;
  // Trace: −1005 sits on the cubic, where g′ = (t − 1000)²/10 = 2.5, and the sign makes it −2.5.
  // 1020 gives 2·10 + 10 = 30. −5000 and 7.0 are third entries. −0.0 is below 1000. 2000 gives
  // 2·990 + 10.
  const std::vector<double> theta = {-1005.0, 1020.0, -5000.0, -0.0, 2000.0, 7.0};
  std::vector<double> gradient(6, 1.0);
  penalty.add_gradient(view(theta), {gradient.data(), 6});
  EXPECT_DOUBLE_EQ(gradient[0], 1.0 - 2.5);
  EXPECT_DOUBLE_EQ(gradient[1], 1.0 + 30.0);  // 2 (1020 − 1010) + 10
  EXPECT_EQ(gradient[2], 1.0);                // offsets are never penalised
  EXPECT_EQ(gradient[3], 1.0);
  EXPECT_DOUBLE_EQ(gradient[4], 1.0 + 2.0 * 990.0 + 10.0);
  EXPECT_EQ(gradient[5], 1.0);
}

TEST(TanhBoundaryPenalty, HessianIsDiagonalOnAmplitudesAndSlopes) {
  const boundary_penalty penalty;
  // g″ is (t − 1000)/5 on the cubic and 2 past 1010. So 1005 → 1.0, 1020 → 2, 1001 → 0.2 and −1e4
  // → 2, while 3000 and −2000 are third entries and add nothing. The Hessian is stored
  // column-major, so hessian[i + 6j] is entry (i, j), and only the diagonal may change.
  const std::vector<double> theta = {-1005.0, 1020.0, 3000.0, 1001.0, -1e4, -2000.0};
  std::vector<double> hessian(36, 0.25);
  penalty.add_hessian(view(theta), {hessian.data(), 6, 6});
  for (index_t j = 0; j < 6; ++j)
    for (index_t i = 0; i < 6; ++i) {
      double expected = 0.25;
      if (i == j && i == 0) expected += 1.0;  // g″(1005) = 2 (1005 − 1000)/10
      if (i == j && i == 1) expected += 2.0;
      if (i == j && i == 3) expected += 0.2;
      if (i == j && i == 4) expected += 2.0;
      EXPECT_DOUBLE_EQ(hessian[i + 6 * j], expected) << i << "," << j;
    }
}

// The three operations are one function: differences of the value give the
// gradient, differences of the gradient the Hessian diagonal.
TEST(TanhBoundaryPenalty, DerivativesMatchDifferencesOfTheValue) {
  const boundary_penalty penalty;
  const std::vector<double> theta = {-1004.0, 1013.0, 0.3, 1007.5, -1500.0, 4.0};
  // Each t ± h stays inside one polynomial piece. On the cubic the central difference of the value
  // errs by h²/30 ≈ 3e-10, well inside the tolerance.
  const double h = 1e-4;
  std::vector<double> gradient(6, 0.0), hessian(36, 0.0);
  penalty.add_gradient(view(theta), {gradient.data(), 6});
  penalty.add_hessian(view(theta), {hessian.data(), 6, 6});
  for (std::size_t j = 0; j < 6; ++j) {
    std::vector<double> plus = theta, minus = theta;
    plus[j] += h;
    minus[j] -= h;
    double vp = 0.0, vm = 0.0;
    penalty.add_value(view(plus), vp);
    penalty.add_value(view(minus), vm);
    EXPECT_NEAR(gradient[j], (vp - vm) / (2.0 * h), 1e-5 * (1.0 + std::fabs(gradient[j])));
    std::vector<double> gp(6, 0.0), gm(6, 0.0);
    penalty.add_gradient(view(plus), {gp.data(), 6});
    penalty.add_gradient(view(minus), {gm.data(), 6});
    EXPECT_NEAR(hessian[j + 6 * j], (gp[j] - gm[j]) / (2.0 * h), 1e-6);
  }
}

// A partial step would send the loop past the end of θ.
TEST(TanhBoundaryPenalty, RejectsParameterVectorsOfPartialSteps) {
  const boundary_penalty penalty;
  // None of these lengths is a multiple of three. value staying 0.0 shows that add_value throws
  // before adding anything.
  for (const std::size_t length : {1u, 2u, 4u, 5u}) {
    const std::vector<double> theta(length, 2000.0);
    double value = 0.0;
    std::vector<double> gradient(length, 0.0), hessian(length * length, 0.0);
    const index_t p = static_cast<index_t>(length);
    EXPECT_THROW(penalty.add_value(view(theta), value), std::runtime_error);
    EXPECT_THROW(penalty.add_gradient(view(theta), {gradient.data(), p}), std::runtime_error);
    EXPECT_THROW(penalty.add_hessian(view(theta), {hessian.data(), p, p}), std::runtime_error);
    EXPECT_EQ(value, 0.0);
  }
  // A valid three-entry θ still throws when the gradient or Hessian is sized for two parameters.
  const std::vector<double> theta(3, 2000.0);
  std::vector<double> gradient(2, 0.0), hessian(4, 0.0);
  EXPECT_THROW(penalty.add_gradient(view(theta), {gradient.data(), 2}), std::runtime_error);
  EXPECT_THROW(penalty.add_hessian(view(theta), {hessian.data(), 2, 2}), std::runtime_error);
}

}  // namespace
}  // namespace norla::model::tanh_warper_detail
