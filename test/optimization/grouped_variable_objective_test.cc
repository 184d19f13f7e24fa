/*
 * Tests grouped_variable_objective. It expands a point of one value per group into one value per
 * variable, evaluates a wrapped second-order objective there, and gathers the gradient as G^T g
 * and the lower Hessian triangle as G^T H G, with G the 0/1 assignment matrix. A fake with fixed
 * derivatives checks these gathers against explicit matrix products over several groupings. A
 * smooth log-sum-exp objective checks them against finite differences. Further tests cover
 * compensated sums, undefined results, forwarding of trial points and rebase, and rejection of
 * mismatched sizes, negative groups and a null objective.
 */
#include "optimization/grouped_variable_objective.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <memory_resource>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace norla {
namespace {

using sym_view = n_array_view<double, 2, symmetric_structure>;

// Returns a fixed gradient and Hessian whatever the point, and records the
// point and the hooks it sees. Its Hessian output gets the lower triangle
// only, with NaN written above the diagonal: a gather that reads the upper
// triangle shows up as NaN.
class fixed_derivatives final : public second_order_objective {
 public:
  fixed_derivatives(std::vector<double> gradient, std::vector<double> hessian)
      : gradient_(std::move(gradient)), hessian_(std::move(hessian)) {}

  // Each compute call stores the point it received and returns defined, so a test can inspect the
  // expanded point or make results undefined.
  bool compute_value(n_array_view<const double, 1> x, double& value) override {
    record(x);
    value = 42.0;
    return defined;
  }
  bool compute_gradient(n_array_view<const double, 1> x, n_array_view<double, 1> g) override {
    record(x);
    for (index_t i = 0; i < g.size(); ++i) g[i] = gradient_[static_cast<std::size_t>(i)];
    return defined;
  }
  bool compute_hessian(n_array_view<const double, 1> x, sym_view h) override {
    record(x);
    const index_t n = h.rows();
    for (index_t j = 0; j < n; ++j) {
      for (index_t i = 0; i < n; ++i) {
        // Lower entries come from the full stored matrix. Upper ones become NaN, so any gather
        // reading them would spoil its sums.
        h.data()[i + j * n] = i >= j ? hessian_[static_cast<std::size_t>(i + j * n)] : std::nan("");
      }
    }
    return defined;
  }
  // Stores the group array and the k-entry grouped point exactly as on_trial_point forwards them.
  void on_grouped_trial_point(n_array_view<const index_t, 1> groups,
                              n_array_view<const double, 1> x) override {
    seen_groups.assign(groups.begin(), groups.end());
    seen_grouped_point.assign(x.begin(), x.end());
  }
  // Counts calls, so a test can show that rebase is not passed on.
  void rebase(n_array_view<const double, 1>) override { ++rebases; }

  bool defined = true;
  std::vector<double> last_point;
  std::vector<index_t> seen_groups;
  std::vector<double> seen_grouped_point;
  int rebases = 0;

 private:
  void record(n_array_view<const double, 1> x) { last_point.assign(x.begin(), x.end()); }

  std::vector<double> gradient_;
  std::vector<double> hessian_;  // full symmetric n x n, column-major
};

struct grouping_case {
  const char* name;
  std::vector<index_t> groups;
  index_t k;
};

// Lets gtest show a failing case by its name.
void PrintTo(const grouping_case& c, std::ostream* os) { *os << c.name; }

// Explicit 0/1 matrix G (n x k): G(i, groups[i]) = 1.
std::vector<double> group_matrix(const grouping_case& c) {
  const index_t n = static_cast<index_t>(c.groups.size());
  std::vector<double> g(static_cast<std::size_t>(n * c.k), 0.0);
  // Column-major n x k. For groups {1, 0} with n = 2, entries 2 (row 0, column 1) and 1 (row 1,
  // column 0) are set to 1.
  for (index_t i = 0; i < n; ++i) g[static_cast<std::size_t>(i + c.groups[i] * n)] = 1.0;
  return g;
}

class GroupedVariableObjective : public ::testing::TestWithParam<grouping_case> {
 protected:
  void SetUp() override {
    const grouping_case& c = GetParam();
    n = static_cast<index_t>(c.groups.size());
    k = c.k;
    // The fixed seed makes the data reproducible. Both triangles of the Hessian are filled, so the
    // reference products see the full symmetric matrix.
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    gradient.resize(static_cast<std::size_t>(n));
    for (double& v : gradient) v = uniform(random);
    hessian.assign(static_cast<std::size_t>(n * n), 0.0);
    for (index_t j = 0; j < n; ++j)
      for (index_t i = j; i < n; ++i)
        hessian[static_cast<std::size_t>(i + j * n)] = hessian[static_cast<std::size_t>(j + i * n)] =
            uniform(random);
    wrapped = std::make_shared<fixed_derivatives>(gradient, hessian);
    n_array<index_t, 1> groups(n);
    for (index_t i = 0; i < n; ++i) groups[i] = c.groups[static_cast<std::size_t>(i)];
    grouped = std::make_unique<grouped_variable_objective>(std::move(groups), wrapped);
    point.resize(static_cast<std::size_t>(k));
    // Group r gets 10 + r, distinct per group, so the expanded point reveals which group each
    // variable read.
    for (index_t r = 0; r < k; ++r) point[static_cast<std::size_t>(r)] = 10.0 + static_cast<double>(r);
  }

