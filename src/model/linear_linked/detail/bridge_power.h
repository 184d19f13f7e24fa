// The smoothed power phi(w) = |w|^q of the bridge penalty, q = kappa^2 + 1,
// with its derivatives in w and in kappa.
//
// Outside the band (|w| >= eps) the k-th w-derivative is
//   D_k(q) |w|^(q - k) sgn(w)^k,  D_k = q (q - 1) ... (q - k + 1),
// and, with L = ln|w| and dq/dkappa = 2 kappa,
//   d/dkappa   = 2 kappa (D_k' + D_k L) |w|^(q - k) sgn(w)^k,
//   d2/dkappa2 = [4 kappa^2 (D_k'' + 2 D_k' L + D_k L^2) + 2 (D_k' + D_k L)] |w|^(q - k) sgn(w)^k.
// Inside the band phi is the smoothing polynomial matched to |w|^q at eps; its
// coefficients are linear in the targets, so the kappa-derivatives inside
// are polynomials with coefficients solved for the kappa-derivatives of the
// targets.
#pragma once

#include <array>

namespace norla::model::regularizer_detail {

// D_k(q) and its first and second derivatives in q, k = 0 .. 4.
struct power_factors {
  std::array<double, 5> d;
  std::array<double, 5> d_dq;
  std::array<double, 5> d_dq2;
};
power_factors make_power_factors(double q);

// The five targets (value and four w-derivatives of |w|^q at w = eps) of the
// coefficient set, and their first and second derivatives in kappa.
struct bridge_smoothing_targets {
  std::array<double, 5> value;
  std::array<double, 5> d_dkappa;
  std::array<double, 5> d_dkappa2;
};
bridge_smoothing_targets make_bridge_smoothing_targets(double kappa, double smoothing_threshold);

// phi of one group. The coefficient sets (5 entries each) are read only for
// weights inside the band and may be null when the band is empty.
class bridge_group_power {
 public:
  bridge_group_power(double kappa, double smoothing_threshold, const double* coefficients,
                     const double* coefficients_dkappa, const double* coefficients_dkappa2);

  // d^order phi / dw^order, order 0 .. 4.
  double phi(double w, int order) const;
  // Its first and second derivatives in kappa.
  double phi_dkappa(double w, int order) const;
  double phi_dkappa2(double w, int order) const;

 private:
  // |w|^(q - order) sgn(w)^order.
  double signed_power(double w, int order) const;

  double kappa_;
  double smoothing_threshold_;
  power_factors factors_;
  const double* coefficients_;
  const double* coefficients_dkappa_;
  const double* coefficients_dkappa2_;
};

}  // namespace norla::model::regularizer_detail
