// The leave-one-out computation helpers against dense evaluations of their
// defining formulas, with the derivatives of H written out in full.
#include "model/linear_linked/detail/aloocv_computation_helper.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aloocv_test_support.h"
#include "model/linear_linked/detail/aloocv_general_computation_helper.h"
#include "model/linear_linked/detail/aloocv_special1_computation_helper.h"
#include "model/linear_linked/detail/aloocv_special2_computation_helper.h"
#include "model/linear_linked/detail/regularizer_derivatives.h"
#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_general_operator.h"

namespace norla::model::linear_linked_detail {
namespace {

using namespace aloocv_testing;

// Number of unordered hyperparameter pairs with a ≤ b: m = 3 gives 6 and m = 4 gives 10. Every
// second-derivative matrix has this many columns, indexed by hyperparameter_pair_index.
index_t pairs_of(index_t m) { return m * (m + 1) / 2; }

// Row r of a sparse result as a dense vector (zeros when the member is absent).
std::vector<double> dense_row(const sparse_matrix& s, index_t r, index_t p) {
  std::vector<double> row(static_cast<std::size_t>(p), 0.0);
  // An empty sparse result gives a zero row, so an absent derivative adds nothing.
  if (s.rows * s.cols == 0) return row;
  for (index_t k = s.row_pointers[r]; k < s.row_pointers[r + 1]; ++k)
    row[static_cast<std::size_t>(s.column_indices[k])] += s.values[k];
  return row;
}

// An empty view reads as all zeros; the tests remove derivative3 and derivative4 this way.
double entry(n_array_view<const double, 1> v, index_t j) { return v.size() == 0 ? 0.0 : v[j]; }

// A problem with every regularizer derivative present: a lasso whose band
// covers every weight has third and fourth derivatives and mixed ones.
struct helper_problem {
  // x is n by p; m is the number of hyperparameters, one per lasso group.
  index_t n;
  index_t p;
  index_t m;
  matrix x;
  matrix hessian;  // X^T diag(l'') X + diag(r''), full storage
  // Per-sample third and fourth loss derivatives, which are all zeros when loss_terms is false.
  std::vector<double> loss3;
  std::vector<double> loss4;
  // First and second derivatives of the weights (p rows) and predictions (n rows) with respect to
  // the hyperparameters, filled randomly: m columns for the first and pairs_of(m) for the second.
  matrix w1, u1, w2, u2;
  std::vector<double> third, fourth;
  regularizer_derivatives derivatives;

  // The library's operator over the same H.
  n_array<double, 2, symmetric_structure> factor_storage;
  // Built over x and factorized from factor_storage in the constructor; the helpers read H^-1
  // through it.
  std::unique_ptr<inverse_subobjective_hessian_general_operator> hessian_operator;

