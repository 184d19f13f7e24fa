// Sizes that break a caller's contract end in panic instead of reading or
// writing out of bounds.

#include <memory>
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

// Every penalty over the same three variables: two groups and one variable fixed at 0.0. Three
// weights and three outputs are therefore the correct sizes, and eps = 0.01 is passed where a
// penalty takes one.
std::vector<std::unique_ptr<regularizer>> all_penalties() {
  const variable_grouping grouping = {index_t{0}, index_t{1}, 0.0};
  std::vector<std::unique_ptr<regularizer>> penalties;
  penalties.push_back(std::make_unique<ridge_regularizer>(make_mapping(grouping)));
  penalties.push_back(std::make_unique<lasso_regularizer>(make_mapping(grouping), 0.01));
  penalties.push_back(std::make_unique<elastic_regularizer>(make_mapping(grouping), 0.01));
  penalties.push_back(std::make_unique<bridge_regularizer>(make_mapping(grouping), 0.01));
  return penalties;
}

TEST(RegularizerContractDeathTest, MismatchedSizesPanic) {
  // The threadsafe style re-runs the test binary for each death check instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& penalty : all_penalties()) {
    const regularizer& r = *penalty;
    // Sized from the regularizer itself, so short_h is exactly one entry short for every penalty.
    const std::vector<double> h(static_cast<std::size_t>(r.num_hyperparameters()), 1.0);
    const std::vector<double> short_h(h.size() - 1, 1.0);
    const std::vector<double> w = {0.5, -0.2, 1.0};
    const std::vector<double> short_w = {0.5, -0.2};
    std::vector<double> out(3);
    // One entry too long, so an oversized output must panic too, not only a short one.
    std::vector<double> long_out(4);
    double value = 0.0;
    sparse_matrix sparse;
    // The second argument is a regular expression that the panic message on stderr must match.
    EXPECT_DEATH(r.value(view_of(short_h), view_of(w), value), "hyperparameters");
    EXPECT_DEATH(r.value(view_of(h), view_of(short_w), value), "weights");
    EXPECT_DEATH(r.derivative1(view_of(h), view_of(w), view_of(long_out)), "output");
    EXPECT_DEATH(r.derivative2(view_of(short_h), view_of(w), view_of(out)), "hyperparameters");
    EXPECT_DEATH(r.derivative1_hyper1(view_of(short_h), view_of(w), sparse), "hyperparameters");
    EXPECT_DEATH(r.derivative2_hyper2(view_of(h), view_of(short_w), sparse), "weights");
  }
}

}  // namespace
}  // namespace norla::model
