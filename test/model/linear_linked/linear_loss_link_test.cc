/*
 * Tests the three loss links the factory builds: their declared capabilities, that each derivative
 * order matches a finite-difference slope of the order below, finiteness far out, empty and
 * too-short views, closed-form values against long double references, and behaviour at saturation,
 * the origin and non-finite predictors. order_fn maps an order from 0 to 4 to the matching member
 * function, so the evaluate helpers reach any order through one member pointer and check the
 * returned flag.
 */
#include "model/linear_linked/linear_loss_link.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norla::model {
namespace {

using derivative_fn = bool (linear_loss_link::*)(n_array_view<const double, 1>,
                                                 n_array_view<const double, 1>,
                                                 n_array_view<double, 1>) const;

// d^order l / du^order, order 0 .. 4.
derivative_fn order_fn(int order) {
  // Any order above 3 falls through to the fourth derivative.
  switch (order) {
    case 0:
      return &linear_loss_link::l;
    case 1:
      return &linear_loss_link::l_derivative1;
    case 2:
      return &linear_loss_link::l_derivative2;
    case 3:
      return &linear_loss_link::l_derivative3;
    default:
      return &linear_loss_link::l_derivative4;
  }
}

double evaluate(const linear_loss_link& link, int order, double y, double u) {
  // Pre-filled with NaN so an output the link fails to write cannot pass a numeric check.
  double out = std::numeric_limits<double>::quiet_NaN();
  // The returned flag reports whether the value is defined; each call here expects true.
  const bool defined = (link.*order_fn(order))({&y, 1}, {&u, 1}, {&out, 1});
  EXPECT_TRUE(defined);
  return out;
}

std::vector<double> evaluate(const linear_loss_link& link, int order,
                             const std::vector<double>& y, const std::vector<double>& u) {
  std::vector<double> out(y.size(), std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE((link.*order_fn(order))({y.data(), static_cast<index_t>(y.size())},
                                    {u.data(), static_cast<index_t>(u.size())},
                                    {out.data(), static_cast<index_t>(out.size())}));
  return out;
}

// Fourth-order central difference of f at x.
double central_difference(const std::function<double(double)>& f, double x, double step) {
  // With step 1e-3 the truncation error is of order 1e-12 times the fifth derivative, well inside
  // the 1e-9 tolerance used below.
  return (f(x - 2 * step) - 8 * f(x - step) + 8 * f(x + step) - f(x + 2 * step)) / (12 * step);
}

// Expected capabilities per link: the value degree() reports and whether a Woodbury solve is
// supported.
struct link_case {
  const char* name;
  loss_link_kind kind;
  index_t degree;
  bool woodbury;
};

// The two logistic-curve links are expected to report the largest index_t as degree; l2 reports 2.
const link_case link_cases[] = {
    {"logistic", loss_link_kind::logistic_log_likelihood, std::numeric_limits<index_t>::max(),
     true},
    {"sigmoid", loss_link_kind::sigmoid, std::numeric_limits<index_t>::max(), false},
    {"l2", loss_link_kind::l2, 2, true},
};

class LinkTest : public testing::TestWithParam<link_case> {
 protected:
  std::unique_ptr<linear_loss_link> link = make_linear_loss_link(GetParam().kind);
};

TEST_P(LinkTest, CapabilitiesMatchTheLink) {
  EXPECT_EQ(link->degree(), GetParam().degree);
  EXPECT_EQ(link->supports_woodbury_solve(), GetParam().woodbury);
}

TEST_P(LinkTest, EachDerivativeIsTheSlopeOfTheOneBelow) {
  const double ys[] = {1.0, -1.0};
  const double us[] = {-6.0, -2.5, -0.7, 0.0, 0.3, 1.1, 4.0, 9.0};
  // Orders 0 to 3 are differentiated numerically and compared with the analytic order one above,
  // covering all four derivatives.
  for (int order = 0; order < 4; ++order) {
    for (const double y : ys) {
      for (const double u : us) {
        const double slope = central_difference(
            [&](double v) { return evaluate(*link, order, y, v); }, u, 1e-3);
        const double derivative = evaluate(*link, order + 1, y, u);
        // Relative tolerance with an absolute floor of 1e-9 for slopes near zero.
        EXPECT_NEAR(derivative, slope, 1e-9 * (1.0 + std::abs(slope)))
            << "order " << order + 1 << " at y = " << y << ", u = " << u;
      }
    }
  }
}

TEST_P(LinkTest, DerivativesStayFiniteFarOut) {
  for (const double y : {1.0, -1.0}) {
    // e^750 already exceeds the largest double, so a naive formula would give inf or NaN at these
    // predictors.
    for (const double u : {-1000.0, -750.0, 750.0, 1000.0}) {
      for (int order = 0; order <= 4; ++order)
        EXPECT_TRUE(std::isfinite(evaluate(*link, order, y, u)))
            << "order " << order << " at y = " << y << ", u = " << u;
    }
  }
}

TEST_P(LinkTest, EmptyOutputWritesNothing) {
  double y = 1.0;
  double u = 0.5;
  double sentinel = 123.0;
  for (int order = 0; order <= 4; ++order)
    EXPECT_TRUE(((*link).*order_fn(order))({&y, 1}, {&u, 1}, {&sentinel, 0}));
  link->inverse_link({&u, 1}, {&sentinel, 0});
  // Neither the derivatives nor the inverse link may write through an empty output.
  EXPECT_EQ(sentinel, 123.0);
}

TEST_P(LinkTest, InputShorterThanOutputPanics) {
  // The threadsafe style re-executes the test binary for each death test, so the child starts from
  // a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<double> y = {1.0};
  std::vector<double> u = {0.5, 0.5};
  std::vector<double> out(2);
  // One target for two outputs; the link must abort with a message containing shorter instead of
  // reading past y.
  EXPECT_DEATH(link->l({y.data(), 1}, {u.data(), 2}, {out.data(), 2}), "shorter");
  EXPECT_DEATH(link->inverse_link({u.data(), 1}, {out.data(), 2}), "shorter");
}

INSTANTIATE_TEST_SUITE_P(AllLinks, LinkTest, testing::ValuesIn(link_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// log(1 + e^t) in extended precision, where e^1000 is still finite.
double reference_logistic_loss(double y, double u) {
  // t = -y u, so the loss is log(1 + e^(-y u)).
  const long double t = -static_cast<long double>(y) * u;
  return static_cast<double>(std::log1p(std::exp(t)));
}

double reference_sigmoid_loss(double y, double u) {
  const long double t = static_cast<long double>(y) * u;
  // The sigmoid loss -1 / (1 + e^(-y u)) lies between -1 and 0.
  return static_cast<double>(-1.0L / (1.0L + std::exp(-t)));
}

TEST(LossLinkClosedForm, LossesMatchTheirDefinitions) {
  const auto logistic = make_linear_loss_link(loss_link_kind::logistic_log_likelihood);
  const auto sigmoid = make_linear_loss_link(loss_link_kind::sigmoid);
  const auto l2 = make_linear_loss_link(loss_link_kind::l2);
  const double us[] = {-1000.0, -720.0, -40.0, -3.0, -0.25, 0.0, 0.25, 3.0, 40.0, 720.0, 1000.0};
  for (const double y : {1.0, -1.0}) {
    for (const double u : us) {
      const double expected_logistic = reference_logistic_loss(y, u);
      // Relative tolerance plus a tiny absolute floor, because at y u = 1000 the loss underflows
      // toward zero.
      EXPECT_NEAR(evaluate(*logistic, 0, y, u), expected_logistic,
                  4e-16 * std::abs(expected_logistic) + 1e-300)
          << "y = " << y << ", u = " << u;
      EXPECT_NEAR(evaluate(*sigmoid, 0, y, u), reference_sigmoid_loss(y, u), 2e-16)
          << "y = " << y << ", u = " << u;
      EXPECT_EQ(evaluate(*l2, 0, y, u), (u - y) * (u - y));
    }
  }
}

TEST(LossLinkClosedForm, LogisticLossIsFiniteWherePlainFormOverflows) {
  const auto logistic = make_linear_loss_link(loss_link_kind::logistic_log_likelihood);
  // log(1 + e^1000) equals 1000 to double precision.
  EXPECT_DOUBLE_EQ(evaluate(*logistic, 0, 1.0, -1000.0), 1000.0);
  EXPECT_DOUBLE_EQ(evaluate(*logistic, 0, -1.0, 1000.0), 1000.0);
  // e^-1000 underflows, so the loss is exactly 0.
  EXPECT_EQ(evaluate(*logistic, 0, 1.0, 1000.0), 0.0);
  // Where log1p(exp(-y u)) is finite the two forms agree to rounding.
  for (const double u : {-700.0, -30.0, -1.0, 1.0, 30.0}) {
    // u stays above about -709, where exp(-u) is still finite.
    const double plain = std::log1p(std::exp(-u));
    EXPECT_NEAR(evaluate(*logistic, 0, 1.0, u), plain, 2e-16 * plain) << "u = " << u;
  }
}

TEST(LossLinkClosedForm, LogisticLossOfInfiniteOrNaNPredictor) {
  const auto logistic = make_linear_loss_link(loss_link_kind::logistic_log_likelihood);
  const double inf = std::numeric_limits<double>::infinity();
  // For y = 1 a predictor of -inf makes the loss infinite, +inf makes it 0, and NaN propagates.
  EXPECT_EQ(evaluate(*logistic, 0, 1.0, -inf), inf);
  EXPECT_EQ(evaluate(*logistic, 0, 1.0, inf), 0.0);
  EXPECT_TRUE(std::isnan(evaluate(*logistic, 0, 1.0, std::numeric_limits<double>::quiet_NaN())));
}

TEST(LossLinkEdges, LogisticFirstDerivativeSaturates) {
  const auto logistic = make_linear_loss_link(loss_link_kind::logistic_log_likelihood);
  // The first derivative -y sigma(-y u) at y = 1, u = 1000 underflows to a negative zero, hence
  // the signbit check.
  const double far_right = evaluate(*logistic, 1, 1.0, 1000.0);
  EXPECT_EQ(far_right, 0.0);
  EXPECT_TRUE(std::signbit(far_right));
  // It saturates at -y: -1 for y = 1, u = -1000 and +1 for y = -1, u = 1000.
  EXPECT_EQ(evaluate(*logistic, 1, 1.0, -1000.0), -1.0);
  EXPECT_EQ(evaluate(*logistic, 1, -1.0, 1000.0), 1.0);
}

TEST(LossLinkEdges, CurvatureAtTheOrigin) {
  const auto logistic = make_linear_loss_link(loss_link_kind::logistic_log_likelihood);
  const auto sigmoid = make_linear_loss_link(loss_link_kind::sigmoid);
  // sigma(0)(1 - sigma(0)) = 0.5 * 0.5 = 0.25 for either label.
  EXPECT_EQ(evaluate(*logistic, 2, 1.0, 0.0), 0.25);
  EXPECT_EQ(evaluate(*logistic, 2, -1.0, 0.0), 0.25);
  // The sigmoid loss has an inflection at the origin, so its curvature there is 0.
  EXPECT_EQ(evaluate(*sigmoid, 2, 1.0, 0.0), 0.0);
  EXPECT_EQ(evaluate(*sigmoid, 2, -1.0, 0.0), 0.0);
}

TEST(LossLinkEdges, LogisticHigherDerivativesIgnoreTheTarget) {
  const auto logistic = make_linear_loss_link(loss_link_kind::logistic_log_likelihood);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With labels of plus or minus 1 these orders must not read y, so a NaN target gives the same
  // value as y = 1.
  for (int order = 2; order <= 4; ++order)
    EXPECT_EQ(evaluate(*logistic, order, nan, 0.7), evaluate(*logistic, order, 1.0, 0.7));
}

TEST(LossLinkEdges, L2ConstantsReadNoInput) {
  const auto l2 = make_linear_loss_link(loss_link_kind::l2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaNs sit at different positions in y and u; the constant derivatives must stay NaN-free
  // anyway.
  const std::vector<double> y = {nan, 1.0, 2.0};
  const std::vector<double> u = {0.0, nan, -3.0};
  for (const double v : evaluate(*l2, 2, y, u)) EXPECT_EQ(v, 2.0);
  for (int order = 3; order <= 4; ++order) {
    for (const double v : evaluate(*l2, order, y, u)) {
      EXPECT_EQ(v, 0.0);
      // The zeros must be +0, not -0.
      EXPECT_FALSE(std::signbit(v));
    }
  }
}

TEST(LossLinkEdges, InverseLinksWorkInPlace) {
  const auto logistic = make_linear_loss_link(loss_link_kind::logistic_log_likelihood);
  const auto sigmoid = make_linear_loss_link(loss_link_kind::sigmoid);
  const auto l2 = make_linear_loss_link(loss_link_kind::l2);
  for (const auto* link : {logistic.get(), sigmoid.get()}) {
    std::vector<double> u = {0.0, 2.0, -1000.0};
    // Input and output are the same buffer, so each entry must be read before it is overwritten.
    link->inverse_link({u.data(), 3}, {u.data(), 3});
    // Logistic and sigmoid share the inverse link 1 / (1 + e^-u): 0.5 at 0, and -1000 maps to
    // exactly 0.
    EXPECT_EQ(u[0], 0.5);
    EXPECT_DOUBLE_EQ(u[1], 1.0 / (1.0 + std::exp(-2.0)));
    EXPECT_EQ(u[2], 0.0);
  }
  std::vector<double> u = {0.0, 2.0, -1000.0};
  // The l2 inverse link is the identity, leaving the buffer unchanged.
  l2->inverse_link({u.data(), 3}, {u.data(), 3});
  EXPECT_EQ(u, (std::vector<double>{0.0, 2.0, -1000.0}));
}

TEST(LossLinkFactory, KindSelectsTheLink) {
  const auto degree_of = [](int kind) {
    return make_linear_loss_link(static_cast<loss_link_kind>(kind))->degree();
  };
  const auto woodbury_of = [](int kind) {
    return make_linear_loss_link(static_cast<loss_link_kind>(kind))->supports_woodbury_solve();
  };
  // Kind 1 is l2 (degree 2) and kind 2 the sigmoid (no Woodbury solve), as in link_cases.
  EXPECT_EQ(degree_of(1), 2);
  EXPECT_FALSE(woodbury_of(2));
  // Every other value gives the logistic log-likelihood.
  for (const int kind : {0, 3, -1}) {
    EXPECT_EQ(degree_of(kind), std::numeric_limits<index_t>::max());
    EXPECT_TRUE(woodbury_of(kind));
    const auto link = make_linear_loss_link(static_cast<loss_link_kind>(kind));
    // log(1 + e^0) = log 2 confirms the fallback is the logistic loss.
    EXPECT_DOUBLE_EQ(evaluate(*link, 0, 1.0, 0.0), std::log(2.0));
  }
}

}  // namespace
}  // namespace norla::model
