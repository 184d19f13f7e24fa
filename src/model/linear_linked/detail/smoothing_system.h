// Smoothing of a function f(w) = |w|^q near 0: inside the band |w| < eps it is
// replaced by
//
//   p(a) = c0 a^2 + c1 a^4 + c2 |a|^5 + c3 a^6 + c4 |a|^7,  a = w / eps,
//
// whose value and first four derivatives in w match f's at |w| = eps, so the
// smoothed function has four continuous derivatives.
#pragma once

#include <array>

#include "common/dense.h"
#include "n_array/n_array.h"

namespace norla::model::regularizer_detail {

// Solves for the coefficients c of p. The k-th derivative of p(w / eps) at
// w = eps is (A c)_k / eps^k, with A_kj the k-th derivative of |a|^(e_j),
// e = (2, 4, 5, 6, 7), at a = 1; A is factored once per process (QR) and the
// factorization is shared by every smoothed regularizer.
class smoothing_system {
 public:
  // Creates the shared factorization on first use (thread-safe).
  explicit smoothing_system(double smoothing_threshold);

  double smoothing_threshold() const { return smoothing_threshold_; }

  // c such that d^k/dw^k p(w / eps) at w = eps equals targets[k], k = 0 .. 4:
  // A c = (t_k eps^k). coefficients has 5 entries; all NaN if the kit fails.
  void solve(const std::array<double, 5>& targets, n_array_view<double, 1> coefficients) const;

 private:
  double smoothing_threshold_;
  householder_q_view q_;
  n_array_view<const double, 2> r_;
  bool factored_;
};

}  // namespace norla::model::regularizer_detail
