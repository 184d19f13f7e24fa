/*
 * Checks both inverse-Hessian operators against an explicit inverse computed with the dense test
 * helpers. The general operator factors a caller-supplied lower-triangle Hessian in place into L
 * with L Lᵀ = H. From that factor it serves apply (H⁻¹ times a block, in place), the leverages
 * x_iᵀH⁻¹x_i, H⁻¹Xᵀ and X L⁻ᵀ. The special operator forms H from a loss link's per-sample
 * curvature D and a regularizer's per-weight curvature Λ. Its answers need update_hyperparameters
 * first, and for a weight-dependent loss or penalty also update_weights. The tests also fix which
 * failures report false and leave NaN answers, and how often each curvature is requested.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_general_operator.h"
#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_special_operator.h"
#include "model/linear_linked/subobjective_test_support.h"

namespace norla::model::linear_linked_detail {
namespace {

using namespace subobjective_testing;

// Lower triangle of a full symmetric matrix in the library's symmetric layout.
dense_matrix lower_copy(const dense_matrix& a) {
  // The strict upper triangle is filled with NaN, so any read of it by the operator would spread
  // NaN into the results and fail the comparisons.
  dense_matrix out(a.rows, a.cols, not_a_number);
  for (index_t c = 0; c < a.cols; ++c)
    for (index_t r = c; r < a.rows; ++r) out(r, c) = a(r, c);
  return out;
}

dense_matrix from_view(n_array_view<const double, 2> v) {
  dense_matrix out(v.rows(), v.cols());
  // The numbers are copied out of the operator's storage, so they stay fixed across the operator's
  // later calls.
  out.values.assign(v.data(), v.data() + v.num_elements());
  return out;
}

n_array_view<double, 2, symmetric_structure> symmetric_view(dense_matrix& a) {
  // The same buffer is reinterpreted as symmetric, and factorize writes its factor into it.
  return {a.values.data(), a.rows, a.cols};
}

// The expectations every operator must meet against the explicit inverse of H.
void expect_inverse_of(inverse_subobjective_hessian_operator& op, const dense_matrix& x,
                       const dense_matrix& h, double tolerance) {
  const dense_matrix expected_inverse = inverse(h);
  // The tolerances scale with H⁻¹'s largest entry, so they follow the size of each random case's
  // inverse.
  const double scale = max_abs(expected_inverse);

  dense_matrix block = random_matrix(h.rows, 3, 101);
  const dense_matrix expected_block = multiply(expected_inverse, block);
  // apply overwrites the three random columns in place with H⁻¹ times them.
  op.apply(block.view());
  EXPECT_LT(max_abs_difference(block, expected_block), tolerance * scale * max_abs(block));

  // The NaN prefill turns any entry that leverages fails to write into a test failure.
  std::vector<double> t(static_cast<std::size_t>(x.rows), not_a_number);
  op.leverages(view_of(t));
  const dense_matrix product = multiply(expected_inverse, transpose(x));
  for (index_t i = 0; i < x.rows; ++i) {
    double expected = 0.0;
    // Row i of X dotted with column i of H⁻¹Xᵀ gives x_iᵀH⁻¹x_i.
    for (index_t j = 0; j < x.cols; ++j) expected += x(i, j) * product(j, i);
    EXPECT_NEAR(t[static_cast<std::size_t>(i)], expected, tolerance * (1 + std::fabs(expected)))
        << "sample " << i;
  }

  const auto z = op.inverse_hessian_times_transposed_design();
  // The product is p×n, one column per sample.
  ASSERT_EQ(z.rows(), x.cols);
  ASSERT_EQ(z.cols(), x.rows);
  for (index_t i = 0; i < x.rows; ++i)
    for (index_t j = 0; j < x.cols; ++j)
      EXPECT_NEAR(z(j, i), product(j, i), tolerance * scale * (1 + max_abs(x)));
}

// ---------------------------------------------------------------------------
// General operator

TEST(InverseHessianGeneralOperator, AgreesWithTheExplicitInverse) {
  const dense_matrix x = random_matrix(9, 4, 111);
  std::vector<double> d = random_vector(9, 112);
  // Taking absolute values keeps every sample curvature non-negative, as a loss curvature would
  // be.
  for (double& e : d) e = std::fabs(e);
  const dense_matrix h = weighted_gram(x, d, {0.5, 1.0, 2.0, 0.3});
  dense_matrix hessian = lower_copy(h);
  inverse_subobjective_hessian_general_operator op(x.view());
  ASSERT_TRUE(op.factorize(symmetric_view(hessian)));
  // The factor lives in the caller's buffer rather than a copy, so hessian must outlive every
  // later use of op.
  EXPECT_EQ(op.factor().data(), hessian.values.data());
  EXPECT_EQ(op.factor().rows(), 4);
  expect_inverse_of(op, x, h, 1e-10);
}

TEST(InverseHessianGeneralOperator, IdentityHessianGivesSquaredRowNorms) {
  const dense_matrix x = random_matrix(5, 3, 121);
  dense_matrix hessian(3, 3);
  // Here the upper entries are 0 rather than NaN. With H = I, each leverage is the squared row
  // norm, e.g. x_i = (1, 2, 2) gives 9.
  for (index_t j = 0; j < 3; ++j) hessian(j, j) = 1.0;
  inverse_subobjective_hessian_general_operator op(x.view());
  ASSERT_TRUE(op.factorize(symmetric_view(hessian)));
  std::vector<double> t(5);
  op.leverages(view_of(t));
  for (index_t i = 0; i < 5; ++i)
    EXPECT_NEAR(t[static_cast<std::size_t>(i)],
                x(i, 0) * x(i, 0) + x(i, 1) * x(i, 1) + x(i, 2) * x(i, 2), 1e-14);
}

TEST(InverseHessianGeneralOperator, ProductIsStableAcrossRepeatedRequests) {
  const dense_matrix x = random_matrix(6, 3, 131);
  const dense_matrix h = weighted_gram(x, std::vector<double>(6, 1.0), {1.0, 1.0, 1.0});
  dense_matrix hessian = lower_copy(h);
  inverse_subobjective_hessian_general_operator op(x.view());
  ASSERT_TRUE(op.factorize(symmetric_view(hessian)));
  std::vector<double> t(6);
  op.leverages(view_of(t));
  const dense_matrix first = from_view(op.inverse_hessian_times_transposed_design());
  const dense_matrix second = from_view(op.inverse_hessian_times_transposed_design());
  // A repeated request must return bit-identical numbers, not a recomputation that could differ.
  EXPECT_EQ(second.values, first.values);
  const dense_matrix expected = multiply(inverse(h), transpose(x));
  EXPECT_LT(max_abs_difference(first, expected), 1e-12);
}

// X L^-T is what the leverages leave behind, and is formed anew after a
// factorization without leverages or once H^-1 X^T has replaced it; the
// products asked for afterwards stay right. Checked through (X L^-T) L^T = X
// and W W^T = X H^-1 X^T.
TEST(InverseHessianGeneralOperator, FactorSolvedDesignInEveryState) {
  const dense_matrix x = random_matrix(70, 5, 151);
  std::vector<double> d = random_vector(70, 152);
  for (double& e : d) e = std::fabs(e);
  const dense_matrix h = weighted_gram(x, d, {0.4, 1.0, 0.2, 0.7, 1.5});
  const dense_matrix expected_product = multiply(inverse(h), transpose(x));
  enum class state { after_leverages, after_product, after_factorize, product_first };
  for (const state s : {state::after_leverages, state::after_product, state::after_factorize,
                        state::product_first}) {
    // Each state gets a fresh copy of H and a fresh operator, because factorize overwrites the
    // buffer.
    dense_matrix hessian = lower_copy(h);
    inverse_subobjective_hessian_general_operator op(x.view());
    ASSERT_TRUE(op.factorize(symmetric_view(hessian)));
    std::vector<double> t(70);
    if (s == state::after_leverages || s == state::after_product) op.leverages(view_of(t));
    if (s == state::after_product) op.inverse_hessian_times_transposed_design();
    if (s == state::product_first) {
      const dense_matrix product = from_view(op.inverse_hessian_times_transposed_design());
      EXPECT_LT(max_abs_difference(product, expected_product),
                1e-11 * max_abs(expected_product));
    }
    // W must satisfy W Lᵀ = X whether leverages, the product, or nothing was asked for first.
    const dense_matrix w = from_view(op.factor_solved_design());
    dense_matrix factor = from_view(op.factor());
    // Only the lower triangle of the buffer is L, so the rest is zeroed before L is used as a full
    // matrix.
    for (index_t c = 0; c < 5; ++c)
      for (index_t r = 0; r < c; ++r) factor(r, c) = 0.0;
    EXPECT_LT(max_abs_difference(multiply(w, transpose(factor)), x), 1e-12 * max_abs(x));
    const dense_matrix gram = multiply(w, transpose(w));
    const dense_matrix expected_gram = multiply(x, expected_product);
    EXPECT_LT(max_abs_difference(gram, expected_gram), 1e-11 * max_abs(expected_gram));
    const dense_matrix product = from_view(op.inverse_hessian_times_transposed_design());
    EXPECT_LT(max_abs_difference(product, expected_product), 1e-11 * max_abs(expected_product));
  }
}

// The rows go through the solve in blocks of 256 KiB (512 rows of 64
// columns); every block's leverages are x_i^T H^-1 x_i.
TEST(InverseHessianGeneralOperator, LeveragesOverSeveralRowBlocks) {
  // 512 rows × 64 columns × 8 bytes is 256 KiB, so the 1100 rows fall into blocks of 512, 512 and
  // 76, the last one partial.
  const index_t n = 1100, p = 64;
  const dense_matrix x = random_matrix(n, p, 161);
  std::vector<double> d = random_vector(n, 162);
  // Adding 0.1 keeps every sample curvature at least 0.1.
  for (double& e : d) e = 0.1 + std::fabs(e);
  const dense_matrix h = weighted_gram(x, d, std::vector<double>(p, 0.5));
  dense_matrix hessian = lower_copy(h);
  inverse_subobjective_hessian_general_operator op(x.view());
  ASSERT_TRUE(op.factorize(symmetric_view(hessian)));
  std::vector<double> t(n);
  op.leverages(view_of(t));
  const dense_matrix product = multiply(inverse(h), transpose(x));
  for (index_t i = 0; i < n; ++i) {
    double expected = 0.0;
    for (index_t j = 0; j < p; ++j) expected += x(i, j) * product(j, i);
    EXPECT_NEAR(t[static_cast<std::size_t>(i)], expected, 1e-12 * std::fabs(expected)) << i;
  }
}

TEST(InverseHessianGeneralOperator, IndefiniteHessianFailsAndLeavesNoFactor) {
  const dense_matrix x = random_matrix(4, 2, 141);
  dense_matrix good(2, 2);
  good(0, 0) = good(1, 1) = 1.0;
  inverse_subobjective_hessian_general_operator op(x.view());
  // A good factor is made first, so the test can show that a failed factorize discards it.
  ASSERT_TRUE(op.factorize(symmetric_view(good)));
  dense_matrix bad(2, 2);
  bad(0, 0) = 1.0;
  bad(1, 0) = 2.0;
  bad(1, 1) = 1.0;  // eigenvalues 3 and -1
  // A failed factorize leaves factor() an empty view with null data, not the previous factor.
  EXPECT_FALSE(op.factorize(symmetric_view(bad)));
  EXPECT_EQ(op.factor().rows(), 0);
  EXPECT_EQ(op.factor().data(), nullptr);
  // Without a factor the answers are undefined, never stale numbers.
  dense_matrix block(2, 1, 1.0);
  op.apply(block.view());
  EXPECT_TRUE(std::isnan(block(0, 0)) && std::isnan(block(1, 0)));
  std::vector<double> t(4, 0.0);
  op.leverages(view_of(t));
  for (double e : t) EXPECT_TRUE(std::isnan(e));

  dense_matrix with_nan(2, 2);
  with_nan(0, 0) = 1.0;
  with_nan(1, 1) = not_a_number;
  // A NaN on the diagonal also fails the factorization rather than yielding a NaN factor.
  EXPECT_FALSE(op.factorize(symmetric_view(with_nan)));
}

TEST(InverseHessianGeneralOperator, EmptyBlockIsLeftAlone) {
  const dense_matrix x = random_matrix(4, 2, 151);
  dense_matrix hessian(2, 2);
  hessian(0, 0) = hessian(1, 1) = 2.0;
  inverse_subobjective_hessian_general_operator op(x.view());
  ASSERT_TRUE(op.factorize(symmetric_view(hessian)));
  // A p×0 block with null data must be accepted without touching memory; finishing without a crash
  // is the check.
  op.apply({nullptr, 2, 0});
  SUCCEED();
}

// ---------------------------------------------------------------------------
// Special (Woodbury) operator

struct special_case {
  // The name is what PrintTo prints and what the name generator turns into the test-name suffix.
  const char* name;
  std::vector<double> curvature;  // Lambda; entries <= 0 go through the Schur block
};

// gtest finds PrintTo by argument-dependent lookup and uses it to print the case instead of its
// raw bytes.
void PrintTo(const special_case& c, std::ostream* os) { *os << c.name; }

class InverseHessianSpecialOperator : public ::testing::TestWithParam<special_case> {};

// A squared-error link has the constant curvature D = 2.
TEST_P(InverseHessianSpecialOperator, AgreesWithTheExplicitInverseForConstantLossCurvature) {
  const std::vector<double>& lambda = GetParam().curvature;
  const index_t p = static_cast<index_t>(lambda.size());
  // With n = 4 below p = 7, X·D·X alone cannot be invertible, so zero curvatures test the
  // operator's handling of Λ entries ≤ 0.
  const index_t n = 4;
  const dense_matrix x = random_matrix(n, p, 161);
  const std::vector<double> y = random_vector(n, 162);
  const auto penalty = std::make_shared<scripted_regularizer>(lambda, 2);
  inverse_subobjective_hessian_special_operator op(make_link(loss_link_kind::l2), penalty,
                                                  view_of(y), x.view());
  const std::vector<double> h = {1.0};
  ASSERT_TRUE(op.update_hyperparameters(view_of(h)));
  // The expected H uses D = 2 for each of the n samples.
  expect_inverse_of(op, x, weighted_gram(x, std::vector<double>(n, 2.0), lambda), 1e-9);
}

// A logistic link: D = l''(y, X w) is refreshed with the weights.
TEST_P(InverseHessianSpecialOperator, AgreesWithTheExplicitInverseAfterAWeightUpdate) {
  const std::vector<double>& lambda = GetParam().curvature;
  const index_t p = static_cast<index_t>(lambda.size());
  const index_t n = 5;
  const dense_matrix x = random_matrix(n, p, 171);
  const std::vector<double> y = random_labels(n, 172);
  const auto link = make_link(loss_link_kind::logistic_log_likelihood);
  const auto penalty = std::make_shared<scripted_regularizer>(lambda, 2);
  inverse_subobjective_hessian_special_operator op(link, penalty, view_of(y), x.view());
  const std::vector<double> h = {1.0};
  ASSERT_TRUE(op.update_hyperparameters(view_of(h)));
  const std::vector<double> w = random_vector(p, 173, 0.7);
  // u = Xw goes in alongside w, so the link's curvature is taken at these predictions.
  const std::vector<double> u = multiply(x, w);
  ASSERT_TRUE(op.update_weights(view_of(h), view_of(w), view_of(u)));
  const std::vector<double> d = loss_derivative(*link, 2, y, u);
  for (index_t k = 0; k < n; ++k)
    EXPECT_EQ(op.loss_curvature()[k], d[static_cast<std::size_t>(k)]);
  expect_inverse_of(op, x, weighted_gram(x, d, lambda), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Curvatures, InverseHessianSpecialOperator,
    ::testing::Values(
        special_case{"AllPositive", {0.5, 1.0, 2.0, 0.3, 1.5, 0.8, 2.5}},
        special_case{"OneZero", {0.5, 1.0, 2.0, 0.3, 1.5, 0.8, 0.0}},
        special_case{"ZerosInterleaved", {0.0, 1.0, 0.0, 0.3, 1.5, 0.8, 2.5}},
        // A negative curvature keeps its value in the Schur block (here H is
        // still positive definite).
        special_case{"OneNegative", {0.5, 1.0, 2.0, 0.3, 1.5, 0.8, -0.05}}),
    [](const ::testing::TestParamInfo<special_case>& info) {
      // The case name becomes the parameter suffix of each generated test, e.g. …/OneZero.
      return std::string(info.param.name);
    });

TEST(InverseHessianSpecialOperatorProtocol, SaturatedSampleDropsOut) {
  // A margin of 800 makes the logistic curvature of sample 0 exactly zero;
  // a factorization through 1/D would meet an infinite pivot.
  const index_t n = 4, p = 6;
  dense_matrix x = random_matrix(n, p, 181);
  const std::vector<double> y = random_labels(n, 182);
  const auto link = make_link(loss_link_kind::logistic_log_likelihood);
  const std::vector<double> lambda = {1.0, 0.5, 2.0, 1.5, 0.7, 0.0};
  inverse_subobjective_hessian_special_operator op(
      link, std::make_shared<scripted_regularizer>(lambda, 2), view_of(y), x.view());
  const std::vector<double> h = {1.0};
  ASSERT_TRUE(op.update_hyperparameters(view_of(h)));
  // u0 = 800·y0 is the margin that saturates sample 0; the other predictions are moderate.
  std::vector<double> u = {800.0 * y[0], 0.3, -0.4, 1.2};
  const std::vector<double> w(static_cast<std::size_t>(p), 0.0);  // not read by this link
  ASSERT_TRUE(op.update_weights(view_of(h), view_of(w), view_of(u)));
  const std::vector<double> d = loss_derivative(*link, 2, y, u);
  // ASSERT, because the rest of the test only means something if the curvature is exactly zero.
  ASSERT_EQ(d[0], 0.0);
  expect_inverse_of(op, x, weighted_gram(x, d, lambda), 1e-9);
}

TEST(InverseHessianSpecialOperatorProtocol, UndefinedOrUninvertibleCurvatureFailsTheUpdate) {
  const index_t n = 3, p = 5;
  const dense_matrix x = random_matrix(n, p, 191);
  const std::vector<double> y = random_vector(n, 192);
  const std::vector<double> h = {1.0};
  const auto l2 = make_link(loss_link_kind::l2);
  {
    // A NaN curvature is not a zero curvature: there is nothing to invert.
    const std::vector<double> lambda = {1, 1, not_a_number, 1, 1};
    inverse_subobjective_hessian_special_operator op(
        l2, std::make_shared<scripted_regularizer>(lambda, 2), view_of(y), x.view());
    // A NaN in Λ makes the update report false, and apply then writes NaN rather than stale
    // numbers.
    EXPECT_FALSE(op.update_hyperparameters(view_of(h)));
    dense_matrix block(p, 1, 1.0);
    // Unit block fed to apply to check that a failed update leaves NaN answers behind.
    op.apply(block.view());
    for (double e : block.values) EXPECT_TRUE(std::isnan(e));
  }
  {
    const auto penalty = std::make_shared<scripted_regularizer>(std::vector<double>(5, 1.0), 2);
    penalty->curvature_status = regularizer_status::undefined;
    inverse_subobjective_hessian_special_operator op(l2, penalty, view_of(y), x.view());
    // An undefined status from the penalty fails the update even though its curvature values are
    // all finite.
    EXPECT_FALSE(op.update_hyperparameters(view_of(h)));
  }
  {
    // Every curvature zero with n < p: H = X^T D X is singular.
    inverse_subobjective_hessian_special_operator op(
        l2, std::make_shared<scripted_regularizer>(std::vector<double>(5, 0.0), 2), view_of(y),
        x.view());
    // With n = 3 and p = 5, X·D·X has rank at most 3, so no factorization of the 5×5 H exists.
    EXPECT_FALSE(op.update_hyperparameters(view_of(h)));
  }
  {
    // A curvature that vanishes identically is treated as zeros.
    const auto penalty = std::make_shared<scripted_regularizer>(std::vector<double>(5, 1.0), 2);
    penalty->curvature_status = regularizer_status::identically_zero;
    inverse_subobjective_hessian_special_operator op(l2, penalty, view_of(y), x.view());
    EXPECT_FALSE(op.update_hyperparameters(view_of(h)));
    // The update fails for the same reason as the all-zero case, and the stored curvature reads as
    // zero.
    EXPECT_EQ(op.regularizer_curvature()[0], 0.0);
  }
}

TEST(InverseHessianSpecialOperatorProtocol, WeightIndependentPartsAreNotRecomputed) {
  const index_t n = 3, p = 5;
  const dense_matrix x = random_matrix(n, p, 201);
  const std::vector<double> y = random_vector(n, 202);
  const auto link = std::make_shared<adjustable_loss_link>(loss_link_kind::l2, 2);
  const auto penalty = std::make_shared<scripted_regularizer>(std::vector<double>(5, 1.0), 2);
  inverse_subobjective_hessian_special_operator op(link, penalty, view_of(y), x.view());
  // The link's constant D is requested once, at construction.
  EXPECT_EQ(link->curvature_requests, 1);  // the constant D, once
  const std::vector<double> h = {1.0};
  ASSERT_TRUE(op.update_hyperparameters(view_of(h)));
  // This degree-2 penalty's curvature is requested once, by the hyperparameter update.
  EXPECT_EQ(penalty->curvature_requests, 1);
  const std::vector<double> w(5, 0.3);
  const std::vector<double> u = multiply(x, w);
  EXPECT_TRUE(op.update_weights(view_of(h), view_of(w), view_of(u)));
  EXPECT_EQ(link->curvature_requests, 1);
  // update_weights requests neither curvature again.
  EXPECT_EQ(penalty->curvature_requests, 1);
}

TEST(InverseHessianSpecialOperatorProtocol, WeightDependentPenaltyIsRefreshedWithTheWeights) {
  const index_t n = 3, p = 5;
  const dense_matrix x = random_matrix(n, p, 211);
  const std::vector<double> y = random_vector(n, 212);
  const auto penalty = std::make_shared<scripted_regularizer>(
      std::vector<double>{0.5, 1.0, 0.0, 2.0, 0.7}, 4, /*quartic=*/0.8);
  inverse_subobjective_hessian_special_operator op(make_link(loss_link_kind::l2), penalty,
                                                  view_of(y), x.view());
  const std::vector<double> h = {1.0};
  EXPECT_TRUE(op.update_hyperparameters(view_of(h)));
  // No curvature is requested before weights exist, yet the update still reports true.
  EXPECT_EQ(penalty->curvature_requests, 0);
  const std::vector<double> w = {0.3, -0.5, 0.9, 0.1, -1.2};
  const std::vector<double> u = multiply(x, w);
  ASSERT_TRUE(op.update_weights(view_of(h), view_of(w), view_of(u)));
  EXPECT_EQ(penalty->curvature_requests, 1);
  // The expected H uses the penalty curvature at the same w passed to update_weights.
  expect_inverse_of(op, x, weighted_gram(x, std::vector<double>(n, 2.0), penalty->curvature(w)),
                    1e-9);
}

