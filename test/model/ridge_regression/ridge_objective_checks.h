// Finite-difference checks shared by the tests of the ridge criteria.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "model/ridge_regression/ridge_regression_objective.h"
#include "ridge_test_support.h"

namespace norla::model::ridge_regression_detail::testing {

// The view points into v's storage, so it is only valid while v is alive and unresized.
inline n_array_view<const double, 1> view_of(const std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}

// A failed call is recorded by EXPECT_TRUE but does not stop the test, and the returned value is
// then not meaningful.
inline double value_at(ridge_regression_objective& objective, const std::vector<double>& lambda) {
  double value = 0.0;
  EXPECT_TRUE(objective.compute_value(view_of(lambda), value));
  return value;
}

inline std::vector<double> gradient_at(ridge_regression_objective& objective,
                                       const std::vector<double>& lambda) {
  std::vector<double> g(lambda.size());
  EXPECT_TRUE(objective.compute_gradient(view_of(lambda), {g.data(), index_t(g.size())}));
  return g;
}

// Value, gradient and Hessian at lambda are all reported undefined.
inline void expect_undefined(ridge_regression_objective& objective,
                             const std::vector<double>& lambda) {
  const index_t k = static_cast<index_t>(lambda.size());
  double value = 0.0;
  std::vector<double> gradient(lambda.size());
  n_array<double, 2, symmetric_structure> hessian(k, k);
  EXPECT_FALSE(objective.compute_value(view_of(lambda), value));
  EXPECT_FALSE(objective.compute_gradient(view_of(lambda), {gradient.data(), k}));
  EXPECT_FALSE(objective.compute_hessian(view_of(lambda), hessian));
}

// The analytic gradient against central differences of the value, and the
// analytic Hessian against central differences of the analytic gradient.
inline void expect_derivatives_match_differences(ridge_regression_objective& objective,
                                                 const std::vector<double>& lambda) {
  const index_t k = static_cast<index_t>(lambda.size());
  const std::vector<double> gradient = gradient_at(objective, lambda);
  const std::vector<double> numeric = numeric_gradient(
      [&](const std::vector<double>& x) { return value_at(objective, x); }, lambda);
  // The tolerance scale is the larger of 1e-3·|value| and the largest finite-difference entry, so
  // near-zero gradient entries are judged against the function's size rather than absolutely.
  double scale = std::fabs(value_at(objective, lambda)) * 1e-3;
  for (double g : numeric) scale = std::max(scale, std::fabs(g));
  for (index_t j = 0; j < k; ++j)
    EXPECT_NEAR(gradient[j], numeric[j], 1e-6 * scale) << "gradient entry " << j;

  n_array<double, 2, symmetric_structure> hessian(k, k);
  ASSERT_TRUE(objective.compute_hessian(view_of(lambda), hessian));
  // The Hessian scale starts from 1e-3 of the gradient scale and grows to the largest differenced
  // gradient entry.
  double hessian_scale = 1e-3 * scale;
  std::vector<std::vector<double>> columns(k);
  for (index_t l = 0; l < k; ++l) {
    // Column l holds the finite differences of gradient entry l over every λ_j.
    columns[l] = numeric_gradient(
        [&](const std::vector<double>& x) { return gradient_at(objective, x)[l]; }, lambda);
    for (double h : columns[l]) hessian_scale = std::max(hessian_scale, std::fabs(h));
  }
  // Only j ≤ l is compared, since the symmetric Hessian stores its lower triangle.
  for (index_t l = 0; l < k; ++l)
    for (index_t j = 0; j <= l; ++j)
      EXPECT_NEAR(hessian(l, j), columns[l][j], 1e-6 * hessian_scale)
          << "Hessian entry (" << l << ", " << j << ")";
}

// The combined gradient-and-Hessian operation gives what the two separate
// operations give, with outputs larger than k zeroed beyond k.
inline void expect_combined_derivatives_match_separate(ridge_regression_objective& objective,
                                                       const std::vector<double>& lambda) {
  const index_t k = static_cast<index_t>(lambda.size());
  // Outputs are one larger than k, and the combined ones are prefilled with 9, so the extra
  // entries must be written as zero.
  n_array<double, 1> gradient(k + 1), combined_gradient(k + 1);
  n_array<double, 2, symmetric_structure> hessian(k + 1, k + 1), combined_hessian(k + 1, k + 1);
  std::fill_n(combined_gradient.data(), k + 1, 9.0);
  std::fill_n(combined_hessian.data(), (k + 1) * (k + 1), 9.0);
  ASSERT_TRUE(objective.compute_gradient(view_of(lambda), gradient));
  ASSERT_TRUE(objective.compute_hessian(view_of(lambda), hessian));
  ASSERT_TRUE(
      objective.compute_gradient_and_hessian(view_of(lambda), combined_gradient, combined_hessian));
  // EXPECT_EQ demands bitwise equality, not a tolerance.
  for (index_t j = 0; j <= k; ++j) {
    EXPECT_EQ(combined_gradient[j], gradient[j]) << "gradient entry " << j;
    for (index_t l = j; l <= k; ++l)
      EXPECT_EQ(combined_hessian(l, j), hessian(l, j)) << "Hessian entry (" << l << ", " << j << ")";
  }
  EXPECT_EQ(combined_gradient[k], 0.0);
  EXPECT_EQ(combined_hessian(k, k), 0.0);
}

}  // namespace norla::model::ridge_regression_detail::testing
