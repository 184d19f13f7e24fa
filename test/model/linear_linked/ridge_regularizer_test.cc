/*
 * Checks ridge_regularizer against hand-computed numbers. The value is the sum of (multiplier ×
 * weight)² over the variables, with groups contributing h_j and fixed variables their own value.
 * Each group has one hyperparameter starting at 1.0, and an infinite multiplier makes the first
 * derivative undefined after the output is written. Derivatives of order three and up, and their
 * hyperparameter rows, report identically_zero without writing. The sparse hyperparameter rows
 * omit zero weights and follow the packed pair order.
 */
#include "model/linear_linked/ridge_regularizer.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "regularizer_test_support.h"

namespace norla::model {
namespace {

using namespace testing_support;

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(RidgeRegularizer, ValueIsTheSumOfSquaredScaledWeights) {
  const ridge_regularizer ridge(make_mapping({index_t{0}, index_t{0}}));
  const std::vector<double> h = {2.0};
  double value = 0.0;
  EXPECT_TRUE(ridge.value(view_of(h), view_of(std::vector<double>{1.0, -3.0}), value));
  // (2·1)² + (2·−3)² = 4 + 36 = 40.
  EXPECT_EQ(value, 40.0);

  // An intercept fixed at 0.0 contributes nothing, whatever its weight.
  const ridge_regularizer with_intercept(make_mapping({index_t{0}, index_t{0}, 0.0}));
  EXPECT_TRUE(
      with_intercept.value(view_of(h), view_of(std::vector<double>{1.0, -3.0, 100.0}), value));
  EXPECT_EQ(value, 40.0);

  // A non-zero fixed value is the variable's multiplier.
  const ridge_regularizer with_fixed(make_mapping({index_t{0}, 0.5}));
  EXPECT_TRUE(with_fixed.value(view_of(h), view_of(std::vector<double>{1.0, 4.0}), value));
  // Variable 0 gives (2·1)² = 4. Variable 1 is fixed at 0.5, so it gives (0.5·4)² = 4.
  EXPECT_EQ(value, 4.0 + 4.0);
}

TEST(RidgeRegularizer, CapabilitiesAndStart) {
  const ridge_regularizer ridge(make_mapping({index_t{0}, index_t{1}}));
  EXPECT_EQ(ridge.num_hyperparameters(), 2);
  EXPECT_EQ(ridge.degree(), 2);
  EXPECT_TRUE(ridge.supports_woodbury_solve());
  std::vector<double> start(5, 0.0);
  ridge.initial_hyperparameters(view_of(start));
  // The view is longer than the two hyperparameters, and every entry of it is set to 1.0.
  EXPECT_EQ(start, std::vector<double>(5, 1.0));
}

// The first derivative is 2h²w: group 1 gives 2·1·2 = 4 and 2·1·(−1) = −2, while the infinite
// multiplier gives inf.
TEST(RidgeRegularizer, InfiniteMultiplierIsUndefinedAfterWritingEveryEntry) {
  const ridge_regularizer ridge(make_mapping({index_t{0}, index_t{1}, index_t{1}}));
  const std::vector<double> h = {inf, 1.0};
  const std::vector<double> w = {1.0, 2.0, -1.0};
  std::vector<double> out(3, 7.0);
  EXPECT_EQ(ridge.derivative1(view_of(h), view_of(w), view_of(out)),
            regularizer_status::undefined);
  EXPECT_EQ(out, (std::vector<double>{inf, 4.0, -2.0}));
}

TEST(RidgeRegularizer, NoThirdDerivative) {
  const ridge_regularizer ridge(make_mapping({index_t{0}}));
  const std::vector<double> h = {1.0};
  const std::vector<double> w = {2.0};
  std::vector<double> out = {7.0};
  EXPECT_EQ(ridge.derivative3(view_of(h), view_of(w), view_of(out)),
            regularizer_status::identically_zero);
  EXPECT_EQ(ridge.derivative4(view_of(h), view_of(w), view_of(out)),
            regularizer_status::identically_zero);
  // Neither call wrote to out, so the 7.0 survives.
  EXPECT_EQ(out[0], 7.0);
  sparse_matrix sparse = sentinel_matrix();
  EXPECT_EQ(ridge.derivative3_hyper1(view_of(h), view_of(w), sparse),
            regularizer_status::identically_zero);
  EXPECT_TRUE(is_sentinel(sparse));
}

TEST(RidgeRegularizer, ZeroWeightsStoreNothing) {
  const ridge_regularizer ridge(make_mapping({index_t{0}, index_t{1}, index_t{0}, index_t{1}}));
  const std::vector<double> h = {1.5, 2.0};
  sparse_matrix out;
  ASSERT_EQ(ridge.derivative1_hyper1(view_of(h), view_of(std::vector<double>{0.0, 1.0, 0.0, 3.0}),
                                     out),
            regularizer_status::ok);
  expect_well_formed(out, 2, 4);
  // Row 0 is empty because both of group 0's weights are zero, and stored zeros are not allowed.
  EXPECT_EQ(occupied_rows(out), std::vector<index_t>{1});
  // 4 h_j w_i.
  EXPECT_EQ(to_dense(out)[1], (std::vector<double>{0.0, 8.0, 0.0, 24.0}));

  sparse_matrix untouched = sentinel_matrix();
  // With every weight zero the whole result is zero, so the status says so and out keeps the
  // sentinel.
  EXPECT_EQ(ridge.derivative1_hyper1(view_of(h), view_of(std::vector<double>(4, 0.0)), untouched),
            regularizer_status::identically_zero);
  EXPECT_TRUE(is_sentinel(untouched));
}

// Group 0 holds variables 1 and 4, group 1 holds 0, 2 and 5, and variable 3 is fixed. The three
// packed rows are (0,0), (0,1) and (1,1). The mixed row is empty, and each diagonal row holds
// d²/dh² of 2h²w_i·… = 4 in that group's columns, whatever the weights.
TEST(RidgeRegularizer, SecondDerivativePairsFillTheDiagonalPairs) {
  // Group sizes a = 2 and b = 3.
  const ridge_regularizer ridge(
      make_mapping({index_t{1}, index_t{0}, index_t{1}, 0.0, index_t{0}, index_t{1}}));
  const std::vector<double> h = {0.3, 0.7};
  const std::vector<double> w = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  sparse_matrix out;
  ASSERT_EQ(ridge.derivative2_hyper2(view_of(h), view_of(w), out), regularizer_status::ok);
  expect_well_formed(out, 3, 6);
  EXPECT_EQ(std::vector<index_t>(out.row_pointers.begin(), out.row_pointers.end()),
            (std::vector<index_t>{0, 2, 2, 5}));
  EXPECT_EQ(std::vector<index_t>(out.column_indices.begin(), out.column_indices.end()),
            (std::vector<index_t>{1, 4, 0, 2, 5}));
  for (const double v : out.values) EXPECT_EQ(v, 4.0);
}

TEST(RidgeRegularizer, AllFixedHasNoHyperparameters) {
  const ridge_regularizer ridge(make_mapping({0.5, 0.0}));
  EXPECT_EQ(ridge.num_hyperparameters(), 0);
  const std::vector<double> h;
  const std::vector<double> w = {2.0, 3.0};
  double value = 0.0;
  EXPECT_TRUE(ridge.value(view_of(h), view_of(w), value));
  // (0.5·2)² + (0.0·3)² = 1.
  EXPECT_EQ(value, 1.0);
  for (const sparse_fn f :
       {&regularizer::derivative1_hyper1, &regularizer::derivative1_hyper2,
        &regularizer::derivative2_hyper1, &regularizer::derivative2_hyper2,
        &regularizer::derivative3_hyper1}) {
    // With no hyperparameters, every hyperparameter row is identically zero and the sentinel must
    // survive.
    sparse_matrix out = sentinel_matrix();
    EXPECT_EQ((ridge.*f)(view_of(h), view_of(w), out), regularizer_status::identically_zero);
    EXPECT_TRUE(is_sentinel(out));
  }
}

}  // namespace
}  // namespace norla::model
