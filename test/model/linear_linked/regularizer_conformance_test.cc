// Every regularizer against finite differences of itself: each w-derivative
// against the one below, each hyperparameter derivative against the
// w-derivative it differentiates, each pair derivative against the
// one-hyperparameter derivative, over several groupings and thresholds.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "model/linear_linked/bridge_regularizer.h"
#include "model/linear_linked/elastic_regularizer.h"
#include "model/linear_linked/lasso_regularizer.h"
#include "model/linear_linked/ridge_regularizer.h"
#include "regularizer_test_support.h"

namespace norla::model {
namespace {

using namespace testing_support;

// A penalty under test: a display name, a factory that takes the mapping by rvalue together with
// the band width eps (ridge's factory ignores eps), and a function that builds the hyperparameter
// vector for G groups.
struct penalty_case {
  const char* name;
  std::function<std::unique_ptr<regularizer>(variable_mapping&&, double)> make;
  // Hyperparameters for G groups.
  std::function<std::vector<double>(index_t)> hyperparameters;
};

// Copies the first count entries of pool, so count must be at most pool.size(); the pools below
// hold four entries, one per group of the largest grouping.
std::vector<double> first(index_t count, const std::vector<double>& pool) {
  return {pool.begin(), pool.begin() + count};
}

// One positive scale per group, up to four groups.
const std::vector<double> scales = {0.8, 1.3, 0.6, 1.1};
// kappa = 0 (q = 1), where d/dkappa vanishes and d2/dkappa2 does not.
const std::vector<double> kappas = {0.7, 0.0, -0.35, 1.2};

// Hyperparameter layouts: ridge and lasso take G scales, while elastic and bridge take 2G values,
// namely the G scales followed by a second block per group.
const penalty_case penalty_cases[] = {
    {"ridge",
     [](variable_mapping&& m, double) { return std::make_unique<ridge_regularizer>(std::move(m)); },
     [](index_t g) { return first(g, scales); }},
    {"lasso",
     [](variable_mapping&& m, double eps) {
       return std::make_unique<lasso_regularizer>(std::move(m), eps);
     },
     [](index_t g) { return first(g, scales); }},
    {"elastic",
     [](variable_mapping&& m, double eps) {
       return std::make_unique<elastic_regularizer>(std::move(m), eps);
     },
     [](index_t g) {
       // Elastic's second block is 1.7 minus each scale. For G = 2 this gives h = {0.8, 1.3, 0.9,
       // 0.4}.
       std::vector<double> h = first(g, scales);
       for (index_t j = 0; j < g; ++j) h.push_back(1.7 - scales[static_cast<std::size_t>(j)]);
       return h;
     }},
    {"bridge",
     [](variable_mapping&& m, double eps) {
       return std::make_unique<bridge_regularizer>(std::move(m), eps);
     },
     [](index_t g) {
       std::vector<double> h = first(g, scales);
       // Bridge's second block is the kappas. For G = 2 this gives h = {0.8, 1.3, 0.7, 0.0}, so
       // the second group sits at kappa = 0.
       const std::vector<double> k = first(g, kappas);
       h.insert(h.end(), k.begin(), k.end());
       return h;
     }},
};

struct grouping_case {
  const char* name;
  variable_grouping grouping;
};

// Each entry is a group number or a fixed value, listed per variable. The longest grouping has
// nine variables, which matches the nine-entry weight pool in weights_for. AllFixed has no group
// entry at all.
const grouping_case grouping_cases[] = {
    {"OneGroup", {index_t{0}, index_t{0}, index_t{0}, index_t{0}}},
    {"TwoGroupsFixedZero", {index_t{0}, index_t{1}, index_t{1}, index_t{0}, 0.0, index_t{0}}},
    {"ThreeGroupsFixedValues",
     {index_t{2}, index_t{0}, 0.7, index_t{1}, index_t{0}, index_t{2}, -0.4, index_t{1},
      index_t{0}}},
    {"AllFixed", {0.5, 0.0, 0.5}},
};

// Weights inside the band (multiples of eps, kept clear of 0 and of the band
// edge so that every difference stencil stays on one smooth piece) and
// outside it.
std::vector<double> weights_for(std::size_t count, double eps) {
  // Entries scaled by eps fall inside or outside the band depending on the factor: 0.3, -0.62,
  // 0.05 and -0.85 lie inside, while 1.7 and -2.4 lie outside. The plain numbers 0.9, -1.3 and
  // 0.45 lie outside for both eps values used. For eps = 0.01 the first entry is 0.003.
  const std::vector<double> pool = {0.3 * eps, 0.9,        -0.62 * eps, -1.3,       0.05 * eps,
                                    1.7 * eps, -0.85 * eps, -2.4 * eps,  0.45};
  // count must not exceed the nine pooled weights.
  return {pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const penalty_case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const grouping_case& c, std::ostream* os) { *os << c.name; }

class RegularizerConformance
    : public testing::TestWithParam<std::tuple<penalty_case, grouping_case, double>> {
 protected:
  // make takes the mapping by rvalue, so a second mapping is built only to read the group count. m
  // is read from the regularizer after it exists.
  void SetUp() override {
    const auto& [penalty, grouping, eps] = GetParam();
    epsilon = eps;
    reg = penalty.make(make_mapping(grouping.grouping), eps);
    const variable_mapping mapping = make_mapping(grouping.grouping);
    num_groups = mapping.num_groups();
    h = penalty.hyperparameters(num_groups);
    w = weights_for(grouping.grouping.size(), eps);
    // m comes from the regularizer, not from h.size(), so the count test can compare the two
    // independently.
    m = reg->num_hyperparameters();
  }

  std::unique_ptr<regularizer> reg;
  double epsilon = 0.0;
  index_t num_groups = 0;
  index_t m = 0;
  std::vector<double> h;
  std::vector<double> w;
};

TEST_P(RegularizerConformance, HyperparameterCountMatchesTheGroups) {
  EXPECT_EQ(static_cast<std::size_t>(m), h.size());
  // The count must be a whole multiple of the groups: G for ridge and lasso, 2G for elastic and
  // bridge. The guard avoids taking a remainder by zero when no variable belongs to a group.
  EXPECT_EQ(m % (num_groups == 0 ? 1 : num_groups), 0);
}

TEST_P(RegularizerConformance, WeightDerivativesMatchDifferences) {
  // The step scales with eps so the stencil's reach of two steps stays on one smooth piece. For
  // eps = 0.01 the step is 1e-5.
  const double step = 1e-3 * epsilon;
  // Orders 0 to 3 are differenced, and each is compared with the analytic derivative one order
  // higher, so derivatives 1 to 4 are checked.
  for (int order = 0; order < 4; ++order) {
    const std::vector<double> next = dense_derivative(*reg, order + 1, h, w);
    for (std::size_t i = 0; i < w.size(); ++i) {
      const difference d = central_difference(
          [&](double x) {
            std::vector<double> moved = w;
            moved[i] = x;
            return dense_derivative(*reg, order, h, moved);
          },
          w[i], step);
      // The derivatives are diagonal: only entry i moves with w_i.
      std::vector<double> expected(order == 0 ? 1 : w.size(), 0.0);
      // Order 0 differences the scalar value, so its single entry is the gradient entry i. Higher
      // orders compare the diagonal entry next[i] against row entry i.
      expected[order == 0 ? 0 : i] = next[i];
      expect_matches_difference(expected, d, 1e-6,
                                "order " + std::to_string(order + 1) + ", w_" + std::to_string(i));
    }
  }
}

TEST_P(RegularizerConformance, HyperparameterRowsMatchDifferences) {
  for (int order = 1; order <= 3; ++order) {
    // For each of the m hyperparameters j, a dense row of length w.size() holding d/dh_j of the
    // order-th w-derivative.
    const dense_matrix rows = sparse_derivative(*reg, hyper1_fn(order), m, h, w);
    for (index_t j = 0; j < m; ++j) {
      const difference d = central_difference(
          [&](double x) {
            std::vector<double> moved = h;
            moved[static_cast<std::size_t>(j)] = x;
            return dense_derivative(*reg, order, moved, w);
          },
          h[static_cast<std::size_t>(j)], 1e-4);
      expect_matches_difference(rows[static_cast<std::size_t>(j)], d, 1e-7,
                                "order " + std::to_string(order) + ", h_" + std::to_string(j));
    }
  }
}

TEST_P(RegularizerConformance, PairRowsMatchDifferencesAtThePackedIndex) {
  // The count of unordered pairs with j ≤ l; for example, m = 4 gives 10 packed rows.
  const index_t num_pairs = m * (m + 1) / 2;
  for (int order = 1; order <= 2; ++order) {
    const dense_matrix pairs = sparse_derivative(*reg, hyper2_fn(order), num_pairs, h, w);
    for (index_t l = 0; l < m; ++l) {
      const difference d = central_difference(
          [&](double x) {
            std::vector<double> moved = h;
            moved[static_cast<std::size_t>(l)] = x;
            // All m first-hyperparameter rows are flattened so one stencil differences them
            // together. Entry k of row j lands at j * w.size() + k.
            const dense_matrix rows =
                sparse_derivative(*reg, hyper1_fn(order), m, moved, w);
            std::vector<double> flat;
            for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
            return flat;
          },
          h[static_cast<std::size_t>(l)], 1e-4);
      // Row j of the difference is d/dh_l of row j: the pair (j, l).
      std::vector<double> expected;
      for (index_t j = 0; j < m; ++j) {
        // j runs both below and above l, so hyperparameter_pair_index must send (j, l) and (l, j)
        // to the same packed row for this comparison to hold.
        const auto& row = pairs[static_cast<std::size_t>(hyperparameter_pair_index(j, l, m))];
        expected.insert(expected.end(), row.begin(), row.end());
      }
      expect_matches_difference(expected, d, 1e-7,
                                "order " + std::to_string(order) + ", h_" + std::to_string(l));
    }
  }
}

TEST_P(RegularizerConformance, FiniteInputsGiveFiniteResults) {
  double value = 0.0;
  EXPECT_TRUE(reg->value(view_of(h), view_of(w), value));
  for (int order = 1; order <= 4; ++order) {
    std::vector<double> out(w.size());
    // Only undefined fails here; both ok and identically_zero are accepted.
    EXPECT_NE(((*reg).*dense_derivative_fn(order))(view_of(h), view_of(w), view_of(out)),
              regularizer_status::undefined)
        << "order " << order;
  }
}

std::string case_name(
    const testing::TestParamInfo<std::tuple<penalty_case, grouping_case, double>>& info) {
  const auto& [penalty, grouping, eps] = info.param;
  // Only 0.5 and 0.01 are instantiated, so 0.5 is named WideBand and 0.01 NarrowBand.
  return std::string(penalty.name) + "_" + grouping.name +
         (eps > 0.1 ? "_WideBand" : "_NarrowBand");
}

// 4 penalties × 4 groupings × 2 band widths gives 32 parameter sets.
INSTANTIATE_TEST_SUITE_P(All, RegularizerConformance,
                         testing::Combine(testing::ValuesIn(penalty_cases),
                                          testing::ValuesIn(grouping_cases),
                                          testing::Values(0.5, 0.01)),
                         case_name);

// Without variables there is nothing to penalise and no hyperparameter.
TEST(RegularizerWithoutVariables, PenalisesNothing) {
  const std::vector<double> none;
  for (const penalty_case& penalty : penalty_cases) {
    // An empty grouping: no variables and no groups.
    const auto reg = penalty.make(make_mapping({}), 0.01);
    EXPECT_EQ(reg->num_hyperparameters(), 0) << penalty.name;
    // Starts at a non-zero value so the check proves value writes 0.0 rather than leaving the
    // output alone.
    double value = 7.0;
    EXPECT_TRUE(reg->value(view_of(none), view_of(none), value)) << penalty.name;
    EXPECT_EQ(value, 0.0) << penalty.name;
    std::vector<double> out;
    for (int order = 1; order <= 4; ++order)
      EXPECT_NE(((*reg).*dense_derivative_fn(order))(view_of(none), view_of(none), view_of(out)),
                regularizer_status::undefined)
          << penalty.name << ", order " << order;
    for (const sparse_fn f :
         {&regularizer::derivative1_hyper1, &regularizer::derivative1_hyper2,
          &regularizer::derivative2_hyper1, &regularizer::derivative2_hyper2,
          &regularizer::derivative3_hyper1}) {
      // Starts from the sentinel so the test can show an identically_zero result leaves the matrix
      // untouched.
      sparse_matrix sparse = sentinel_matrix();
      EXPECT_EQ((*reg.*f)(view_of(none), view_of(none), sparse),
                regularizer_status::identically_zero)
          << penalty.name;
      EXPECT_TRUE(is_sentinel(sparse)) << penalty.name;
    }
  }
}

}  // namespace
}  // namespace norla::model