TEST(InverseHessianSpecialOperatorProtocol, WeightDependentLossFactorizesOnlyWithWeights) {
  const index_t n = 4, p = 6;
  const dense_matrix x = random_matrix(n, p, 221);
  const std::vector<double> y = random_labels(n, 222);
  const auto link = make_link(loss_link_kind::logistic_log_likelihood);
  const std::vector<double> lambda = {1.0, 0.5, 2.0, 1.5, 0.7, 0.0};
  inverse_subobjective_hessian_special_operator op(
      link, std::make_shared<scripted_regularizer>(lambda, 2), view_of(y), x.view());
  const std::vector<double> h = {1.0};
  ASSERT_TRUE(op.update_hyperparameters(view_of(h)));
  // Not usable before the first weights.
  dense_matrix block(p, 1, 1.0);
  op.apply(block.view());
  // Before the first update_weights the operator has no factor, so apply writes NaN.
  EXPECT_TRUE(std::isnan(block(0, 0)));

  const std::vector<double> w1 = random_vector(p, 223, 0.5);
  const std::vector<double> u1 = multiply(x, w1);
  ASSERT_TRUE(op.update_weights(view_of(h), view_of(w1), view_of(u1)));
  std::vector<double> t(static_cast<std::size_t>(n));
  op.leverages(view_of(t));
  // Leverages and the product at w1 are computed first, so the test can show they are not reused
  // after w2.
  const dense_matrix first = from_view(op.inverse_hessian_times_transposed_design());

  // New weights invalidate the stored product.
  const std::vector<double> w2 = random_vector(p, 224, 0.5);
  const std::vector<double> u2 = multiply(x, w2);
  ASSERT_TRUE(op.update_weights(view_of(h), view_of(w2), view_of(u2)));
  const dense_matrix second = from_view(op.inverse_hessian_times_transposed_design());
  const dense_matrix expected =
      multiply(inverse(weighted_gram(x, loss_derivative(*link, 2, y, u2), lambda)), transpose(x));
  EXPECT_LT(max_abs_difference(second, expected), 1e-9 * max_abs(expected));
  // The product at w2 must differ from the one kept from w1.
  EXPECT_NE(second.values, first.values);
}

