/*
 * Checks the inner objective of the linear linked model against dense reference arithmetic from
 * the support header. It covers the value, the gradient and the lower-triangle Hessian for every
 * link and penalty pair, and the points at which the objective keeps and reuses its linear
 * predictor and loss derivatives. The caching tests scale the design matrix behind a live
 * subobjective, which only views it: an unchanged result shows that nothing was recomputed, and a
 * changed one shows that it was. Each test sets hyperparameters before its first evaluation. Later
 * tests cover absent samples or features, overflow reported as false, the helper picked per link,
 * and the Newton step and its failure path.
 */
#include "model/linear_linked/detail/subobjective/subobjective.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/linear_linked/detail/subobjective/newton_subobjective.h"
#include "model/linear_linked/detail/subobjective/subobjective_computation_helper.h"
#include "model/linear_linked/subobjective_test_support.h"

namespace norla::model::linear_linked_detail {
namespace {

using namespace subobjective_testing;

// Written into output buffers before a call so that entries the call leaves alone can be told
// apart from the ones it wrote, such as the entries above a Hessian's diagonal.
constexpr double sentinel = -12345.0;

// The squared-error link gets real-valued targets and the other links get labels in {-1, +1}; the
// same kind and seed always give the same targets.
std::vector<double> targets_for(loss_link_kind kind, index_t n, std::uint32_t seed) {
  return kind == loss_link_kind::l2 ? random_vector(n, seed) : random_labels(n, seed);
}

// Gives one value per hyperparameter the penalty asks for: 0.7, 1.0, 1.3 and so on. Distinct slots
// therefore differ, and none of them is zero.
std::vector<double> hyperparameters_for(const regularizer& penalty) {
  std::vector<double> h(static_cast<std::size_t>(penalty.num_hyperparameters()));
  for (std::size_t j = 0; j < h.size(); ++j) h[j] = 0.7 + 0.3 * static_cast<double>(j);
  return h;
}

// Two groups and one fixed variable; one weight inside the smoothing band of
// the smoothed penalties, the others well outside it.
const variable_grouping mixed_grouping = {index_t{0}, index_t{1}, index_t{0}, 0.5, index_t{1}};
// Five weights, one for each entry of mixed_grouping, taken in the same order.
const std::vector<double> probe_weights = {0.4, -0.7, 0.02, 0.9, -0.3};

// Starts from NaN so that a failed call that leaves the value unwritten also spoils the comparison
// that follows, not just the failed expectation here.
double value_at(subobjective& f, const std::vector<double>& w) {
  double value = not_a_number;
  EXPECT_TRUE(f.compute_value(view_of(w), value));
  return value;
}

// The call fills a Hessian along with the gradient, so a p by p buffer is supplied and then thrown
// away. The gradient starts as NaN so that any entry left unwritten fails the caller's checks.
std::vector<double> gradient_at(subobjective& f, const std::vector<double>& w) {
  const index_t p = static_cast<index_t>(w.size());
  std::vector<double> g(w.size(), not_a_number);
  dense_matrix h(p, p);
  EXPECT_TRUE(f.compute_gradient_and_hessian(view_of(w), view_of(g), {h.values.data(), p, p}));
  return g;
}

// One link and one penalty. The parameterised suite runs every pair listed in every_component.
struct component_case {
  loss_link_kind link;
  penalty_kind penalty;
};

// Looks names up by each enumerator's integer value, so each array must list names in its enum's
// order. Every link and penalty pair then gives a distinct test name, such as "L2Bridge".
std::string case_name(const ::testing::TestParamInfo<component_case>& info) {
  static const char* const links[] = {"Logistic", "L2", "Sigmoid"};
  static const char* const penalties[] = {"Ridge", "Lasso", "Elastic", "Bridge"};
  return std::string(links[static_cast<int>(info.param.link)]) +
         penalties[static_cast<int>(info.param.penalty)];
}

class SubobjectiveDerivatives : public ::testing::TestWithParam<component_case> {
 protected:
  // Members are initialised in declaration order, which this list follows. f views x and y and
  // holds link and penalty, and h is sized from penalty, so reordering the fields would hand f or
  // h unbuilt members. The 9 by 5 design matches the five probe weights.
  SubobjectiveDerivatives()
      : x(random_matrix(9, 5, 11, 0.6)),
        y(targets_for(GetParam().link, 9, 12)),
        link(make_link(GetParam().link)),
        penalty(make_penalty(GetParam().penalty, mixed_grouping)),
        h(hyperparameters_for(*penalty)),
        f(link, penalty, x.view(), view_of(y)) {
    // Done in the constructor so that every test in the suite begins with an objective ready to
    // evaluate.
    f.set_hyperparameters(view_of(h));
  }