  n_array_view<const double, 1> x() const { return {point.data(), k}; }

  // G^T g and G^T H G by plain matrix products with the explicit G.
  std::vector<double> expected_gradient() const {
    // Entry r sums the gradient entries of the variables in group r. A group with no variables
    // gets 0.
    const std::vector<double> g = group_matrix(GetParam());
    std::vector<double> result(static_cast<std::size_t>(k), 0.0);
    for (index_t r = 0; r < k; ++r)
      for (index_t i = 0; i < n; ++i)
        result[static_cast<std::size_t>(r)] +=
            g[static_cast<std::size_t>(i + r * n)] * gradient[static_cast<std::size_t>(i)];
    return result;
  }
  std::vector<double> expected_hessian() const {
    const std::vector<double> g = group_matrix(GetParam());
    // Forms H G first, then G^T (H G). Entry (r, c) ends up as the sum of H(i, j) over i in group
    // r and j in group c.
    std::vector<double> hg(static_cast<std::size_t>(n * k), 0.0);  // H G, n x k
    for (index_t c = 0; c < k; ++c)
      for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < n; ++j)
          hg[static_cast<std::size_t>(i + c * n)] += hessian[static_cast<std::size_t>(i + j * n)] *
                                                     g[static_cast<std::size_t>(j + c * n)];
    std::vector<double> result(static_cast<std::size_t>(k * k), 0.0);
    for (index_t c = 0; c < k; ++c)
      for (index_t r = 0; r < k; ++r)
        for (index_t i = 0; i < n; ++i)
          result[static_cast<std::size_t>(r + c * k)] +=
              g[static_cast<std::size_t>(i + r * n)] * hg[static_cast<std::size_t>(i + c * n)];
    return result;
  }

  void expect_gradient(const std::vector<double>& actual) const {
    const std::vector<double> expected = expected_gradient();
    for (index_t r = 0; r < k; ++r)
      EXPECT_NEAR(actual[static_cast<std::size_t>(r)], expected[static_cast<std::size_t>(r)], 1e-13)
          << "group " << r;
  }
  // Lower triangle equal to G^T H G; the upper triangle keeps its sentinel.
  void expect_hessian(const std::vector<double>& actual) const {
    // Outputs start at -99, so an upper entry that is not -99 means the gather wrote above the
    // diagonal.
    const std::vector<double> expected = expected_hessian();
    for (index_t c = 0; c < k; ++c) {
      for (index_t r = 0; r < k; ++r) {
        const auto at = static_cast<std::size_t>(r + c * k);
        if (r >= c) {
          EXPECT_NEAR(actual[at], expected[at], 1e-13) << "(" << r << ", " << c << ")";
        } else {
          EXPECT_EQ(actual[at], -99.0) << "(" << r << ", " << c << ") above the diagonal";
        }
      }
    }
  }
  void expect_expanded_point() const {
    // The wrapped objective must have seen n values, entry i being point[groups[i]].
    ASSERT_EQ(wrapped->last_point.size(), static_cast<std::size_t>(n));
    for (index_t i = 0; i < n; ++i)
      EXPECT_EQ(wrapped->last_point[static_cast<std::size_t>(i)],
                point[static_cast<std::size_t>(GetParam().groups[static_cast<std::size_t>(i)])]);
  }

  index_t n = 0;
  index_t k = 0;
  std::vector<double> gradient, hessian, point;
  std::shared_ptr<fixed_derivatives> wrapped;
  std::unique_ptr<grouped_variable_objective> grouped;
};