TEST(InverseHessianSpecialOperatorProtocol, NoSamples) {
  // With zero samples H is just diag(Λ) = diag(2, 4, 0.5), so apply on a block of ones gives 1/2,
  // 1/4 and 2.
  const dense_matrix x(0, 3);
  const std::vector<double> y;
  inverse_subobjective_hessian_special_operator op(
      make_link(loss_link_kind::l2),
      std::make_shared<scripted_regularizer>(std::vector<double>{2.0, 4.0, 0.5}, 2), view_of(y),
      x.view());
  const std::vector<double> h = {1.0};
  ASSERT_TRUE(op.update_hyperparameters(view_of(h)));
  dense_matrix block(3, 1, 1.0);
  op.apply(block.view());
  EXPECT_DOUBLE_EQ(block(0, 0), 0.5);
  EXPECT_DOUBLE_EQ(block(1, 0), 0.25);
  EXPECT_DOUBLE_EQ(block(2, 0), 2.0);
}

TEST(InverseHessianSpecialOperatorDeathTest, UndefinedConstantCurvaturePanics) {
  // The threadsafe style re-runs the test binary for the death statement instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const dense_matrix x = random_matrix(2, 3, 231);
  const std::vector<double> y = random_vector(2, 232);
  const auto link = std::make_shared<adjustable_loss_link>(loss_link_kind::l2, 2);
  // With the constant curvature reported as undefined, the constructor must abort with the message
  // below rather than build an operator.
  link->curvature_defined = false;
  const auto penalty = std::make_shared<scripted_regularizer>(std::vector<double>(3, 1.0), 2);
  EXPECT_DEATH(inverse_subobjective_hessian_special_operator(link, penalty, view_of(y), x.view()),
               "l_derivative2 must be defined");
}

}  // namespace
}  // namespace norla::model::linear_linked_detail