  helper_problem(index_t n_, index_t p_, bool loss_terms, index_t m_ = 3)
      : n(n_), p(p_), m(m_), x(random_matrix(n_, p_, 201)) {
    std::vector<double> curvature = random_vector(n, 202);
    // Each curvature is at least 0.5, so X^T diag(l'') X is positive semidefinite.
    for (double& c : curvature) c = 0.5 + std::fabs(c);
    std::vector<index_t> groups;
    // Weight j goes to group j % m: with p = 5 and m = 3 the groups are 0, 1, 2, 0, 1. Every p
    // used here is at least m, so each hyperparameter owns a weight.
    for (index_t j = 0; j < p; ++j) groups.push_back(j % m);
    lasso_regularizer penalty(mapping_of(groups), 5.0);
    std::vector<double> h;
    // For m = 3 the hyperparameters are 0.7, 1.05 and 1.4.
    for (index_t a = 0; a < m; ++a) h.push_back(0.7 + 0.35 * static_cast<double>(a));
    std::vector<double> w = random_vector(p, 203);

    std::vector<double> r2(static_cast<std::size_t>(p));
    EXPECT_EQ(penalty.derivative2(view_of(h), view_of(w), view_of(r2)), regularizer_status::ok);
    hessian = matrix(p, p);
    for (index_t j = 0; j < p; ++j) {
      for (index_t k = 0; k < p; ++k)
        for (index_t i = 0; i < n; ++i) hessian(j, k) += x(i, j) * at(curvature, i) * x(i, k);
      // The diagonal gets r'' plus 1, matching the dense H that every expected value is solved
      // against.
      hessian(j, j) += at(r2, j) + 1.0;
    }

    const std::vector<double> zeros(static_cast<std::size_t>(n), 0.0);
    loss3 = loss_terms ? random_vector(n, 204) : zeros;
    loss4 = loss_terms ? random_vector(n, 205) : zeros;
    w1 = random_matrix(p, m, 206);
    u1 = random_matrix(n, m, 207);
    w2 = random_matrix(p, pairs_of(m), 208);
    u2 = random_matrix(n, pairs_of(m), 209);

    third.resize(static_cast<std::size_t>(p));
    fourth.resize(static_cast<std::size_t>(p));
    EXPECT_EQ(penalty.derivative3(view_of(h), view_of(w), view_of(third)), regularizer_status::ok);
    EXPECT_EQ(penalty.derivative4(view_of(h), view_of(w), view_of(fourth)), regularizer_status::ok);
    derivatives.derivative3 = view_of(third);
    derivatives.derivative4 = view_of(fourth);
    const auto hv = view_of(h);
    const auto wv = view_of(w);
    const regularizer_status ok = regularizer_status::ok;
    EXPECT_EQ(penalty.derivative1_hyper1(hv, wv, derivatives.derivative1_hyper1), ok);
    EXPECT_EQ(penalty.derivative1_hyper2(hv, wv, derivatives.derivative1_hyper2), ok);
    EXPECT_EQ(penalty.derivative2_hyper1(hv, wv, derivatives.derivative2_hyper1), ok);
    EXPECT_EQ(penalty.derivative2_hyper2(hv, wv, derivatives.derivative2_hyper2), ok);
    EXPECT_EQ(penalty.derivative3_hyper1(hv, wv, derivatives.derivative3_hyper1), ok);

    factor_storage = n_array<double, 2, symmetric_structure>(p, p);
    // Only the lower triangle, j ≥ k, is copied into the symmetric storage.
    for (index_t k = 0; k < p; ++k)
      for (index_t j = k; j < p; ++j) factor_storage(j, k) = hessian(j, k);
    hessian_operator = std::make_unique<inverse_subobjective_hessian_general_operator>(x.view());
    EXPECT_TRUE(hessian_operator->factorize(factor_storage));
    n_array<double, 1> leverages(n);
    hessian_operator->leverages(leverages);
  }

  // The views point into this object, so the problem must outlive the returned inputs.
  leverage_derivative_inputs inputs() {
    return {
        .loss_derivative3 = view_of(loss3),
        .loss_derivative4 = view_of(loss4),
        .hessian_operator = hessian_operator.get(),
        .weight_derivative1 = w1.view(),
        .weight_derivative2 = w2.view(),
        .prediction_derivative1 = u1.view(),
        .prediction_derivative2 = u2.view(),
        .regularizer_derivatives = &derivatives,
    };
  }

  // M = X^T diag(q) X + diag(d).
  matrix hessian_derivative(const std::vector<double>& q, const std::vector<double>& d) const {
    matrix out(p, p);
    for (index_t j = 0; j < p; ++j) {
      for (index_t k = 0; k < p; ++k)
        for (index_t i = 0; i < n; ++i) out(j, k) += x(i, j) * at(q, i) * x(i, k);
      out(j, j) += at(d, j);
    }
    return out;
  }

  // dH/dh_a: per sample q_i = l'''_i U1(i, a), and on the diagonal the d2h1 row a plus r'''_j
  // W1(j, a).
  matrix first_derivative(index_t a) const {
    std::vector<double> q(static_cast<std::size_t>(n));
    for (index_t i = 0; i < n; ++i) at(q, i) = at(loss3, i) * u1(i, a);
    std::vector<double> d = dense_row(derivatives.derivative2_hyper1, a, p);
    for (index_t j = 0; j < p; ++j) at(d, j) += entry(derivatives.derivative3, j) * w1(j, a);
    return hessian_derivative(q, d);
  }

