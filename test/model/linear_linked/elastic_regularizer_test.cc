/*
 * Checks the elastic-net regularizer's value, weight derivatives and hyperparameter derivatives
 * against hand-worked numbers. Each test builds a regularizer from a group mapping (via
 * make_mapping) and a band threshold. It then calls value, a dense derivativeN method, or a sparse
 * derivative method that fills a sparse_matrix and returns a regularizer_status. The numbers bear
 * out a per-weight penalty of 1/2 λ² w² + μ² s(w), where s equals |w| at and outside the band and
 * is smoothed inside it. The tests also fix which status is reported when a result vanishes
 * everywhere or is undefined.
 */
#include "model/linear_linked/elastic_regularizer.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "regularizer_test_support.h"

namespace norla::model {
namespace {

using namespace testing_support;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(ElasticRegularizer, TwoHyperparametersPerGroupStartingAtOneHalf) {
  // The mapping holds groups 0, 2 and 1 plus one fixed value; three groups at two hyperparameters
  // each give six.
  const elastic_regularizer elastic(make_mapping({index_t{0}, index_t{2}, index_t{1}, 0.0}), 0.01);
  EXPECT_EQ(elastic.num_hyperparameters(), 6);
  std::vector<double> start(6, 0.0);
  elastic.initial_hyperparameters(view_of(start));
  EXPECT_EQ(start, std::vector<double>(6, 0.5));
  EXPECT_EQ(elastic.degree(), std::numeric_limits<index_t>::max());
  EXPECT_FALSE(elastic.supports_woodbury_solve());
}

TEST(ElasticRegularizer, ValueAndGradientOutsideTheBand) {
  const elastic_regularizer elastic(make_mapping({index_t{0}, index_t{0}}), 0.01);
  const std::vector<double> h = {0.5, 0.5};
  const std::vector<double> w = {0.02, -0.03};
  double value = 0.0;
  EXPECT_TRUE(elastic.value(view_of(h), view_of(w), value));
  // Worked: λ² = μ² = 0.25, so the ridge part is 1/2·0.25·(0.0004 + 0.0009) = 0.0001625 and the
  // lasso part is 0.25·(0.02 + 0.03) = 0.0125, for a total of 0.0126625.
  EXPECT_NEAR(value, 0.0126625, 1e-17);
  std::vector<double> out(2);
  EXPECT_EQ(elastic.derivative1(view_of(h), view_of(w), view_of(out)), regularizer_status::ok);
  // The gradient is λ²w + μ² sign(w): 0.25·0.02 + 0.25 = 0.255 and 0.25·(−0.03) − 0.25 = −0.2575.
  EXPECT_DOUBLE_EQ(out[0], 0.255);
  EXPECT_DOUBLE_EQ(out[1], -0.2575);
}

TEST(ElasticRegularizer, SmoothedAbsoluteValueAtTheEdgeAndAtZero) {
  // lambda = 0, mu = 1 leaves s alone.
  const elastic_regularizer elastic(make_mapping({index_t{0}}), 0.01);
  const std::vector<double> h = {0.0, 1.0};
  const auto at = [&](double w, int order) {
    return dense_derivative(elastic, order, h, std::vector<double>{w})[0];
  };
  // At |w| equal to the threshold the smoothed part already equals |w|, with slope 1 and no higher
  // derivatives, so the band edge counts as outside.
  EXPECT_EQ(at(0.01, 0), 0.01);
  EXPECT_EQ(at(0.01, 1), 1.0);
  for (int order = 2; order <= 4; ++order) EXPECT_EQ(at(0.01, order), 0.0);
  // At zero the smoothed value and slope vanish, while the curvature is 600 for a threshold of
  // 0.01.
  EXPECT_EQ(at(0.0, 0), 0.0);
  EXPECT_EQ(at(0.0, 1), 0.0);
  EXPECT_NEAR(at(0.0, 2), 600.0, 1e-8);
}

TEST(ElasticRegularizer, FixedValueServesBothParts) {
  const std::vector<double> h = {0.5, 0.5};
  const std::vector<double> w = {0.02, 3.0};
  // A fixed value of 0.0 adds neither a ridge nor a lasso term, so the value matches the
  // one-weight regularizer; the 7.0 prefill shows that the curvature entry is written as 0.
  const elastic_regularizer zero_intercept(make_mapping({index_t{0}, 0.0}), 0.01);
  const elastic_regularizer without(make_mapping({index_t{0}}), 0.01);
  double with_value = 0.0;
  double without_value = 0.0;
  EXPECT_TRUE(zero_intercept.value(view_of(h), view_of(w), with_value));
  EXPECT_TRUE(without.value(view_of(h), view_of(std::vector<double>{0.02}), without_value));
  EXPECT_EQ(with_value, without_value);
  std::vector<double> out(2, 7.0);
  EXPECT_EQ(zero_intercept.derivative2(view_of(h), view_of(w), view_of(out)),
            regularizer_status::ok);
  EXPECT_EQ(out[1], 0.0);

  // c = 2: 1/2 (c w)^2 + c^2 |w| for w = 3 outside the band.
  const elastic_regularizer fixed_two(make_mapping({index_t{0}, 2.0}), 0.01);
  double value = 0.0;
  EXPECT_TRUE(fixed_two.value(view_of(h), view_of(w), value));
  // 1/2 (2·3)² = 18 plus 2²·3 = 12, so the fixed weight adds 30.
  EXPECT_DOUBLE_EQ(value - without_value, 0.5 * 36.0 + 4.0 * 3.0);
}

TEST(ElasticRegularizer, StatusRulesOfTheDenseDerivatives) {
  const elastic_regularizer elastic(make_mapping({index_t{0}, index_t{0}}), 0.01);
  const std::vector<double> h = {0.5, 0.5};
  // −0.01 sits on the band edge, so both weights are outside: the curvature is only λ² = 0.25, and
  // the third and fourth derivatives vanish.
  const std::vector<double> outside = {0.5, -0.01};
  std::vector<double> out(2, 7.0);
  EXPECT_EQ(elastic.derivative2(view_of(h), view_of(outside), view_of(out)),
            regularizer_status::ok);
  EXPECT_EQ(out, std::vector<double>(2, 0.25));
  for (const dense_fn f : {&regularizer::derivative3, &regularizer::derivative4}) {
    out.assign(2, 7.0);
    // identically_zero still overwrites the 7.0 prefill with zeros.
    EXPECT_EQ((elastic.*f)(view_of(h), view_of(outside), view_of(out)),
              regularizer_status::identically_zero);
    EXPECT_EQ(out, std::vector<double>(2, 0.0));
    // A single weight inside the band (0.003) makes the higher derivatives nonzero and the status
    // ok.
    EXPECT_EQ((elastic.*f)(view_of(h), view_of(std::vector<double>{0.5, 0.003}), view_of(out)),
              regularizer_status::ok);
  }
}

TEST(ElasticRegularizer, ZeroThresholdGradientTakesTheSignBit) {
  // With threshold 0 there is no band, and the ridge term is 0 at w = 0; the lasso slope ±μ² = ±9
  // follows the sign bit of ±0.0.
  const elastic_regularizer elastic(make_mapping({index_t{0}, index_t{0}}), 0.0);
  const std::vector<double> h = {0.5, 3.0};
  std::vector<double> out(2);
  EXPECT_EQ(elastic.derivative1(view_of(h), view_of(std::vector<double>{-0.0, 0.0}), view_of(out)),
            regularizer_status::ok);
  EXPECT_EQ(out, (std::vector<double>{-9.0, 9.0}));
}

TEST(ElasticRegularizer, PairRowsOfTwoGroups) {
  const elastic_regularizer elastic(make_mapping({index_t{0}, index_t{1}, index_t{1}}), 0.01);
  const std::vector<double> h = {0.5, 0.6, 0.7, 0.8};
  const std::vector<double> w = {0.004, -0.3, 0.002};
  sparse_matrix out;
  // One weight in group 0 and two in group 1 give four hyperparameters; the ten rows are one per
  // unordered pair (4·5/2), each spanning the three weights.
  ASSERT_EQ(elastic.derivative2_hyper2(view_of(h), view_of(w), out), regularizer_status::ok);
  expect_well_formed(out, 10, 3);
  EXPECT_EQ(occupied_rows(out), (std::vector<index_t>{0, 4, 7, 9}));
  // The ridge pairs hold 2.0 for every grouped variable, in or out of the band.
  EXPECT_EQ(to_dense(out)[0], (std::vector<double>{2.0, 0.0, 0.0}));
  EXPECT_EQ(to_dense(out)[4], (std::vector<double>{0.0, 2.0, 2.0}));
  // The lasso pair of group 1 has no entry for the weight outside the band.
  EXPECT_EQ(to_dense(out)[9][1], 0.0);
  EXPECT_NE(to_dense(out)[9][2], 0.0);
}

TEST(ElasticRegularizer, ZeroWeightsStoreNoFirstDerivativeRows) {
  const elastic_regularizer elastic(make_mapping({index_t{0}, index_t{0}, 1.0}), 0.01);
  const std::vector<double> h = {0.5, 0.5};
  // The sentinel lets the test show that an identically_zero result leaves out untouched.
  sparse_matrix out = sentinel_matrix();
  // The ridge slope λ²w and the smoothed lasso slope are both 0 at w = 0, so every hyperparameter
  // row is zero.
  EXPECT_EQ(elastic.derivative1_hyper1(view_of(h), view_of(std::vector<double>(3, 0.0)), out),
            regularizer_status::identically_zero);
  EXPECT_TRUE(is_sentinel(out));
}

TEST(ElasticRegularizer, NonFiniteInputsAreReportedNotHidden) {
  const elastic_regularizer elastic(make_mapping({index_t{0}, index_t{0}}), 0.01);
  const std::vector<double> h = {0.5, 0.5};
  const std::vector<double> w = {nan, 0.5};
  double value = 0.0;
  // A NaN weight makes value return false and the dense gradient report undefined rather than a
  // number.
  EXPECT_FALSE(elastic.value(view_of(h), view_of(w), value));
  std::vector<double> out(2);
  EXPECT_EQ(elastic.derivative1(view_of(h), view_of(w), view_of(out)),
            regularizer_status::undefined);
  sparse_matrix sparse;
  // The sparse first derivative still succeeds, and its ridge entry 2λw carries the NaN.
  ASSERT_EQ(elastic.derivative1_hyper1(view_of(h), view_of(w), sparse), regularizer_status::ok);
  expect_well_formed(sparse, 2, 2);
  // The ridge row carries the NaN weight itself.
  EXPECT_TRUE(std::isnan(to_dense(sparse)[0][0]));

  // 0.0 times an infinite hyperparameter is a stored NaN, not a dropped zero.
  const std::vector<double> infinite = {inf, 0.5};
  // Both weights are outside the band, so every third weight derivative is 0; for the infinite λ
  // that 0 meets inf, and only that row is stored.
  ASSERT_EQ(elastic.derivative3_hyper1(view_of(infinite), view_of(std::vector<double>{0.5, 0.7}),
                                       sparse),
            regularizer_status::ok);
  expect_well_formed(sparse, 2, 2);
  EXPECT_EQ(occupied_rows(sparse), std::vector<index_t>{0});
  EXPECT_TRUE(std::isnan(sparse.values[0]));
}

}  // namespace
}  // namespace norla::model
