// Where two penalties coincide at matching hyperparameters they must agree in
// value, every w-derivative and the hyperparameter rows they share:
//   bridge (lambda, kappa = 1, q = 2)  = ridge (h = lambda);
//   bridge (lambda, kappa = 0, q = 1)  = lasso (h = lambda);
//   elastic (lambda, mu = 0)           = ridge (h = lambda / sqrt 2);
//   elastic (lambda = 0, mu)           = lasso (h = mu).

#include <cmath>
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

// Pairs a general penalty with the special penalty it reduces to, and the map between their
// hyperparameters.
struct equivalence_case {
  const char* name;
  // The general penalty and its hyperparameters for the group scales given.
  std::function<std::unique_ptr<regularizer>(variable_mapping&&, double)> make_general;
  std::function<std::vector<double>(const std::vector<double>&)> general_hyperparameters;
  // The special penalty and its hyperparameters.
  std::function<std::unique_ptr<regularizer>(variable_mapping&&, double)> make_special;
  std::function<std::vector<double>(const std::vector<double>&)> special_hyperparameters;
  // Row of the general penalty's one-row results matching the special's row
  // g, and the factor d(special hyperparameter)/d(general hyperparameter).
  std::function<index_t(index_t g, index_t num_groups)> general_row;
  // The chain factor for elastic without lasso: ridge's h equals lambda / sqrt 2, so d/dlambda of
  // any ridge result is (1 / sqrt 2) times d/dh.
  double chain_factor;
};

// Appends one copy of fill per scale: {0.7, 1.6} with 1.0 gives {0.7, 1.6, 1.0, 1.0}.
std::vector<double> followed_by(std::vector<double> scales, double fill) {
  const std::size_t g = scales.size();
  scales.insert(scales.end(), g, fill);
  return scales;
}

// Puts one fill per scale in front: {0.7, 1.6} with 0.0 gives {0.0, 0.0, 0.7, 1.6}.
std::vector<double> preceded_by(const std::vector<double>& scales, double fill) {
  std::vector<double> h(scales.size(), fill);
  h.insert(h.end(), scales.begin(), scales.end());
  return h;
}

// The explicit return type makes all four factories yield unique_ptr<regularizer>, so they fit the
// std::function fields. Ridge ignores eps.
const auto make_ridge = [](variable_mapping&& m, double) -> std::unique_ptr<regularizer> {
  return std::make_unique<ridge_regularizer>(std::move(m));
};
const auto make_lasso = [](variable_mapping&& m, double eps) -> std::unique_ptr<regularizer> {
  return std::make_unique<lasso_regularizer>(std::move(m), eps);
};
const auto make_bridge = [](variable_mapping&& m, double eps) -> std::unique_ptr<regularizer> {
  return std::make_unique<bridge_regularizer>(std::move(m), eps);
};
const auto make_elastic = [](variable_mapping&& m, double eps) -> std::unique_ptr<regularizer> {
  return std::make_unique<elastic_regularizer>(std::move(m), eps);
};
const auto identity = [](const std::vector<double>& scales) { return scales; };

const equivalence_case equivalence_cases[] = {
    {"BridgeSquareIsRidge", make_bridge, [](const auto& s) { return followed_by(s, 1.0); },
     make_ridge, identity, [](index_t g, index_t) { return g; }, 1.0},
    {"BridgeAbsoluteIsLasso", make_bridge, [](const auto& s) { return followed_by(s, 0.0); },
     make_lasso, identity, [](index_t g, index_t) { return g; }, 1.0},
    {"ElasticWithoutLassoIsRidge", make_elastic,
     [](const auto& s) { return followed_by(s, 0.0); }, make_ridge,
     [](const std::vector<double>& s) {
       std::vector<double> h;
       // For example, scale 1.3 becomes about 0.919.
       for (const double x : s) h.push_back(x / std::sqrt(2.0));
       return h;
     },
     [](index_t g, index_t) { return g; }, 1.0 / std::sqrt(2.0)},
    {"ElasticWithoutRidgeIsLasso", make_elastic,
     [](const auto& s) { return preceded_by(s, 0.0); }, make_lasso, identity,
     [](index_t g, index_t num_groups) { return num_groups + g; }, 1.0},
};

struct layout_case {
  const char* name;
  variable_grouping grouping;
  std::vector<double> scales;
  std::vector<double> weights;
};

// Fixed variables are held at 0.0, where every penalty agrees they cost nothing.
const layout_case layout_cases[] = {
    {"OneGroup", {index_t{0}, index_t{0}, index_t{0}}, {1.3}, {0.004, -0.6, -0.0071}},
    {"TwoGroupsAndIntercept",
     {index_t{1}, index_t{0}, 0.0, index_t{1}, index_t{0}},
     {0.7, 1.6},
     {0.25, -0.002, 3.0, 0.0, -1.1}},
};

void PrintTo(const equivalence_case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class PenaltyEquivalence
    : public testing::TestWithParam<std::tuple<equivalence_case, layout_case, double>> {};

TEST_P(PenaltyEquivalence, AgreeWhereTheyCoincide) {
  const auto& [equivalence, layout, eps] = GetParam();
  // Each penalty consumes its own mapping, so the mapping is built twice.
  const auto general = equivalence.make_general(make_mapping(layout.grouping), eps);
  const auto special = equivalence.make_special(make_mapping(layout.grouping), eps);
  const std::vector<double> hg = equivalence.general_hyperparameters(layout.scales);
  const std::vector<double> hs = equivalence.special_hyperparameters(layout.scales);
  const std::vector<double>& w = layout.weights;

  // Covers the value (order 0) and all four w-derivatives.
  for (int order = 0; order <= 4; ++order)
    expect_close(dense_derivative(*general, order, hg, w), dense_derivative(*special, order, hs, w),
                 1e-10, 1e-12, "order " + std::to_string(order));

  // The layout's scales list one entry per group.
  const index_t num_groups = static_cast<index_t>(layout.scales.size());
  for (int order = 1; order <= 3; ++order) {
    const dense_matrix general_rows = sparse_derivative(
        *general, hyper1_fn(order), general->num_hyperparameters(), hg, w);
    const dense_matrix special_rows = sparse_derivative(
        *special, hyper1_fn(order), special->num_hyperparameters(), hs, w);
    for (index_t g = 0; g < num_groups; ++g) {
      std::vector<double> expected = special_rows[static_cast<std::size_t>(g)];
      // Applies the chain rule from the special hyperparameter to the general one.
      for (double& v : expected) v *= equivalence.chain_factor;
      // Only the rows shared with the special penalty are compared. The general penalty's other
      // block of rows (kappa, or the multiplier set to zero) is not checked here.
      expect_close(general_rows[static_cast<std::size_t>(equivalence.general_row(g, num_groups))],
                   expected, 1e-10, 1e-12,
                   "hyper1 order " + std::to_string(order) + ", group " + std::to_string(g));
    }
  }
}

std::string case_name(
    const testing::TestParamInfo<std::tuple<equivalence_case, layout_case, double>>& info) {
  const auto& [equivalence, layout, eps] = info.param;
  return std::string(equivalence.name) + "_" + layout.name +
         (eps > 0.1 ? "_WideBand" : "_NarrowBand");
}

// 4 equivalences × 2 layouts × 2 band widths gives 16 parameter sets.
INSTANTIATE_TEST_SUITE_P(All, PenaltyEquivalence,
                         testing::Combine(testing::ValuesIn(equivalence_cases),
                                          testing::ValuesIn(layout_cases),
                                          testing::Values(0.01, 0.5)),
                         case_name);

}  // namespace
}  // namespace norla::model