  // d²H/dh_a dh_b: q_i = l''''_i U1_a U1_b + l'''_i U2_ab. On the diagonal come the d2h2 row ab,
  // the mixed third rows crossed with W1, r''' W2_ab and r'''' W1_a W1_b.
  matrix second_derivative(index_t a, index_t b) const {
    const index_t ab = hyperparameter_pair_index(a, b, m);
    std::vector<double> q(static_cast<std::size_t>(n));
    for (index_t i = 0; i < n; ++i)
      at(q, i) = at(loss4, i) * u1(i, a) * u1(i, b) +
                                       at(loss3, i) * u2(i, ab);
    std::vector<double> d = dense_row(derivatives.derivative2_hyper2, ab, p);
    const std::vector<double> third_a = dense_row(derivatives.derivative3_hyper1, a, p);
    const std::vector<double> third_b = dense_row(derivatives.derivative3_hyper1, b, p);
    for (index_t j = 0; j < p; ++j) {
      const std::size_t s = static_cast<std::size_t>(j);
      d[s] += third_a[s] * w1(j, b) + third_b[s] * w1(j, a) +
              entry(derivatives.derivative3, j) * w2(j, ab) +
              entry(derivatives.derivative4, j) * w1(j, a) * w1(j, b);
    }
    return hessian_derivative(q, d);
  }

  // W2_ab = -H^-1 [X^T (l''' U_a U_b) + d2h1_a W1_b + d2h1_b W1_a + d1h2_ab + r''' W1_a W1_b].
  matrix expected_weight_second_derivatives() const {
    matrix rhs(p, pairs_of(m));
    for (index_t a = 0; a < m; ++a) {
      for (index_t b = a; b < m; ++b) {
        const index_t ab = hyperparameter_pair_index(a, b, m);
        const std::vector<double> row_a = dense_row(derivatives.derivative2_hyper1, a, p);
        const std::vector<double> row_b = dense_row(derivatives.derivative2_hyper1, b, p);
        const std::vector<double> row_ab = dense_row(derivatives.derivative1_hyper2, ab, p);
        for (index_t j = 0; j < p; ++j) {
          const std::size_t s = static_cast<std::size_t>(j);
          // Collects the bracketed sum for weight j; it is negated at 852 so that solving H W2 =
          // rhs gives W2 directly.
          double v = row_a[s] * w1(j, b) + row_b[s] * w1(j, a) + row_ab[s] +
                     entry(derivatives.derivative3, j) * w1(j, a) * w1(j, b);
          for (index_t i = 0; i < n; ++i)
            v += x(i, j) * at(loss3, i) * u1(i, a) * u1(i, b);
          rhs(j, ab) = -v;
        }
      }
    }
    // All pairs are solved at once, one right-hand column per pair.
    return solve_spd(hessian, rhs);
  }

