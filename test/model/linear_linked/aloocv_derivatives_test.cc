// The gradient and Hessian of the approximate leave-one-out criterion against
// finite differences, for every loss link with every penalty and for each
// route through the inner solvers and computation helpers.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aloocv_test_support.h"
#include "model/linear_linked/detail/aloocv_objective.h"

namespace norla::model::linear_linked_detail {
namespace {

using namespace aloocv_testing;

struct derivative_case {
  loss_link_kind link;
  penalty_kind penalty;
  index_t n;
  index_t p;
  std::vector<index_t> groups;
  std::vector<double> h;
};

std::string describe(const derivative_case& c) {
  return name_of(c.link) + " with " + name_of(c.penalty) + ", n=" + std::to_string(c.n) +
         " p=" + std::to_string(c.p);
}

// The tight optimizer, then Newton steps on the gradient alone while they
// shrink it. The trust region takes a step only on a decrease of the value,
// so it can stop where that decrease, about gᵀH⁻¹g/2, sinks into the
// rounding of the value: with a gradient near 1e-7, weights near 1e-8 from
// the minimum, at a place that depends on the BLAS kernel. Differences of the
// criterion magnify that 1e-8 by 1/step and 1/step². Newton steps converge
// quadratically from there to the rounding of the gradient itself.
class polishing_optimizer final : public trust_region_optimizer {
 public:
  optimization_result do_optimize(const trust_region_optimizer& /*driver*/,
                                  second_order_objective& f,
                                  n_array_view<const double, 1> x0) const override {
    optimization_result result = tight_->optimize(f, x0);
    const index_t n = result.x.size();
    std::vector<double> x(result.x.begin(), result.x.end()), gradient(static_cast<std::size_t>(n));
    n_array<double, 2, symmetric_structure> hessian(n, n);
    double size = largest_magnitude(result.gradient);
    for (int step = 0; step < 8; ++step) {
      matrix full(n, n), minus_gradient(n, 1);
      for (index_t j = 0; j < n; ++j) {
        minus_gradient(j, 0) = -result.gradient[j];
        for (index_t i = j; i < n; ++i) full(i, j) = full(j, i) = result.hessian(i, j);
      }
      const matrix newton_step = solve_spd(full, minus_gradient);
      for (index_t j = 0; j < n; ++j) at(x, j) = result.x[j] + newton_step(j, 0);
      if (!f.compute_gradient_and_hessian(view_of(x), view_of(gradient), hessian)) break;
      const double next_size = largest_magnitude(view_of(gradient));
      if (!(next_size < size)) break;
      size = next_size;
      std::copy(x.begin(), x.end(), result.x.begin());
      std::copy(gradient.begin(), gradient.end(), result.gradient.begin());
      for (index_t j = 0; j < n; ++j)
        for (index_t i = j; i < n; ++i) result.hessian(i, j) = hessian(i, j);
    }
    if (!f.compute_value(result.x, result.value)) result.value = not_a_number;
    return result;
  }
  bool iterate(const trust_region_optimizer& driver, second_order_objective& f,
               trust_region_state& state) const override {
    return tight_->iterate(driver, f, state);
  }
  const trust_region_step_searcher& step_searcher() const override {
    return tight_->step_searcher();
  }

 private:
  static double largest_magnitude(n_array_view<const double, 1> v) {
    double largest = 0.0;
    for (const double e : v) largest = std::max(largest, std::fabs(e));
    return largest;
  }

  std::shared_ptr<const trust_region_optimizer> tight_ = tight_weight_optimizer();
};

// A loss link that declines the Woodbury solve, so that a criterion over
// fewer samples than features is solved by the general inner solver, which
// the polishing optimizer finishes; the Woodbury route's own Newton solve
// stops at a tolerance of 1e-5.
class general_route_link final : public linear_loss_link {
 public:
  explicit general_route_link(std::shared_ptr<const linear_loss_link> inner)
      : inner_(std::move(inner)) {}

