/*
 * Tests the default combined and split operations of the objective interfaces. A recording
 * objective logs each primitive call in order and can be told to report the value or the gradient
 * as undefined, so tests compare the logged sequence with a table of expected calls. A quadratic
 * built on optimization_objective_helper supplies only the joint gradient-and-Hessian routine. The
 * tests check that the separate gradient and Hessian agree with it, leave scoped_allocator's arena
 * usage unchanged, and that the value-gradient-Hessian call reaches the override exactly once.
 */
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_allocator.h"
#include "optimization/optimization_objective_helper.h"
#include "optimization/second_order_objective.h"

namespace norla {
namespace {

// Records which operations ran; each can be made to report "undefined".
class recording_objective : public second_order_objective {
 public:
  // These are the return values of compute_value and compute_gradient; false means "undefined at
  // x". compute_hessian always succeeds, so only the first two can cut a combined call short.
  bool value_ok = true;
  bool gradient_ok = true;
  // Holds string literals, so the tests compare entries with EXPECT_STREQ rather than by pointer.
  std::vector<const char*> calls;

  bool compute_value(n_array_view<const double, 1>, double& value) override {
    calls.push_back("value");
    value = 1.0;
    return value_ok;
  }
  bool compute_gradient(n_array_view<const double, 1>, n_array_view<double, 1>) override {
    calls.push_back("gradient");
    return gradient_ok;
  }
  bool compute_hessian(n_array_view<const double, 1>,
                       n_array_view<double, 2, symmetric_structure>) override {
    calls.push_back("hessian");
    return true;
  }
};

// One table row: which primitives report success, the exact call order the default must produce,
// and its overall result.
struct combined_case {
  bool value_ok;
  bool gradient_ok;
  std::vector<const char*> expected_calls;
  bool result;
};

TEST(SecondOrderObjective, CombinedDefaultsStopAtTheFirstUndefinedQuantity) {
  const std::vector<combined_case> cases = {
      {true, true, {"value", "gradient", "hessian"}, true},
      {false, true, {"value"}, false},
      {true, false, {"value", "gradient"}, false},
  };
  // The 1x1 arrays are reused across rows; only the call log and the result are checked, not their
  // contents.
  double x[1] = {0.0}, g[1], h[1], value;
  for (const auto& c : cases) {
    recording_objective f;
    f.value_ok = c.value_ok;
    f.gradient_ok = c.gradient_ok;
    EXPECT_EQ(f.compute_value_gradient_and_hessian({x, 1}, value, {g, 1}, {h, 1, 1}), c.result);
    ASSERT_EQ(f.calls.size(), c.expected_calls.size());
    for (std::size_t i = 0; i < c.expected_calls.size(); ++i)
      EXPECT_STREQ(f.calls[i], c.expected_calls[i]);
  }
}

TEST(SecondOrderObjective, ValueAndGradientDefaultSkipsTheGradientAfterAnUndefinedValue) {
  const std::vector<combined_case> cases = {
      {true, true, {"value", "gradient"}, true},
      {false, true, {"value"}, false},
      {true, false, {"value", "gradient"}, false},
  };
  double x[1] = {0.0}, g[1], value;
  for (const auto& c : cases) {
    recording_objective f;
    f.value_ok = c.value_ok;
    f.gradient_ok = c.gradient_ok;
    EXPECT_EQ(f.compute_value_and_gradient({x, 1}, value, {g, 1}), c.result);
    ASSERT_EQ(f.calls.size(), c.expected_calls.size());
    for (std::size_t i = 0; i < c.expected_calls.size(); ++i)
      EXPECT_STREQ(f.calls[i], c.expected_calls[i]);
  }
}

TEST(SecondOrderObjective, HooksDefaultToNeutral) {
  recording_objective f;
  double x[1] = {2.0}, g[1] = {3.0}, h[1] = {4.0}, value = 5.0;
  // With the default hooks, the rebase returns false and leaves x, value, gradient and Hessian as
  // given. Convergence is accepted unconditionally, and neither hook touches a primitive, as the
  // empty log shows.
  EXPECT_FALSE(f.rebase_with_derivatives({x, 1}, value, {g, 1}, {h, 1, 1}));
  EXPECT_EQ(x[0], 2.0);
  EXPECT_EQ(g[0], 3.0);
  EXPECT_EQ(h[0], 4.0);
  EXPECT_EQ(value, 5.0);
  EXPECT_TRUE(f.accept_convergence(n_array_view<const double, 1>(x, 1),
                                   n_array_view<const double, 1>(g, 1), value,
                                   n_array_view<const double, 2, symmetric_structure>(h, 1, 1)));
  EXPECT_TRUE(f.calls.empty());
}

// f(x) = sum_i (i + 1) x_i^2 / 2 + x_0 x_1, derivatives computed together.
class quadratic : public optimization_objective_helper {
 public:
  // Counts calls to the override, so the test can show the combined default goes through it once
  // instead of computing pieces separately.
  int combined_calls = 0;
  bool compute_value(n_array_view<const double, 1> x, double& value) override {
    value = x[0] * x[1];
    for (index_t i = 0; i < x.size(); ++i) value += 0.5 * static_cast<double>(i + 1) * x[i] * x[i];
    return true;
  }
  bool compute_gradient_and_hessian(n_array_view<const double, 1> x,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) override {
    ++combined_calls;
    const index_t n = x.size();
    // Only entries with i >= j are written, which is the part a symmetric_structure view is read
    // from; the comparison below checks only that triangle.
    for (index_t j = 0; j < n; ++j)
      for (index_t i = j; i < n; ++i) hessian(i, j) = i == j ? static_cast<double>(i + 1) : 0.0;
    // The x_0 x_1 term adds 1 at (1, 0), so this needs at least two variables.
    hessian(1, 0) = 1.0;
    for (index_t i = 0; i < n; ++i) gradient[i] = static_cast<double>(i + 1) * x[i];
    gradient[0] += x[1];
    gradient[1] += x[0];
    return true;
  }
};

TEST(OptimizationObjectiveHelper, SplitOperationsComeFromTheCombinedOne) {
  quadratic f;
  double x[3] = {1.0, -2.0, 0.5};
  double g_both[3], h_both[9], g_alone[3], h_alone[9];
  // Snapshot of the arena: deriving the split operations from the combined one must leave no net
  // arena use behind.
  const std::size_t used = scoped_allocator::arena_used();
  ASSERT_TRUE(f.compute_gradient_and_hessian({x, 3}, {g_both, 3}, {h_both, 3, 3}));
  ASSERT_TRUE(f.compute_gradient({x, 3}, {g_alone, 3}));
  ASSERT_TRUE(f.compute_hessian({x, 3}, {h_alone, 3, 3}));
  EXPECT_EQ(scoped_allocator::arena_used(), used);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g_alone[i], g_both[i]);
  for (int j = 0; j < 3; ++j)
    for (int i = j; i < 3; ++i) EXPECT_EQ(h_alone[i + 3 * j], h_both[i + 3 * j]);
  // The combined default dispatches to the override.
  double value, g[3], h[9];
  f.combined_calls = 0;
  ASSERT_TRUE(f.compute_value_gradient_and_hessian({x, 3}, value, {g, 3}, {h, 3, 3}));
  EXPECT_EQ(f.combined_calls, 1);
  // At x = (1, -2, 0.5): x_0 x_1 = -2, then 1 * 1 / 2 = 0.5, 2 * 4 / 2 = 4 and 3 * 0.25 / 2 =
  // 0.375.
  EXPECT_DOUBLE_EQ(value, -2.0 + 0.5 + 4.0 + 0.375);
}

}  // namespace
}  // namespace norla