  // T(i, a) = -z_i^T M_a z_i, T2(i, ab) = 2 z_i^T M_a H^-1 M_b z_i - z_i^T M_ab z_i.
  std::pair<matrix, matrix> expected_leverage_derivatives() const {
    // z = H^-1 X^T is p by n; column i is z_i.
    const matrix z = solve_spd(hessian, transpose(x));
    std::vector<matrix> mz;
    // mz[a] = M_a z, shared by T and T2.
    for (index_t a = 0; a < m; ++a) mz.push_back(multiply(first_derivative(a), z));
    matrix t1(n, m);
    for (index_t a = 0; a < m; ++a)
      for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < p; ++j) t1(i, a) -= z(j, i) * at(mz, a)(j, i);
    matrix t2(n, pairs_of(m));
    for (index_t a = 0; a < m; ++a) {
      // H^-1 M_a z. Since H and M_b are symmetric, (M_b z_i)^T H^-1 M_a z_i equals z_i^T M_a H^-1
      // M_b z_i, the product in the formula.
      const matrix solved = solve_spd(hessian, at(mz, a));
      for (index_t b = a; b < m; ++b) {
        const index_t ab = hyperparameter_pair_index(a, b, m);
        const matrix second = multiply(second_derivative(a, b), z);
        for (index_t i = 0; i < n; ++i)
          for (index_t j = 0; j < p; ++j)
            t2(i, ab) += 2.0 * at(mz, b)(j, i) * solved(j, i) - z(j, i) * second(j, i);
      }
    }
    return {t1, t2};
  }
};

// The tolerance is 1e-11 times the largest |expected| entry, so entries near zero are judged at
// the matrix's scale. An all-zero expected matrix demands exact zeros.
void expect_close(const matrix& actual, const matrix& expected, const std::string& what) {
  double scale = 0.0;
  for (const double e : expected.values) scale = std::max(scale, std::fabs(e));
  ASSERT_EQ(actual.values.size(), expected.values.size());
  for (index_t j = 0; j < expected.cols; ++j)
    for (index_t i = 0; i < expected.rows; ++i)
      EXPECT_NEAR(actual(i, j), expected(i, j), 1e-11 * scale)
          << what << " (" << i << ", " << j << ")";
}

struct helper_case {
  std::string name;
  index_t n;
  index_t p;
  bool loss_terms;
  // Builds a helper over a view of the design matrix.
  std::function<std::unique_ptr<aloocv_computation_helper>(n_array_view<const double, 2>)> make;
};

std::vector<helper_case> helper_cases() {
  auto general = [](n_array_view<const double, 2> x) {
    return std::make_unique<aloocv_general_computation_helper>(x);
  };
  auto special1 = [](n_array_view<const double, 2> x) {
    return std::make_unique<aloocv_special1_computation_helper>(x);
  };
  auto special2 = [](n_array_view<const double, 2> x) {
    return std::make_unique<aloocv_special2_computation_helper>(x);
  };
  // special2 covers both more and fewer samples than features. special1 runs with loss_terms off,
  // so l''' and l'''' are zero. With p = 40 a block holds 32768 / 40 = 819 rows, so 1100 rows need
  // two blocks.
  return {
      {"general", 9, 5, true, general},
      // Rows in blocks of 32768 / p for the triangular products: two blocks.
      {"general over several row blocks", 1100, 40, true, general},
      {"special2 with more samples", 9, 5, true, special2},
      {"special2 with fewer samples", 4, 7, true, special2},
      {"special1", 9, 5, false, special1},
      {"special1 with fewer samples", 4, 7, false, special1},
  };
}

TEST(AloocvComputationHelper, WeightSecondDerivativesMatchTheirDefinition) {
  for (const helper_case& c : helper_cases()) {
    SCOPED_TRACE(c.name);
    helper_problem problem(c.n, c.p, c.loss_terms);
    auto helper = c.make(problem.x.view());
    // NaN fill: any entry the helper fails to write fails the comparison.
    matrix w2(c.p, pairs_of(problem.m), not_a_number);
    ASSERT_TRUE(helper->compute_weight_second_derivatives(
        *problem.hessian_operator, view_of(problem.loss3), problem.derivatives, problem.w1.view(),
        problem.u1.view(), w2.view()));
    expect_close(w2, problem.expected_weight_second_derivatives(), "W2");
  }
}

TEST(AloocvComputationHelper, LeverageDerivativesMatchTheirDefinition) {
  for (const helper_case& c : helper_cases()) {
    SCOPED_TRACE(c.name);
    helper_problem problem(c.n, c.p, c.loss_terms);
    auto helper = c.make(problem.x.view());
    matrix t1(c.n, problem.m, not_a_number);
    // NaN fill, so every entry of T and T2 must be written.
    matrix t2(c.n, pairs_of(problem.m), not_a_number);
    ASSERT_TRUE(helper->compute_leverage_derivatives(problem.inputs(), t1.view(), t2.view()));
    const auto [expected_t1, expected_t2] = problem.expected_leverage_derivatives();
    expect_close(t1, expected_t1, "T");
    expect_close(t2, expected_t2, "T2");
  }
}

// The weighted sums against the full T2 of the same helper and against the
// dense definition, for weights of both signs and of very different sizes.
TEST(AloocvComputationHelper, WeightedLeverageDerivativesSumTheFullOnes) {
  // One hyperparameter, and enough pairs that the Gram matrices take more
  // than one pass over X.
  struct variant {
    index_t m;
    bool regularizer_terms;
  };
  // m = 1 gives a single pair and m = 4 gives 10. false drops the third, fourth and mixed third
  // regularizer derivatives.
  const variant variants[] = {{1, true}, {3, true}, {3, false}, {4, true}};
  for (const helper_case& c : helper_cases()) {
    for (const variant v : variants) {
      SCOPED_TRACE(c.name + ", m = " + std::to_string(v.m) +
                   (v.regularizer_terms ? "" : ", ridge-like regularizer"));
      helper_problem problem(c.n, c.p, c.loss_terms, v.m);
      if (!v.regularizer_terms) {
        problem.derivatives.derivative3 = {};
        problem.derivatives.derivative4 = {};
        problem.derivatives.derivative3_hyper1 = sparse_matrix();
      }
      std::vector<double> q = random_vector(c.n, 210);
      // Weights of both signs, one scaled up a thousandfold and the last one zero.
      at(q, 0) *= 1e3;
      at(q, c.n - 1) = 0.0;
      const index_t num_pairs = pairs_of(problem.m);

      auto helper = c.make(problem.x.view());
      matrix t1(c.n, problem.m, not_a_number);
      std::vector<double> weighted(static_cast<std::size_t>(num_pairs), not_a_number);
      ASSERT_TRUE(helper->compute_weighted_leverage_derivatives(problem.inputs(), view_of(q),
                                                                t1.view(), view_of(weighted)));
      // A second helper, so nothing left over from the weighted call can affect the full one.
      auto reference = c.make(problem.x.view());
      matrix full_t1(c.n, problem.m);
      matrix full_t2(c.n, num_pairs);
      ASSERT_TRUE(
          reference->compute_leverage_derivatives(problem.inputs(), full_t1.view(), full_t2.view()));
      // Exact equality: the weighted path must give the very same T.
      EXPECT_EQ(t1.values, full_t1.values);

      const auto [expected_t1, expected_t2] = problem.expected_leverage_derivatives();
      matrix summed(num_pairs, 1);
      matrix expected(num_pairs, 1);
      for (index_t ab = 0; ab < num_pairs; ++ab) {
        double magnitude = 0.0;
        for (index_t i = 0; i < c.n; ++i) {
          summed(ab, 0) += at(q, i) * full_t2(i, ab);
          expected(ab, 0) += at(q, i) * expected_t2(i, ab);
          // The tolerance scales with the sum of the |q_i T2(i, ab)| terms, so cancellation
          // between signs cannot shrink it to nothing.
          magnitude += std::fabs(at(q, i) * full_t2(i, ab));
        }
        EXPECT_NEAR(at(weighted, ab), summed(ab, 0), 1e-12 * magnitude) << "pair " << ab;
      }
      matrix actual(num_pairs, 1);
      for (index_t ab = 0; ab < num_pairs; ++ab) actual(ab, 0) = at(weighted, ab);
      // Also checked against the dense definition, not only against the helper's own full T2.
      expect_close(actual, expected, "T2^T q");
    }
  }
}

TEST(AloocvComputationHelper, AbsentRegularizerDerivativesContributeNothing) {
  // A ridge-like gather: no third or fourth derivative and no mixed third.
  for (const helper_case& c : helper_cases()) {
    SCOPED_TRACE(c.name);
    helper_problem problem(c.n, c.p, c.loss_terms);
    problem.derivatives.derivative3 = {};
    problem.derivatives.derivative4 = {};
    problem.derivatives.derivative3_hyper1 = sparse_matrix();
    // Removing d1h2 as well leaves only the loss and d2h1 terms on W2's right-hand side.
    problem.derivatives.derivative1_hyper2 = sparse_matrix();
    auto helper = c.make(problem.x.view());
    matrix w2(c.p, pairs_of(problem.m));
    ASSERT_TRUE(helper->compute_weight_second_derivatives(
        *problem.hessian_operator, view_of(problem.loss3), problem.derivatives, problem.w1.view(),
        problem.u1.view(), w2.view()));
    expect_close(w2, problem.expected_weight_second_derivatives(), "W2");
    matrix t1(c.n, problem.m);
    matrix t2(c.n, pairs_of(problem.m));
    ASSERT_TRUE(helper->compute_leverage_derivatives(problem.inputs(), t1.view(), t2.view()));
    const auto [expected_t1, expected_t2] = problem.expected_leverage_derivatives();
    expect_close(t1, expected_t1, "T");
    expect_close(t2, expected_t2, "T2");
  }
}

TEST(AloocvComputationHelper, NoHyperparametersGiveEmptyResults) {
  for (const helper_case& c : helper_cases()) {
    SCOPED_TRACE(c.name);
    helper_problem problem(c.n, c.p, c.loss_terms);
    auto helper = c.make(problem.x.view());
    regularizer_derivatives none;
    leverage_derivative_inputs inputs = problem.inputs();
    // Null data with zero columns means no hyperparameters, and every call must still succeed.
    inputs.weight_derivative1 = {nullptr, c.p, 0};
    inputs.weight_derivative2 = {nullptr, c.p, 0};
    inputs.prediction_derivative1 = {nullptr, c.n, 0};
    inputs.prediction_derivative2 = {nullptr, c.n, 0};
    inputs.regularizer_derivatives = &none;
    EXPECT_TRUE(helper->compute_weight_second_derivatives(*problem.hessian_operator,
                                                          view_of(problem.loss3), none,
                                                          {nullptr, c.p, 0}, {nullptr, c.n, 0},
                                                          {nullptr, c.p, 0}));
    EXPECT_TRUE(helper->compute_leverage_derivatives(inputs, {nullptr, c.n, 0}, {nullptr, c.n, 0}));
  }
}

// l2 gives special1 at either shape. Logistic and sigmoid give special2 when wide (fewer samples
// than features) and general when tall or square.
TEST(MakeAloocvComputationHelper, ChoosesByDegreeAndShape) {
  const matrix tall(6, 3);
  const matrix wide(3, 6);
  const auto l2 = make_link(loss_link_kind::l2);
  const auto logistic = make_link(loss_link_kind::logistic_log_likelihood);
  const auto sigmoid = make_link(loss_link_kind::sigmoid);
  auto is_general = [](const auto& helper) {
    return dynamic_cast<aloocv_general_computation_helper*>(helper.get()) != nullptr;
  };
  auto is_special1 = [](const auto& helper) {
    return dynamic_cast<aloocv_special1_computation_helper*>(helper.get()) != nullptr;
  };
  auto is_special2 = [](const auto& helper) {
    return dynamic_cast<aloocv_special2_computation_helper*>(helper.get()) != nullptr;
  };
  EXPECT_TRUE(is_special1(make_aloocv_computation_helper(*l2, tall.view())));
  EXPECT_TRUE(is_special1(make_aloocv_computation_helper(*l2, wide.view())));
  EXPECT_TRUE(is_general(make_aloocv_computation_helper(*logistic, tall.view())));
  EXPECT_TRUE(is_special2(make_aloocv_computation_helper(*logistic, wide.view())));
  EXPECT_TRUE(is_general(make_aloocv_computation_helper(*sigmoid, matrix(4, 4).view())));
  EXPECT_TRUE(is_special2(make_aloocv_computation_helper(*sigmoid, wide.view())));
}

// An operator of some other kind than the Cholesky one.
class identity_operator final : public inverse_subobjective_hessian_operator {
 public:
  // Does nothing and returns an empty view; only its dynamic type matters to the test.
  void apply(n_array_view<double, 2>) const override {}
  void leverages(n_array_view<double, 1>) override {}
  n_array_view<const double, 2> inverse_hessian_times_transposed_design() override { return {}; }
};

TEST(AloocvComputationHelperDeathTest, CholeskyHelpersRefuseOtherOperators) {
  // The threadsafe style starts the death-test child afresh instead of forking the running
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const helper_case& c : helper_cases()) {
    // A prefix check: cases whose names start with special2 are skipped, and only the other
    // helpers must panic.
    if (c.name.rfind("special2", 0) == 0) continue;
    SCOPED_TRACE(c.name);
    helper_problem problem(c.n, c.p, c.loss_terms);
    identity_operator other;
    leverage_derivative_inputs inputs = problem.inputs();
    inputs.hessian_operator = &other;
    auto helper = c.make(problem.x.view());
    matrix t1(c.n, problem.m);
    matrix t2(c.n, pairs_of(problem.m));
    // Handed a non-Cholesky operator, the helper must panic with this message.
    EXPECT_DEATH(helper->compute_leverage_derivatives(inputs, t1.view(), t2.view()),
                 "panic: unexpected inverse_subobjective_hessian_operator");
  }
}

}  // namespace
}  // namespace norla::model::linear_linked_detail