TEST_P(GroupedVariableObjective, GradientIsGTransposeG) {
  // Prefilled with -99 so that an entry left unwritten shows up.
  std::vector<double> g(static_cast<std::size_t>(k), -99.0);
  ASSERT_TRUE(grouped->compute_gradient(x(), {g.data(), k}));
  expect_expanded_point();
  expect_gradient(g);

  double value = 0.0;
  std::vector<double> g2(static_cast<std::size_t>(k), -99.0);
  // The combined call must pass the wrapped value through unchanged and gather the same gradient.
  ASSERT_TRUE(grouped->compute_value_and_gradient(x(), value, {g2.data(), k}));
  EXPECT_EQ(value, 42.0);
  expect_gradient(g2);
}

TEST_P(GroupedVariableObjective, HessianIsLowerTriangleOfGTransposeHG) {
  std::vector<double> h(static_cast<std::size_t>(k * k), -99.0);
  ASSERT_TRUE(grouped->compute_hessian(x(), {h.data(), k, k}));
  expect_expanded_point();
  expect_hessian(h);
}

TEST_P(GroupedVariableObjective, CombinedOperationsGatherBoth) {
  std::vector<double> g(static_cast<std::size_t>(k), -99.0);
  std::vector<double> h(static_cast<std::size_t>(k * k), -99.0);
  ASSERT_TRUE(grouped->compute_gradient_and_hessian(x(), {g.data(), k}, {h.data(), k, k}));
  expect_gradient(g);
  expect_hessian(h);

  double value = 0.0;
  std::fill(g.begin(), g.end(), -99.0);
  std::fill(h.begin(), h.end(), -99.0);
  ASSERT_TRUE(grouped->compute_value_gradient_and_hessian(x(), value, {g.data(), k},
                                                          {h.data(), k, k}));
  EXPECT_EQ(value, 42.0);
  expect_gradient(g);
  expect_hessian(h);
  expect_expanded_point();
}

TEST_P(GroupedVariableObjective, ValueIsTheWrappedValueAtTheExpandedPoint) {
  double value = 0.0;
  ASSERT_TRUE(grouped->compute_value(x(), value));
  EXPECT_EQ(value, 42.0);
  expect_expanded_point();
}

// With defined false, each call returns false and the -99 outputs stay as they were.
TEST_P(GroupedVariableObjective, UndefinedResultsPassThroughWithoutWriting) {
  wrapped->defined = false;
  double value = 5.0;
  std::vector<double> g(static_cast<std::size_t>(k), -99.0);
  std::vector<double> h(static_cast<std::size_t>(k * k), -99.0);
  EXPECT_FALSE(grouped->compute_value(x(), value));
  EXPECT_FALSE(grouped->compute_gradient(x(), {g.data(), k}));
  EXPECT_FALSE(grouped->compute_value_and_gradient(x(), value, {g.data(), k}));
  EXPECT_FALSE(grouped->compute_hessian(x(), {h.data(), k, k}));
  EXPECT_FALSE(grouped->compute_gradient_and_hessian(x(), {g.data(), k}, {h.data(), k, k}));
  EXPECT_FALSE(
      grouped->compute_value_gradient_and_hessian(x(), value, {g.data(), k}, {h.data(), k, k}));
  for (double v : g) EXPECT_EQ(v, -99.0);
  for (double v : h) EXPECT_EQ(v, -99.0);
}

// on_trial_point hands the wrapped objective the groups and the grouped point itself, and rebase
// reaches it not at all.
TEST_P(GroupedVariableObjective, TrialPointsArriveGroupedAndRebaseStops) {
  grouped->on_trial_point(x());
  EXPECT_EQ(wrapped->seen_groups, GetParam().groups);
  EXPECT_EQ(wrapped->seen_grouped_point, point);
  grouped->rebase(x());
  EXPECT_EQ(wrapped->rebases, 0);
}

// In decreasing, variable 0 is in group 1, so the grouped (1, 0) entry needs the wrapped pair (1,
// 0), which is valid only below the diagonal. empty_middle_group and unused_trailing_groups leave
// groups without variables, whose gradient and Hessian rows must be 0.
INSTANTIATE_TEST_SUITE_P(
    Groupings, GroupedVariableObjective,
    ::testing::Values(grouping_case{"identity", {0, 1, 2, 3}, 4},
                      grouping_case{"one_group", {0, 0, 0, 0, 0}, 1},
                      grouping_case{"decreasing", {1, 0}, 2},
                      grouping_case{"interleaved", {2, 0, 1, 0, 2, 1, 1}, 3},
                      grouping_case{"reversed_blocks", {1, 1, 1, 0, 0}, 2},
                      grouping_case{"empty_middle_group", {0, 2, 0, 2}, 3},
                      grouping_case{"unused_trailing_groups", {1, 0, 1}, 4}),
    [](const ::testing::TestParamInfo<grouping_case>& info) { return info.param.name; });