  index_t degree() const override { return inner_->degree(); }
  bool supports_woodbury_solve() const override { return false; }
  void inverse_link(n_array_view<const double, 1> u, n_array_view<double, 1> out) const override {
    inner_->inverse_link(u, out);
  }
  bool l(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
         n_array_view<double, 1> out) const override {
    return inner_->l(y, u, out);
  }
  bool l_derivative1(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override {
    return inner_->l_derivative1(y, u, out);
  }
  bool l_derivative2(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override {
    return inner_->l_derivative2(y, u, out);
  }
  bool l_derivative3(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override {
    return inner_->l_derivative3(y, u, out);
  }
  bool l_derivative4(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override {
    return inner_->l_derivative4(y, u, out);
  }

 private:
  std::shared_ptr<const linear_loss_link> inner_;
};

std::unique_ptr<aloocv_objective> make_objective(
    const derivative_case& c, std::shared_ptr<const trust_region_optimizer> weight_optimizer,
    const std::shared_ptr<const linear_loss_link>& link) {
  const matrix x = random_matrix(c.n, c.p, 101);
  const std::vector<double> y = c.link == loss_link_kind::l2 ? regression_targets(x, 102)
                                                             : classification_targets(x, 102);
  return std::make_unique<aloocv_objective>(std::move(weight_optimizer), link,
                                            make_penalty(c.penalty, c.groups), to_array(x),
                                            to_array(y));
}

// The criterion as the code under test evaluates it.
std::unique_ptr<aloocv_objective> make_case_objective(const derivative_case& c) {
  return make_objective(c, tight_weight_optimizer(), make_link(c.link));
}

// The same criterion with its inner solve finished to rounding, for the
// differences: their steps magnify the error of the weights by 1/step or
// 1/step², so the reference must be solved more tightly than the code.
std::unique_ptr<aloocv_objective> make_reference_objective(const derivative_case& c) {
  return make_objective(c, std::make_shared<polishing_optimizer>(),
                        std::make_shared<general_route_link>(make_link(c.link)));
}

double value_at(aloocv_objective& objective, std::vector<double> h) {
  double value = not_a_number;
  EXPECT_TRUE(objective.compute_value(view_of(h), value));
  return value;
}

std::vector<double> gradient_at(aloocv_objective& objective, std::vector<double> h) {
  std::vector<double> gradient(h.size(), not_a_number);
  EXPECT_TRUE(objective.compute_gradient(view_of(h), view_of(gradient)));
  return gradient;
}

double step_for(double x) { return 1e-3 * std::max(std::fabs(x), 0.1); }

// Fourth-order central difference of a scalar function of one step s:
// (8 (f(d) - f(-d)) - (f(2d) - f(-2d))) / 12d. At these steps its truncation,
// d⁴ f⁽⁵⁾ / 30, stays below 1e-5 of the derivatives even for weights inside
// the lasso's smoothing band, and it magnifies the polished reference's
// rounding, about 1e-14, only to 1e-11.
template <class Function>
double central_difference(Function&& f, double d) {
  return (8.0 * (f(d) - f(-d)) - (f(2 * d) - f(-2 * d))) / (12.0 * d);
}

// How far, relative to the largest entry, the code's derivatives may lie from
// the reference's differences. The code's inner solves are not polished, and
// its derivatives assume their weights are stationary: the Woodbury route's
// Newton solve stops at a tolerance of 1e-5 and leaves them up to 3e-6 off,
// the trust region where the value stops decreasing about 1e-7 off. With the
// differences' truncation (at most 7e-6) that is 1e-5 at worst.
constexpr double derivative_tolerance = 3e-5;

// Every case has at least three hyperparameters, so a pair stored under the
// wrong packed index would land on a different Hessian entry.
const std::vector<derivative_case>& cases() {
  static const std::vector<derivative_case> all = {
      // Closed-form inner solve, constant-curvature helper.
      {loss_link_kind::l2, penalty_kind::ridge, 20, 5, {0, 1, 2, 0, 1}, {0.4, 0.9, 1.6}},
      {loss_link_kind::l2, penalty_kind::ridge, 8, 12,
       {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}, {0.5, 1.1, 1.7}},
      // Trust-region inner solve, constant-curvature helper.
      {loss_link_kind::l2, penalty_kind::lasso, 30, 5, {0, 1, 2, 0, 1}, {1.5, 2.0, 2.5}},
      {loss_link_kind::l2, penalty_kind::elastic, 30, 5, {0, 0, 1, 1, 1}, {0.8, 1.3, 1.4, 0.9}},
      {loss_link_kind::l2, penalty_kind::bridge, 30, 5, {0, 0, 0, 1, 1}, {1.2, 0.8, 1.1, 1.3}},
      // Trust-region inner solve, dense helper.
      {loss_link_kind::logistic_log_likelihood, penalty_kind::ridge, 40, 5,
       {0, 1, 2, 0, 1}, {0.5, 0.9, 1.4}},
      {loss_link_kind::logistic_log_likelihood, penalty_kind::lasso, 40, 5,
       {0, 1, 2, 0, 1}, {0.9, 1.2, 0.7}},
      {loss_link_kind::logistic_log_likelihood, penalty_kind::elastic, 40, 5,
       {0, 0, 1, 1, 1}, {0.6, 0.8, 0.7, 0.5}},
      {loss_link_kind::logistic_log_likelihood, penalty_kind::bridge, 40, 5,
       {0, 0, 0, 1, 1}, {0.9, 0.7, 1.1, 1.2}},
      {loss_link_kind::sigmoid, penalty_kind::ridge, 40, 5, {0, 1, 2, 0, 1}, {0.6, 0.8, 1.0}},
      {loss_link_kind::sigmoid, penalty_kind::lasso, 40, 5, {0, 1, 2, 0, 1}, {0.8, 0.9, 0.7}},
      {loss_link_kind::sigmoid, penalty_kind::elastic, 40, 5,
       {0, 0, 1, 1, 1}, {0.7, 0.9, 0.6, 0.5}},
      {loss_link_kind::sigmoid, penalty_kind::bridge, 40, 5, {0, 0, 0, 1, 1}, {0.8, 0.9, 1.1, 1.2}},
      // Fewer samples than features: Newton with the Woodbury operator, and
      // the trust region, each with the helper that only applies H^-1.
      {loss_link_kind::logistic_log_likelihood, penalty_kind::ridge, 10, 14,
       {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1}, {0.6, 0.9, 1.2}},
      {loss_link_kind::sigmoid, penalty_kind::ridge, 10, 14,
       {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1}, {0.9, 1.1, 1.3}},
      // The same with unpenalised variables (curvature 0), which the Woodbury
      // operator inverts through its Schur block, and the general solver's
      // Cholesky factor as usual.
      {loss_link_kind::logistic_log_likelihood, penalty_kind::ridge, 10, 14,
       {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, -1, -1}, {0.6, 0.9, 1.2}},
      {loss_link_kind::logistic_log_likelihood, penalty_kind::lasso, 10, 14,
       {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, -1}, {0.5, 0.6, 0.7}},
  };
  return all;
}

TEST(AloocvDerivatives, GradientMatchesDifferencesOfTheValue) {
  for (const derivative_case& c : cases()) {
    SCOPED_TRACE(describe(c));
    auto objective = make_case_objective(c);
    auto reference = make_reference_objective(c);
    const std::vector<double> gradient = gradient_at(*objective, c.h);
    double scale = 0.0;
    for (const double g : gradient) scale = std::max(scale, std::fabs(g));
    for (std::size_t j = 0; j < c.h.size(); ++j) {
      const double difference = central_difference(
          [&](double d) {
            std::vector<double> h = c.h;
            h[j] += d;
            return value_at(*reference, h);
          },
          step_for(c.h[j]));
      EXPECT_NEAR(gradient[j], difference, derivative_tolerance * std::max(scale, 1e-2))
          << "entry " << j;
    }
  }
}

TEST(AloocvDerivatives, HessianMatchesDifferencesOfTheGradient) {
  for (const derivative_case& c : cases()) {
    SCOPED_TRACE(describe(c));
    auto objective = make_case_objective(c);
    auto reference = make_reference_objective(c);
    const index_t m = static_cast<index_t>(c.h.size());
    n_array<double, 2, symmetric_structure> hessian(m, m);
    std::vector<double> gradient(c.h.size());
    ASSERT_TRUE(objective->compute_gradient_and_hessian(view_of(c.h), view_of(gradient), hessian));
    double scale = 0.0;
    for (index_t k = 0; k < m; ++k)
      for (index_t j = k; j < m; ++j) scale = std::max(scale, std::fabs(hessian(j, k)));
    for (index_t k = 0; k < m; ++k) {
      for (index_t j = k; j < m; ++j) {
        const double difference = central_difference(
            [&](double d) {
              std::vector<double> h = c.h;
              at(h, k) += d;
              return gradient_at(*reference, h)[static_cast<std::size_t>(j)];
            },
            step_for(at(c.h, k)));
        EXPECT_NEAR(hessian(j, k), difference, derivative_tolerance * std::max(scale, 1e-2))
            << "entry (" << j << ", " << k << ")";
      }
    }
  }
}

TEST(AloocvDerivatives, HessianMatchesSecondDifferencesOfTheValue) {
  for (const derivative_case& c : cases()) {
    // The lasso and elastic-net cases put weights inside the smoothing band,
    // where the criterion's curvature changes over the band's width: second
    // differences of the value would need steps far below it. Differences of
    // the gradient cover them above.
    if (c.penalty == penalty_kind::lasso || c.penalty == penalty_kind::elastic) continue;
    SCOPED_TRACE(describe(c));
    auto objective = make_case_objective(c);
    auto reference = make_reference_objective(c);
    const index_t m = static_cast<index_t>(c.h.size());
    n_array<double, 2, symmetric_structure> hessian(m, m);
    std::vector<double> gradient(c.h.size());
    ASSERT_TRUE(objective->compute_gradient_and_hessian(view_of(c.h), view_of(gradient), hessian));
    double scale = 0.0;
    for (index_t k = 0; k < m; ++k)
      for (index_t j = k; j < m; ++j) scale = std::max(scale, std::fabs(hessian(j, k)));
    const double center = value_at(*reference, c.h);
    for (std::size_t k = 0; k < c.h.size(); ++k) {
      for (std::size_t j = k; j < c.h.size(); ++j) {
        const double dj = 3 * step_for(c.h[j]);
        const double dk = 3 * step_for(c.h[k]);
        auto shifted = [&](double sj, double sk) {
          std::vector<double> h = c.h;
          h[j] += sj * dj;
          h[k] += sk * dk;
          return value_at(*reference, h);
        };
        // Second differences at steps s dj and s dk: for j = k both half
        // shifts land on h_j, a step of s dj; otherwise the four-point mixed
        // difference. Each is the entry plus a s² + O(s⁴), so Richardson's
        // (4 D(1) - D(2)) / 3 is the entry to O(s⁴).
        auto second_difference = [&](double s) {
          return j == k ? (shifted(s / 2, s / 2) - 2 * center + shifted(-s / 2, -s / 2)) /
                              (s * s * dj * dj)
                        : (shifted(s, s) - shifted(s, -s) - shifted(-s, s) + shifted(-s, -s)) /
                              (4 * s * s * dj * dk);
        };
        const double difference = (4 * second_difference(1) - second_difference(2)) / 3;
        EXPECT_NEAR(hessian(static_cast<index_t>(j), static_cast<index_t>(k)), difference,
                    derivative_tolerance * std::max(scale, 1e-2))
            << "entry (" << j << ", " << k << ")";
      }
    }
  }
}

TEST(AloocvDerivatives, WritesOnlyTheLowerTriangle) {
  const derivative_case& c = cases()[5];
  auto objective = make_case_objective(c);
  const index_t m = static_cast<index_t>(c.h.size());
  n_array<double, 2> storage(m, m);
  std::fill_n(storage.data(), m * m, -12345.0);
  std::vector<double> gradient(c.h.size());
  ASSERT_TRUE(objective->compute_gradient_and_hessian(
      view_of(c.h), view_of(gradient),
      n_array_view<double, 2, symmetric_structure>(storage.data(), m, m)));
  for (index_t k = 0; k < m; ++k) {
    for (index_t j = 0; j < m; ++j) {
      if (j < k) {
        EXPECT_EQ(storage(j, k), -12345.0) << "upper entry (" << j << ", " << k << ")";
      } else {
        EXPECT_NE(storage(j, k), -12345.0) << "lower entry (" << j << ", " << k << ")";
      }
    }
  }
}

TEST(AloocvDerivatives, ValueGradientAndHessianTogetherMatchSeparateCalls) {
  const derivative_case& c = cases()[13];
  auto together = make_case_objective(c);
  auto separate = make_case_objective(c);
  const index_t m = static_cast<index_t>(c.h.size());
  double value = 0.0;
  std::vector<double> gradient(c.h.size());
  n_array<double, 2, symmetric_structure> hessian(m, m);
  ASSERT_TRUE(together->compute_value_gradient_and_hessian(view_of(c.h), value, view_of(gradient),
                                                           hessian));
  EXPECT_EQ(value, value_at(*separate, c.h));
  const std::vector<double> alone = gradient_at(*separate, c.h);
  n_array<double, 2, symmetric_structure> hessian_alone(m, m);
  ASSERT_TRUE(separate->compute_hessian(view_of(c.h), hessian_alone));
  for (index_t j = 0; j < m; ++j) {
    EXPECT_EQ(at(gradient, j), at(alone, j));
    for (index_t k = 0; k <= j; ++k) EXPECT_EQ(hessian(j, k), hessian_alone(j, k));
  }
}

TEST(AloocvDerivatives, ZeroWeightsGiveZeroGradient) {
  // Targets of zero: the weights are zero for every h, the ridge mixed
  // derivatives vanish identically, and the criterion is flat.
  const matrix x = random_matrix(12, 3, 111);
  aloocv_objective objective(tight_weight_optimizer(), make_link(loss_link_kind::l2),
                             make_penalty(penalty_kind::ridge, {0, 1, 2}), to_array(x),
                             to_array(std::vector<double>(12, 0.0)));
  const std::vector<double> h = {0.5, 1.0, 1.5};
  std::vector<double> gradient(3, not_a_number);
  n_array<double, 2, symmetric_structure> hessian(3, 3);
  ASSERT_TRUE(objective.compute_gradient_and_hessian(view_of(h), view_of(gradient), hessian));
  for (index_t j = 0; j < 3; ++j) {
    EXPECT_EQ(at(gradient, j), 0.0);
    for (index_t k = 0; k <= j; ++k) EXPECT_EQ(hessian(j, k), 0.0);
  }
}

TEST(AloocvDerivatives, SingleHyperparameter) {
  // One pair: every pair term lands on Hessian(0, 0).
  const derivative_case c{loss_link_kind::logistic_log_likelihood, penalty_kind::ridge, 30, 4,
                          {0, 0, 0, 0}, {0.8}};
  auto objective = make_case_objective(c);
  n_array<double, 2, symmetric_structure> hessian(1, 1);
  std::vector<double> gradient(1);
  ASSERT_TRUE(objective->compute_gradient_and_hessian(view_of(c.h), view_of(gradient), hessian));
  const double difference = central_difference(
      [&](double d) { return gradient_at(*objective, {c.h[0] + d})[0]; }, step_for(c.h[0]));
  EXPECT_NEAR(hessian(0, 0), difference, 3e-5 * std::max(std::fabs(hessian(0, 0)), 1e-2));
}

}  // namespace
}  // namespace norla::model::linear_linked_detail