  dense_matrix x;
  std::vector<double> y;
  std::shared_ptr<const linear_loss_link> link;
  std::shared_ptr<const regularizer> penalty;
  std::vector<double> h;
  subobjective f;
};

TEST_P(SubobjectiveDerivatives, ValueIsLossSumPlusPenalty) {
  // The tolerance is relative to the value, with an absolute floor of 1e-12, so a value near zero
  // is not held to a bound that is impossible to meet.
  EXPECT_NEAR(value_at(f, probe_weights), inner_objective(*link, *penalty, x, y, h, probe_weights),
              1e-12 * std::fabs(value_at(f, probe_weights)) + 1e-12);
}

TEST_P(SubobjectiveDerivatives, GradientMatchesCentralDifferencesOfValue) {
  const std::vector<double> g = gradient_at(f, probe_weights);
  const double step = 1e-5;
  for (std::size_t j = 0; j < probe_weights.size(); ++j) {
    std::vector<double> plus = probe_weights, minus = probe_weights;
    plus[j] += step;
    minus[j] -= step;
    // The central difference (F(w + s e_j) - F(w - s e_j)) / 2s at s = 1e-5 has truncation error
    // of order s squared. The relative tolerance of 1e-6 leaves room for that error and for
    // rounding in the subtraction.
    const double difference = (value_at(f, plus) - value_at(f, minus)) / (2 * step);
    EXPECT_NEAR(g[j], difference, 1e-6 * (1 + std::fabs(difference))) << "variable " << j;
  }
}

// Compares each lower-triangle entry (r >= c) with the central difference of gradient entry r
// along variable c. It also checks that every entry above the diagonal still holds the sentinel,
// which shows that the call writes only the lower triangle.
TEST_P(SubobjectiveDerivatives, HessianMatchesCentralDifferencesOfGradient) {
  const index_t p = static_cast<index_t>(probe_weights.size());
  dense_matrix hessian(p, p, sentinel);
  std::vector<double> g(probe_weights.size());
  ASSERT_TRUE(f.compute_gradient_and_hessian(view_of(probe_weights), view_of(g),
                                             {hessian.values.data(), p, p}));
  const double step = 1e-5;
  // Each column c costs two extra gradient evaluations, at w plus and minus the step along c. The
  // Hessian under test was taken once, at probe_weights, before these calls moved f's point.
  for (index_t c = 0; c < p; ++c) {
    std::vector<double> plus = probe_weights, minus = probe_weights;
    plus[static_cast<std::size_t>(c)] += step;
    minus[static_cast<std::size_t>(c)] -= step;
    const std::vector<double> g_plus = gradient_at(f, plus);
    const std::vector<double> g_minus = gradient_at(f, minus);
    // Only rows at or below the diagonal carry computed values; the loop below checks that the
    // rest were left untouched.
    for (index_t r = c; r < p; ++r) {
      const double difference =
          (g_plus[static_cast<std::size_t>(r)] - g_minus[static_cast<std::size_t>(r)]) / (2 * step);
      EXPECT_NEAR(hessian(r, c), difference, 1e-5 * (1 + std::fabs(difference)))
          << "entry " << r << ", " << c;
    }
    for (index_t r = 0; r < c; ++r)
      EXPECT_EQ(hessian(r, c), sentinel) << "upper " << r << ", " << c;
  }
}

// After a gradient evaluation at probe_weights, the predictor u = X w and the first and second
// loss derivatives that f exposes must all belong to that point, entry by entry.
TEST_P(SubobjectiveDerivatives, LossDerivativesDescribeTheLastGradientPoint) {
  gradient_at(f, probe_weights);
  const std::vector<double> u = multiply(x, probe_weights);
  const std::vector<double> l1 = loss_derivative(*link, 1, y, u);
  const std::vector<double> l2 = loss_derivative(*link, 2, y, u);
  for (std::size_t i = 0; i < y.size(); ++i) {
    EXPECT_NEAR(f.linear_predictor()[static_cast<index_t>(i)], u[i], 1e-13);
    EXPECT_NEAR(f.loss_derivative1()[static_cast<index_t>(i)], l1[i], 1e-12);
    EXPECT_NEAR(f.loss_derivative2()[static_cast<index_t>(i)], l2[i], 1e-12);
  }
}

// All twelve pairs of the three links and the four penalties.
const component_case every_component[] = {
    {loss_link_kind::logistic_log_likelihood, penalty_kind::ridge},
    {loss_link_kind::logistic_log_likelihood, penalty_kind::lasso},
    {loss_link_kind::logistic_log_likelihood, penalty_kind::elastic},
    {loss_link_kind::logistic_log_likelihood, penalty_kind::bridge},
    {loss_link_kind::l2, penalty_kind::ridge},
    {loss_link_kind::l2, penalty_kind::lasso},
    {loss_link_kind::l2, penalty_kind::elastic},
    {loss_link_kind::l2, penalty_kind::bridge},
    {loss_link_kind::sigmoid, penalty_kind::ridge},
    {loss_link_kind::sigmoid, penalty_kind::lasso},
    {loss_link_kind::sigmoid, penalty_kind::elastic},
    {loss_link_kind::sigmoid, penalty_kind::bridge},
};

INSTANTIATE_TEST_SUITE_P(EveryLinkAndPenalty, SubobjectiveDerivatives,
                         ::testing::ValuesIn(every_component), case_name);

TEST(Subobjective, SquaredErrorWithUnitRidgeHasClosedFormValueAndHessian) {
  const dense_matrix x = random_matrix(6, 3, 21);
  const std::vector<double> y = random_vector(6, 22);
  // Squared-error loss with the ridge penalty over a single group of three variables, so one
  // hyperparameter.
  subobjective f(make_link(loss_link_kind::l2), make_penalty(penalty_kind::ridge, one_group(3)),
                 x.view(), view_of(y));
  const std::vector<double> h = {1.0};
  f.set_hyperparameters(view_of(h));

  const std::vector<double> zero(3, 0.0);
  double sum_of_squares = 0.0;
  for (double e : y) sum_of_squares += e * e;
  // At w = 0 the ridge term is zero and u is zero, so the value is the sum of the squared targets.
  EXPECT_NEAR(value_at(f, zero), sum_of_squares, 1e-12 * sum_of_squares);

  dense_matrix hessian(3, 3);
  std::vector<double> g(3);
  ASSERT_TRUE(f.compute_gradient_and_hessian(view_of(zero), view_of(g),
                                             {hessian.values.data(), 3, 3}));
  // Loss curvature 2 per sample, plus r'' = 2 h^2 = 2 at h = 1 on the diagonal. Only the lower
  // triangle is compared below.
  const dense_matrix expected = weighted_gram(x, std::vector<double>(6, 2.0), {2.0, 2.0, 2.0});
  for (index_t c = 0; c < 3; ++c)
    for (index_t r = c; r < 3; ++r) EXPECT_NEAR(hessian(r, c), expected(r, c), 1e-12);
}

TEST(Subobjective, PredictorIsCachedPerPointUntilNewHyperparameters) {
  dense_matrix x = random_matrix(5, 2, 31);
  const std::vector<double> y = random_vector(5, 32);
  subobjective f(make_link(loss_link_kind::l2), make_penalty(penalty_kind::ridge, one_group(2)),
                 x.view(), view_of(y));
  const std::vector<double> h = {0.5};
  f.set_hyperparameters(view_of(h));
  const std::vector<double> w = {0.3, -0.8};
  const double first = value_at(f, w);

  // Changing the design behind the objective's back shows whether u = X w
  // was recomputed.
  for (double& e : x.values) e *= 2.0;
  // Same w, so the u stored before the scaling is reused and the value matches the first one bit
  // for bit.
  EXPECT_EQ(value_at(f, w), first);
  // Setting the hyperparameters again, even to the same values, drops the stored u. The next value
  // is then computed from the doubled design, which the reference at the same w confirms.
  f.set_hyperparameters(view_of(h));
  const double recomputed = value_at(f, w);
  EXPECT_NE(recomputed, first);
  EXPECT_NEAR(recomputed,
              inner_objective(*make_link(loss_link_kind::l2),
                              *make_penalty(penalty_kind::ridge, one_group(2)), x, y, h, w),
              1e-12);
}

// The gradient and the full Hessian buffer from one evaluation, compared as whole containers in
// the caching tests.
struct derivatives_at {
  std::vector<double> gradient;
  dense_matrix hessian;
};

// Prefills the gradient with NaN and the Hessian with the sentinel. Two results compared with
// EXPECT_EQ then agree only if both calls wrote the same entries with identical bits, since an
// unwritten gradient entry stays NaN and NaN equals nothing.
derivatives_at evaluate_derivatives(subobjective& f, const std::vector<double>& w) {
  const index_t p = static_cast<index_t>(w.size());
  derivatives_at out{std::vector<double>(w.size(), not_a_number), dense_matrix(p, p, sentinel)};
  EXPECT_TRUE(f.compute_gradient_and_hessian(view_of(w), view_of(out.gradient),
                                             {out.hessian.values.data(), p, p}));
  return out;
}

// The derivatives of a new subobjective at h and w: nothing kept from before.
derivatives_at fresh_derivatives(const std::shared_ptr<const linear_loss_link>& link,
                                 const std::shared_ptr<const regularizer>& penalty,
                                 const dense_matrix& x, const std::vector<double>& y,
                                 const std::vector<double>& h, const std::vector<double>& w) {
  // A newly built object has no stored point or loss part, so its results serve as the reference
  // for reuse.
  subobjective g(link, penalty, x.view(), view_of(y));
  g.set_hyperparameters(view_of(h));
  return evaluate_derivatives(g, w);
}

// The loss part of the derivatives is kept with its point and reused there;
// any other point, and new hyperparameters, must not see it.
TEST(Subobjective, LossDerivativesAreReusedOnlyAtTheirPoint) {
  // Exact equality is demanded throughout: a reused loss part must give the same bits as forming
  // it anew at the same point and hyperparameters.
  for (const loss_link_kind kind : {loss_link_kind::logistic_log_likelihood,
                                    loss_link_kind::sigmoid, loss_link_kind::l2}) {
    const dense_matrix x = random_matrix(30, 4, 91);
    const std::vector<double> y = targets_for(kind, 30, 92);
    const auto link = make_link(kind);
    const auto penalty = make_penalty(penalty_kind::bridge, one_group(4));
    const std::vector<double> h1 = hyperparameters_for(*penalty);
    std::vector<double> h2 = h1;
    // Every hyperparameter is scaled by 1.7, so the penalty part under h2 differs from that under
    // h1 at any point.
    for (double& e : h2) e *= 1.7;
    const std::vector<double> w1 = {0.4, -0.2, 0.9, 0.1};
    const std::vector<double> w2 = {-0.3, 0.5, 0.2, -0.8};

    const auto fresh = [&](const std::vector<double>& h, const std::vector<double>& at) {
      return fresh_derivatives(link, penalty, x, y, h, at);
    };
    subobjective f(link, penalty, x.view(), view_of(y));
    f.set_hyperparameters(view_of(h1));
    evaluate_derivatives(f, w1);
    value_at(f, w2);  // moves the point
    // Back at w1 after the value call moved the point to w2, the result must equal that of a new
    // object at h1 and w1, with nothing from the first visit to w1 left standing in.
    const derivatives_at back = evaluate_derivatives(f, w1);
    const derivatives_at expected = fresh(h1, w1);
    EXPECT_EQ(back.gradient, expected.gradient);
    EXPECT_EQ(back.hessian.values, expected.hessian.values);

    evaluate_derivatives(f, w2);
    // The first call at w2 stores its loss part, and this second call reuses it. Matching a new
    // object shows that reuse changes no bit.
    const derivatives_at repeated = evaluate_derivatives(f, w2);  // reused
    EXPECT_EQ(repeated.gradient, fresh(h1, w2).gradient);
    EXPECT_EQ(repeated.hessian.values, fresh(h1, w2).hessian.values);

    // set_hyperparameters at an unchanged point must still discard the stored loss part, so the
    // next result equals that of a new object at h2 and w2.
    f.set_hyperparameters(view_of(h2));
    const derivatives_at moved = evaluate_derivatives(f, w2);
    EXPECT_EQ(moved.gradient, fresh(h2, w2).gradient);
    EXPECT_EQ(moved.hessian.values, fresh(h2, w2).hessian.values);
  }
}

TEST(Subobjective, RepeatedDerivativesAtOnePointFormTheLossHessianOnce) {
  dense_matrix x = random_matrix(12, 3, 93);
  const std::vector<double> y = random_labels(12, 94);
  const auto link = make_link(loss_link_kind::logistic_log_likelihood);
  subobjective f(link, make_penalty(penalty_kind::ridge, one_group(3)), x.view(), view_of(y));
  const std::vector<double> h = {0.6};
  f.set_hyperparameters(view_of(h));
  const std::vector<double> w = {0.2, -0.4, 0.7};
  double value = 0.0;
  // The value call stores the predictor at w first; the derivative call that follows builds on
  // that same point.
  ASSERT_TRUE(f.compute_value(view_of(w), value));
  const derivatives_at first = evaluate_derivatives(f, w);
  // Changing the design behind the objective's back shows whether anything
  // was recomputed: at the same point nothing is, at a new point everything.
  for (double& e : x.values) e *= 2.0;
  const derivatives_at again = evaluate_derivatives(f, w);
  // Bitwise equal to the first result, so neither u nor the loss Hessian was formed again at the
  // same w.
  EXPECT_EQ(again.gradient, first.gradient);
  EXPECT_EQ(again.hessian.values, first.hessian.values);
  const std::vector<double> elsewhere = {0.0, 0.0, 0.0};
  // A value at zero moves the point, so the next derivatives at w must be formed from scratch from
  // the now-doubled design.
  ASSERT_TRUE(f.compute_value(view_of(elsewhere), value));
  const derivatives_at recomputed = evaluate_derivatives(f, w);
  EXPECT_NE(recomputed.hessian(0, 0), first.hessian(0, 0));
  // r = h^2 |w|^2, so r'' = 2 h^2 = 0.72.
  const std::vector<double> u = multiply(x, w);
  const dense_matrix expected =
      weighted_gram(x, loss_derivative(*link, 2, y, u), {0.72, 0.72, 0.72});
  for (index_t c = 0; c < 3; ++c)
    for (index_t r = c; r < 3; ++r)
      EXPECT_NEAR(recomputed.hessian(r, c), expected(r, c), 1e-12 * std::fabs(expected(r, c)));
}

// New hyperparameters over an unchanged design keep the last point's loss
// part: at that point nothing of it is formed again, and the penalty part is
// the new one.
TEST(Subobjective, ChangedHyperparametersKeepTheLossPartOfTheirPoint) {
  for (const loss_link_kind kind : {loss_link_kind::logistic_log_likelihood,
                                    loss_link_kind::sigmoid, loss_link_kind::l2}) {
    dense_matrix x = random_matrix(20, 3, 95);
    const std::vector<double> y = targets_for(kind, 20, 96);
    const auto link = make_link(kind);
    // Elastic penalty over one group of three variables; h2 scales h1 by 0.6.
    const auto penalty = make_penalty(penalty_kind::elastic, one_group(3));
    const std::vector<double> h1 = hyperparameters_for(*penalty);
    std::vector<double> h2 = h1;
    for (double& e : h2) e *= 0.6;
    const std::vector<double> w = {0.5, -0.7, 0.3};
    const auto fresh = [&](const std::vector<double>& h, const std::vector<double>& at) {
      return fresh_derivatives(link, penalty, x, y, h, at);
    };
    // Built before the design is doubled below, while x still holds the values that
    // fresh_derivatives reads.
    const derivatives_at expected = fresh(h2, w);

    subobjective f(link, penalty, x.view(), view_of(y));
    f.set_hyperparameters(view_of(h1));
    evaluate_derivatives(f, w);
    // Unlike set_hyperparameters, which the earlier test shows drops the loss part, this keeps the
    // loss part stored for w and replaces only the penalty's hyperparameters.
    f.change_hyperparameters(view_of(h2));
    // Changing the design behind the objective's back shows whether anything
    // of the loss was recomputed.
    const dense_matrix original = x;
    for (double& e : x.values) e *= 2.0;
    double value = 0.0;
    ASSERT_TRUE(f.compute_value(view_of(w), value));
    // Matching the original design under h2 shows that u at w was kept and that the penalty term
    // uses the new hyperparameters.
    EXPECT_NEAR(value, inner_objective(*link, *penalty, original, y, h2, w),
                1e-12 * (1 + std::fabs(value)));
    const derivatives_at kept = evaluate_derivatives(f, w);
    EXPECT_EQ(kept.gradient, expected.gradient);
    EXPECT_EQ(kept.hessian.values, expected.hessian.values);

    // Elsewhere the new hyperparameters hold with a fresh loss part.
    x = original;
    const std::vector<double> elsewhere = {-0.2, 0.1, 0.6};
    const derivatives_at moved = evaluate_derivatives(f, elsewhere);
    const derivatives_at moved_expected = fresh(h2, elsewhere);
    EXPECT_EQ(moved.gradient, moved_expected.gradient);
    EXPECT_EQ(moved.hessian.values, moved_expected.hessian.values);
  }
}

TEST(Subobjective, OverflowingLossIsUndefined) {
  const dense_matrix x = random_matrix(4, 1, 41);
  const std::vector<double> y = random_vector(4, 42);
  subobjective f(make_link(loss_link_kind::l2), make_penalty(penalty_kind::ridge, one_group(1)),
                 x.view(), view_of(y));
  // With h = 0 the ridge term is zero, so only the loss can be undefined here.
  const std::vector<double> h = {0.0};
  f.set_hyperparameters(view_of(h));
  // (y - u)^2 overflows to +inf.
  const std::vector<double> w = {1e200};
  double value = 0.0;
  // compute_value must return false on a non-finite loss rather than report infinity as a value.
  EXPECT_FALSE(f.compute_value(view_of(w), value));
}

TEST(Subobjective, UndefinedPenaltyDerivativeIsUndefined) {
  const dense_matrix x = random_matrix(4, 2, 43);
  const std::vector<double> y = random_vector(4, 44);
  subobjective f(make_link(loss_link_kind::l2), make_penalty(penalty_kind::ridge, one_group(2)),
                 x.view(), view_of(y));
  const std::vector<double> h = {1e200};  // h^2 overflows
  f.set_hyperparameters(view_of(h));
  const std::vector<double> w = {0.1, 0.2};
  std::vector<double> g(2);
  dense_matrix hessian(2, 2);
  // At a finite w both calls must fail once the penalty's terms are no longer finite.
  EXPECT_FALSE(f.compute_gradient_and_hessian(view_of(w), view_of(g),
                                             {hessian.values.data(), 2, 2}));
  double value = 0.0;
  EXPECT_FALSE(f.compute_value(view_of(w), value));
}

TEST(Subobjective, VanishingPenaltyCurvatureLeavesTheLossHessian) {
  // Every weight outside the lasso's smoothing band: r'' is identically zero.
  const dense_matrix x = random_matrix(7, 3, 51);
  const std::vector<double> y = random_labels(7, 52);
  const auto link = make_link(loss_link_kind::logistic_log_likelihood);
  subobjective f(link, make_penalty(penalty_kind::lasso, one_group(3)), x.view(), view_of(y));
  const std::vector<double> h = {0.9};
  f.set_hyperparameters(view_of(h));
  const std::vector<double> w = {0.5, -0.6, 1.1};
  dense_matrix hessian(3, 3);
  std::vector<double> g(3);
  ASSERT_TRUE(f.compute_gradient_and_hessian(view_of(w), view_of(g),
                                             {hessian.values.data(), 3, 3}));
  const dense_matrix expected =
      weighted_gram(x, loss_derivative(*link, 2, y, multiply(x, w)), {0.0, 0.0, 0.0});
  for (index_t c = 0; c < 3; ++c)
    for (index_t r = c; r < 3; ++r) EXPECT_NEAR(hessian(r, c), expected(r, c), 1e-13);
}

TEST(Subobjective, WithoutSamplesOnlyThePenaltyRemains) {
  // Zero rows and two columns, so no loss term is added for either link.
  const dense_matrix x(0, 2);
  const std::vector<double> y;
  for (const loss_link_kind kind : {loss_link_kind::l2, loss_link_kind::logistic_log_likelihood}) {
    subobjective f(make_link(kind), make_penalty(penalty_kind::ridge, one_group(2)), x.view(),
                   view_of(y));
    const std::vector<double> h = {2.0};
    f.set_hyperparameters(view_of(h));
    const std::vector<double> w = {0.5, -1.0};
    // r = h^2 |w|^2 = 4 (0.25 + 1) = 5 for either link, since no samples contribute.
    EXPECT_DOUBLE_EQ(value_at(f, w), 4.0 * (0.25 + 1.0));
    dense_matrix hessian(2, 2, sentinel);
    std::vector<double> g(2);
    ASSERT_TRUE(
        f.compute_gradient_and_hessian(view_of(w), view_of(g), {hessian.values.data(), 2, 2}));
    // r' = 2 h^2 w = 8 w gives 4 and -8. r'' = 8 sits on the diagonal with zero below it, and the
    // entry above the diagonal keeps the sentinel.
    EXPECT_DOUBLE_EQ(g[0], 4.0);
    EXPECT_DOUBLE_EQ(g[1], -8.0);
    EXPECT_DOUBLE_EQ(hessian(0, 0), 8.0);
    EXPECT_DOUBLE_EQ(hessian(1, 0), 0.0);
    EXPECT_DOUBLE_EQ(hessian(1, 1), 8.0);
    EXPECT_EQ(hessian(0, 1), sentinel);
  }
}

// Freed blocks of n doubles, every one holding huge numbers: the objectives
// built next take their per-sample arrays from them, so an entry read before
// it is written shows up in the value.
void leave_dirty_blocks(index_t n) {
  // The vector of blocks is destroyed on return, which frees every block it held.
  std::vector<std::vector<double>> blocks;
  for (int k = 0; k < 8; ++k) blocks.emplace_back(static_cast<std::size_t>(n), 1e300);
}

struct featureless_case {
  loss_link_kind link;
  double loss_per_sample_at_zero;  // l(y, 0), the same for every label below
};

std::string link_name(const ::testing::TestParamInfo<featureless_case>& info) {
  static const char* const links[] = {"Logistic", "L2", "Sigmoid"};
  return links[static_cast<int>(info.param.link)];
}

class WithoutFeatures : public ::testing::TestWithParam<featureless_case> {};

// No columns: the weights are empty, u = 0 and the value is n l(y, 0). An
// empty weight vector equals every other empty one, so only a cache that
// knows it is empty computes u on the first call.
TEST_P(WithoutFeatures, ValueIsTheLossAtAZeroPredictor) {
  // Sixty samples, all labelled 1.0, and no columns; the ridge penalty covers zero variables.
  const index_t n = 60;
  const dense_matrix x(n, 0);
  const std::vector<double> y(static_cast<std::size_t>(n), 1.0);
  const auto penalty = make_penalty(penalty_kind::ridge, one_group(0));
  const std::vector<double> h(static_cast<std::size_t>(penalty->num_hyperparameters()), 1.0);
  const std::vector<double> w;
  // For example, 60 log 2 for the logistic link and 60 for squared error.
  const double expected = static_cast<double>(n) * GetParam().loss_per_sample_at_zero;
  // Three rounds, each building new objects straight after dirtying freed memory, so an unwritten
  // per-sample entry has repeated chances to show up.
  for (int round = 0; round < 3; ++round) {
    leave_dirty_blocks(n);
    subobjective f(make_link(GetParam().link), penalty, x.view(), view_of(y));
    f.set_hyperparameters(view_of(h));
    EXPECT_NEAR(value_at(f, w), expected, 1e-12 * std::fabs(expected)) << "round " << round;
    std::vector<double> g;
    dense_matrix hessian(0, 0);
    ASSERT_TRUE(f.compute_gradient_and_hessian(view_of(w), view_of(g),
                                               {hessian.values.data(), 0, 0}));
    // The predictor must hold exact zeros, not leftovers from the dirtied blocks.
    for (index_t i = 0; i < n; ++i) EXPECT_EQ(f.linear_predictor()[i], 0.0);

    leave_dirty_blocks(n);
    // The Newton subobjective gets the same dirtied memory. Its set_hyperparameters reports
    // success as a bool, which is checked here.
    newton_subobjective newton(make_link(GetParam().link), penalty, x.view(), view_of(y));
    ASSERT_TRUE(newton.set_hyperparameters(view_of(h)));
    double value = not_a_number;
    ASSERT_TRUE(newton.compute_value(view_of(w), value));
    EXPECT_NEAR(value, expected, 1e-12 * std::fabs(expected)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryLink, WithoutFeatures,
    ::testing::Values(featureless_case{loss_link_kind::logistic_log_likelihood, std::log(2.0)},
                      featureless_case{loss_link_kind::l2, 1.0},
                      featureless_case{loss_link_kind::sigmoid, -0.5}),
    link_name);

// For squared error the factory returns the special helper, whose loss Hessian uses the constant
// curvature 2 in place of the 123s it is given and writes only the lower triangle. The sigmoid
// link gets the general helper.
TEST(SubobjectiveComputationHelper, ConstantCurvatureIgnoresTheGivenCurvature) {
  const dense_matrix x = random_matrix(6, 3, 61);
  const auto helper =
      make_subobjective_computation_helper(*make_link(loss_link_kind::l2), x.view());
  ASSERT_NE(dynamic_cast<const subobjective_special_computation_helper*>(helper.get()), nullptr);
  const std::vector<double> ignored(6, 123.0);
  dense_matrix hessian(3, 3, sentinel);
  ASSERT_TRUE(helper->compute_loss_hessian(view_of(ignored), {hessian.values.data(), 3, 3}));
  const dense_matrix expected = weighted_gram(x, std::vector<double>(6, 2.0), {0.0, 0.0, 0.0});
  for (index_t c = 0; c < 3; ++c) {
    for (index_t r = c; r < 3; ++r) EXPECT_NEAR(hessian(r, c), expected(r, c), 1e-12);
    for (index_t r = 0; r < c; ++r) EXPECT_EQ(hessian(r, c), sentinel);
  }
  const auto general = make_subobjective_computation_helper(
      *make_link(loss_link_kind::sigmoid), x.view());
  EXPECT_NE(dynamic_cast<const subobjective_general_computation_helper*>(general.get()), nullptr);
}

// The Newton subobjective against a dense solve of its Hessian built here.
struct newton_case {
  // Used as the test name by the suite's name generator.
  const char* name;
  loss_link_kind link;
  variable_grouping grouping;  // a fixed 0.0 puts the variable in the Schur block
};

class NewtonSubobjectiveStep : public ::testing::TestWithParam<newton_case> {};

// Compares the gradient with X^T l' + r' and the step with minus the inverse of the dense Hessian
// times that gradient, all built here from the link and the penalty directly.
TEST_P(NewtonSubobjectiveStep, StepIsMinusInverseHessianTimesGradient) {
  const index_t n = 5;
  const index_t p = static_cast<index_t>(GetParam().grouping.size());
  const dense_matrix x = random_matrix(n, p, 71);
  const std::vector<double> y = GetParam().link == loss_link_kind::l2 ? random_vector(n, 72)
                                                                       : random_labels(n, 72);
  const auto link = make_link(GetParam().link);
  const auto penalty = make_penalty(penalty_kind::ridge, GetParam().grouping);
  newton_subobjective f(link, penalty, x.view(), view_of(y));
  // Two values are offered, but only the first num_hyperparameters of them are passed to f and
  // copied into hp for the reference.
  const std::vector<double> h = {0.8, 1.3};
  ASSERT_TRUE(f.set_hyperparameters({h.data(), penalty->num_hyperparameters()}));
  const std::vector<double> hp(h.begin(), h.begin() + penalty->num_hyperparameters());

  // With n = 5 samples and p = 8 variables, X^T diag(l'') X has rank at most 5. The reference
  // Hessian can therefore be inverted only because the penalty adds its curvature on the diagonal.
  const std::vector<double> w = random_vector(p, 73, 0.5);
  double value = not_a_number;
  ASSERT_TRUE(f.compute_value(view_of(w), value));
  EXPECT_NEAR(value, inner_objective(*link, *penalty, x, y, hp, w), 1e-12 * std::fabs(value));
  std::vector<double> g(static_cast<std::size_t>(p)), step(static_cast<std::size_t>(p));
  ASSERT_TRUE(f.compute_gradient_and_newton_step(view_of(w), view_of(g), view_of(step)));

  // g = X^T l' + r', H = X^T diag(l'') X + diag(r'').
  const std::vector<double> u = multiply(x, w);
  const std::vector<double> l1 = loss_derivative(*link, 1, y, u);
  std::vector<double> r1(static_cast<std::size_t>(p)), r2(static_cast<std::size_t>(p));
  ASSERT_EQ(penalty->derivative1(view_of(hp), view_of(w), view_of(r1)), regularizer_status::ok);
  ASSERT_EQ(penalty->derivative2(view_of(hp), view_of(w), view_of(r2)), regularizer_status::ok);
  const std::vector<double> expected_g = [&] {
    std::vector<double> out = multiply(transpose(x), l1);
    for (std::size_t j = 0; j < out.size(); ++j) out[j] += r1[j];
    return out;
  }();
  const dense_matrix inverse_h = inverse(weighted_gram(x, loss_derivative(*link, 2, y, u), r2));
  const std::vector<double> expected_step = multiply(inverse_h, expected_g);
  for (index_t j = 0; j < p; ++j) {
    const auto k = static_cast<std::size_t>(j);
    EXPECT_NEAR(g[k], expected_g[k], 1e-12 * (1 + std::fabs(expected_g[k])));
    // The step must equal minus inverse(H) times g. The tolerance is looser than for g because the
    // dense inversion amplifies rounding.
    EXPECT_NEAR(step[k], -expected_step[k], 1e-9 * (1 + std::fabs(expected_step[k])));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonSubobjectiveStep,
    ::testing::Values(
        newton_case{"LogisticTwoGroups", loss_link_kind::logistic_log_likelihood,
                    {index_t{0}, index_t{1}, index_t{0}, index_t{1}, index_t{0}, index_t{0},
                     index_t{1}, index_t{0}}},
        newton_case{"LogisticInterceptFixedAtZero", loss_link_kind::logistic_log_likelihood,
                    {index_t{0}, index_t{0}, index_t{0}, index_t{0}, index_t{0}, index_t{0},
                     index_t{0}, 0.0}},
        newton_case{"SquaredErrorInterceptFixedAtZero", loss_link_kind::l2,
                    {index_t{0}, index_t{0}, index_t{1}, index_t{1}, index_t{0}, 0.0, index_t{1},
                     index_t{0}}}),
    [](const ::testing::TestParamInfo<newton_case>& info) { return std::string(info.param.name); });

TEST(NewtonSubobjective, FailedOperatorUpdateLeavesTheStepUnwritten) {
  const dense_matrix x = random_matrix(3, 5, 81);
  const std::vector<double> y = random_labels(3, 82);
  const auto link = std::make_shared<adjustable_loss_link>(
      loss_link_kind::logistic_log_likelihood, std::numeric_limits<index_t>::max());
  newton_subobjective f(link, make_penalty(penalty_kind::ridge, one_group(5)), x.view(),
                        view_of(y));
  const std::vector<double> h = {1.0};
  ASSERT_TRUE(f.set_hyperparameters(view_of(h)));
  const std::vector<double> w(5, 0.1);
  double value = 0.0;
  // The value call fixes the point while curvature is still defined; only the later Newton call
  // meets the switched-off curvature.
  ASSERT_TRUE(f.compute_value(view_of(w), value));
  std::vector<double> g(5), step(5, sentinel);
  // The next call must fail before it writes any entry of step, which the sentinel check confirms.
  link->curvature_defined = false;
  EXPECT_FALSE(f.compute_gradient_and_newton_step(view_of(w), view_of(g), view_of(step)));
  for (double e : step) EXPECT_EQ(e, sentinel);
  // Turning curvature back on lets the same call at the same point succeed, so the failure left
  // nothing behind that blocks a retry.
  link->curvature_defined = true;
  EXPECT_TRUE(f.compute_gradient_and_newton_step(view_of(w), view_of(g), view_of(step)));
}

TEST(NewtonSubobjective, UndefinedCurvatureAtTheHyperparametersFailsTheUpdate) {
  const dense_matrix x = random_matrix(3, 5, 83);
  const std::vector<double> y = random_labels(3, 84);
  newton_subobjective f(make_link(loss_link_kind::logistic_log_likelihood),
                        make_penalty(penalty_kind::ridge, one_group(5)), x.view(), view_of(y));
  const std::vector<double> overflowing = {1e200};
  // h^2 overflows, as in the ridge test above, so set_hyperparameters must return false. A finite
  // value given afterwards is accepted.
  EXPECT_FALSE(f.set_hyperparameters(view_of(overflowing)));
  const std::vector<double> fine = {1.0};
  EXPECT_TRUE(f.set_hyperparameters(view_of(fine)));
}

}  // namespace
}  // namespace norla::model::linear_linked_detail