// A smooth function with a dense Hessian, f(v) = log sum_i exp(a_i v_i) +
// sum_i v_i^4 / 4: its grouped derivatives must agree with finite
// differences of the grouped value, independently of any matrix algebra.
class log_sum_exp final : public second_order_objective {
 public:
  explicit log_sum_exp(std::vector<double> a) : a_(std::move(a)) {}

  bool compute_value(n_array_view<const double, 1> v, double& value) override {
    double s = 0.0, quartic = 0.0;
    for (index_t i = 0; i < v.size(); ++i) {
      s += std::exp(a(i) * v[i]);
      quartic += std::pow(v[i], 4) / 4.0;
    }
    value = std::log(s) + quartic;
    return true;
  }
  bool compute_gradient(n_array_view<const double, 1> v, n_array_view<double, 1> g) override {
    const std::vector<double> p = softmax(v);
    // The gradient is a_i p_i + v_i^3, with p the softmax of a_i v_i.
    for (index_t i = 0; i < v.size(); ++i) g[i] = a(i) * p[static_cast<std::size_t>(i)] + std::pow(v[i], 3);
    return true;
  }
  bool compute_hessian(n_array_view<const double, 1> v, sym_view h) override {
    const std::vector<double> p = softmax(v);
    for (index_t j = 0; j < v.size(); ++j) {
      for (index_t i = j; i < v.size(); ++i) {
        const double pi = p[static_cast<std::size_t>(i)], pj = p[static_cast<std::size_t>(j)];
        // Writes a_i a_j (δ_ij p_i − p_i p_j) + 3 v_i^2 δ_ij for i ≥ j only, the lower part that
        // the symmetric view stores.
        h(i, j) = a(i) * a(j) * ((i == j ? pi : 0.0) - pi * pj) + (i == j ? 3.0 * v[i] * v[i] : 0.0);
      }
    }
    return true;
  }

 private:
  double a(index_t i) const { return a_[static_cast<std::size_t>(i)]; }
  std::vector<double> softmax(n_array_view<const double, 1> v) const {
    std::vector<double> p(static_cast<std::size_t>(v.size()));
    double s = 0.0;
    // Stores each exponential while adding it to the sum, then divides all of them by the total.
    for (index_t i = 0; i < v.size(); ++i) s += p[static_cast<std::size_t>(i)] = std::exp(a(i) * v[i]);
    for (double& x : p) x /= s;
    return p;
  }
  std::vector<double> a_;
};

TEST(GroupedVariableObjectiveChainRule, DerivativesMatchFiniteDifferencesOfTheGroupedValue) {
  // Uses the same interleaved grouping as the parameterised case. h is the grouped point, and g
  // and hess receive the gathered derivatives.
  const std::vector<index_t> assignment{2, 0, 1, 0, 2, 1, 1};
  const index_t n = 7, k = 3;
  n_array<index_t, 1> groups(n);
  for (index_t i = 0; i < n; ++i) groups[i] = assignment[static_cast<std::size_t>(i)];
  grouped_variable_objective f(std::move(groups),
                               std::make_shared<log_sum_exp>(std::vector<double>{
                                   1.0, -0.5, 2.0, 0.3, -1.5, 0.8, 1.2}));
  std::vector<double> h{0.3, -0.4, 0.7};
  std::vector<double> g(3), hess(9);
  ASSERT_TRUE(f.compute_gradient_and_hessian({h.data(), k}, {g.data(), k}, {hess.data(), k, k}));

  // Central differences with step 1e-5. The grouped value's difference checks gradient entry r,
  // and the grouped gradient's difference checks Hessian column r. Only c ≤ r is compared, read
  // column-major at r + c k.
  const double step = 1e-5;
  for (index_t r = 0; r < k; ++r) {
    std::vector<double> up = h, down = h;
    up[static_cast<std::size_t>(r)] += step;
    down[static_cast<std::size_t>(r)] -= step;
    double f_up = 0.0, f_down = 0.0;
    std::vector<double> g_up(3), g_down(3);
    ASSERT_TRUE(f.compute_value_and_gradient({up.data(), k}, f_up, {g_up.data(), k}));
    ASSERT_TRUE(f.compute_value_and_gradient({down.data(), k}, f_down, {g_down.data(), k}));
    EXPECT_NEAR(g[static_cast<std::size_t>(r)], (f_up - f_down) / (2 * step), 1e-8) << r;
    for (index_t c = 0; c <= r; ++c) {
      const double fd = (g_up[static_cast<std::size_t>(c)] - g_down[static_cast<std::size_t>(c)]) / (2 * step);
      EXPECT_NEAR(hess[static_cast<std::size_t>(r + c * k)], fd, 1e-7) << r << ", " << c;
    }
  }
}

