/*
 * Evaluates the bridge penalty phi(w) = |w|^q with q = kappa^2 + 1, together with its
 * w-derivatives up to order 4 and their first and second derivatives in kappa. Outside the
 * smoothing band, the order-k derivative is d[k] |w|^(q-k), signed for odd k. The kappa
 * derivatives follow from dq/dkappa = 2 kappa. Inside the band, a polynomial from caller-supplied
 * coefficient arrays replaces the power. make_bridge_smoothing_targets computes the same
 * quantities at w equal to the threshold.
 */
#include "model/linear_linked/detail/bridge_power.h"

#include <cmath>

#include "model/linear_linked/detail/smoothing_polynomial.h"

namespace norla::model::regularizer_detail {

// d[k] is the falling factorial q(q-1)...(q-k+1), and d_dq and d_dq2 are its first and second
// derivatives in q. For example, q = 3 gives d = {1, 3, 6, 6, 0}, d_dq[3] = 11 and d_dq2[3] = 12.
power_factors make_power_factors(double q) {
  const double q1 = q - 1.0;
  const double q2 = q - 2.0;
  const double q3 = q - 3.0;
  power_factors f;
  f.d = {1.0, q, q * q1, q * q1 * q2, q * q1 * q2 * q3};
  f.d_dq = {0.0, 1.0, 2.0 * q - 1.0, q1 * q2 + q * q2 + q * q1,
            q1 * q2 * q3 + q * q2 * q3 + q * q1 * q3 + q * q1 * q2};
  f.d_dq2 = {0.0, 0.0, 2.0, 6.0 * q - 6.0, 12.0 * q * q - 36.0 * q + 22.0};
  return f;
}

bridge_smoothing_targets make_bridge_smoothing_targets(double kappa, double smoothing_threshold) {
  const double q = kappa * kappa + 1.0;
  const power_factors f = make_power_factors(q);
  const double abs_eps = std::abs(smoothing_threshold);
  const double log_eps = std::log(abs_eps);
  const double sgn_eps = sign_of(smoothing_threshold);
  bridge_smoothing_targets t;
  for (std::size_t k = 0; k < 5; ++k) {
    double power = std::pow(abs_eps, q - static_cast<double>(k));
    // Odd-order derivatives of |w|^q are odd in w, so they carry the sign of the threshold.
    if (k % 2 == 1) power *= sgn_eps;
    const double dq = f.d_dq[k] + f.d[k] * log_eps;
    // Differentiating d[k] |eps|^(q-k) in q gives (d_dq + d log|eps|) times the power, and the
    // second derivative expands likewise. The chain rule then gives 2 kappa dq and 4 kappa^2 dq2 +
    // 2 dq.
    const double dq2 = f.d_dq2[k] + 2.0 * f.d_dq[k] * log_eps + f.d[k] * log_eps * log_eps;
    t.value[k] = f.d[k] * power;
    t.d_dkappa[k] = 2.0 * kappa * dq * power;
    t.d_dkappa2[k] = 4.0 * kappa * kappa * dq2 * power + 2.0 * dq * power;
  }
  return t;
}

// Only the pointers are stored, so the three coefficient arrays must outlive this object.
bridge_group_power::bridge_group_power(double kappa, double smoothing_threshold,
                                       const double* coefficients,
                                       const double* coefficients_dkappa,
                                       const double* coefficients_dkappa2)
    : kappa_(kappa),
      smoothing_threshold_(smoothing_threshold),
      factors_(make_power_factors(kappa * kappa + 1.0)),
      coefficients_(coefficients),
      coefficients_dkappa_(coefficients_dkappa),
      coefficients_dkappa2_(coefficients_dkappa2) {}

double bridge_group_power::signed_power(double w, int order) const {
  const double q = kappa_ * kappa_ + 1.0;
  // For example, kappa = 1 (q = 2), order 1 and w = -3 give -3. phi multiplies this by d[1] = 2,
  // giving -6, the derivative of w^2 at -3.
  const double power = std::pow(std::abs(w), q - static_cast<double>(order));
  return order % 2 == 1 ? power * sign_of(w) : power;
}

double bridge_group_power::phi(double w, int order) const {
  // Inside the band the polynomial is used instead, so neither log|w| nor a negative power of |w|
  // is evaluated there.
  if (in_smoothing_band(w, smoothing_threshold_))
    return smoothed_in_band(coefficients_, smoothing_threshold_, w, order);
  return factors_.d[static_cast<std::size_t>(order)] * signed_power(w, order);
}

double bridge_group_power::phi_dkappa(double w, int order) const {
  if (in_smoothing_band(w, smoothing_threshold_))
    return smoothed_in_band(coefficients_dkappa_, smoothing_threshold_, w, order);
  const auto k = static_cast<std::size_t>(order);
  const double log_w = std::log(std::abs(w));
  return 2.0 * kappa_ * (factors_.d_dq[k] + factors_.d[k] * log_w) * signed_power(w, order);
}

double bridge_group_power::phi_dkappa2(double w, int order) const {
  if (in_smoothing_band(w, smoothing_threshold_))
    return smoothed_in_band(coefficients_dkappa2_, smoothing_threshold_, w, order);
  const auto k = static_cast<std::size_t>(order);
  const double log_w = std::log(std::abs(w));
  const double dq = factors_.d_dq[k] + factors_.d[k] * log_w;
  const double dq2 =
      factors_.d_dq2[k] + 2.0 * factors_.d_dq[k] * log_w + factors_.d[k] * log_w * log_w;
  return (4.0 * kappa_ * kappa_ * dq2 + 2.0 * dq) * signed_power(w, order);
}

}  // namespace norla::model::regularizer_detail