// Summed left to right in doubles, 1e100 + 1 rounds to 1e100 and the gradient would come out 0.
// The expected 1 needs compensated summation. The single Hessian entry sums all nine pairs: 1e100,
// -1e100, and 0.5 taken from (1, 0) for both off-diagonal positions, giving 1.
TEST(GroupedVariableObjectiveSums, AreCompensated) {
  // Three variables of one group whose gradient entries cancel but for 1.
  n_array<index_t, 1> groups(3);
  std::fill(groups.begin(), groups.end(), index_t{0});
  std::vector<double> hessian(9, 0.0);
  hessian[0] = 1e100;  // (0, 0)
  hessian[1] = 0.5;    // (1, 0), counted twice
  hessian[4] = -1e100; // (1, 1)
  grouped_variable_objective f(
      std::move(groups), std::make_shared<fixed_derivatives>(std::vector<double>{1e100, 1.0, -1e100},
                                                             hessian));
  const double x = 0.0;
  double g = 0.0, h = 0.0;
  ASSERT_TRUE(f.compute_gradient_and_hessian({&x, 1}, {&g, 1}, {&h, 1, 1}));
  EXPECT_EQ(g, 1.0);
  EXPECT_EQ(h, 1.0);
}

// Groups {0, 2, 1} need a point of at least 3 entries. Gradient and Hessian outputs must match the
// point's length, and expand's output needs one entry per variable.
TEST(GroupedVariableObjectiveSizes, MismatchedSizesAreCleanErrors) {
  n_array<index_t, 1> groups(3);
  groups[0] = 0;
  groups[1] = 2;
  groups[2] = 1;
  auto wrapped = std::make_shared<fixed_derivatives>(std::vector<double>(3, 1.0),
                                                     std::vector<double>(9, 1.0));
  grouped_variable_objective f(std::move(groups), wrapped);
  std::vector<double> short_point(2, 0.0), point(3, 0.0), g(3), h(9), out(3), long_out(4);
  double value = 0.0;
  // A point must have an entry for every group number used.
  EXPECT_THROW(f.compute_value({short_point.data(), 2}, value), std::invalid_argument);
  EXPECT_THROW(f.compute_gradient({short_point.data(), 2}, {g.data(), 2}), std::invalid_argument);
  EXPECT_THROW(f.compute_hessian({short_point.data(), 2}, {h.data(), 2, 2}),
               std::invalid_argument);
  // Outputs must match the point.
  EXPECT_THROW(f.compute_gradient({point.data(), 3}, {g.data(), 2}), std::invalid_argument);
  EXPECT_THROW(f.compute_hessian({point.data(), 3}, {h.data(), 2, 2}), std::invalid_argument);
  EXPECT_THROW(f.compute_gradient_and_hessian({point.data(), 3}, {g.data(), 3}, {h.data(), 2, 2}),
               std::invalid_argument);
  EXPECT_THROW(f.expand({point.data(), 3}, {long_out.data(), 4}), std::invalid_argument);
  // Every rejected call threw before the wrapped objective was evaluated.
  EXPECT_TRUE(wrapped->last_point.empty());

  f.expand({point.data(), 3}, {out.data(), 3});
  n_array<index_t, 1> negative(1);
  negative[0] = -1;
  // A negative group number and a null wrapped objective are rejected at construction.
  EXPECT_THROW(grouped_variable_objective(std::move(negative), wrapped), std::invalid_argument);
  EXPECT_THROW(grouped_variable_objective(n_array<index_t, 1>(), nullptr), std::invalid_argument);
}

// The group array is moved in with its own buffer, even though that buffer comes from a monotonic
// resource rather than the default one.
TEST(GroupedVariableObjectiveConstruction, KeepsTheGroupArrayAndItsResource) {
  std::pmr::monotonic_buffer_resource resource;
  n_array<index_t, 1> groups(2, &resource);
  groups[0] = 1;
  groups[1] = 0;
  const index_t* buffer = groups.data();
  grouped_variable_objective f(std::move(groups), std::make_shared<fixed_derivatives>(
                                                      std::vector<double>(2), std::vector<double>(4)));
  EXPECT_EQ(f.groups().data(), buffer);
  EXPECT_EQ(f.num_variables(), 2);
}

}  // namespace
}  // namespace norla
