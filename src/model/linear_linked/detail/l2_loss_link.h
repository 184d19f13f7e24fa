// The squared error l(y, u) = (u - y)^2, a polynomial of degree 2 in u.
#pragma once

#include "model/linear_linked/linear_loss_link.h"

namespace norla::model::loss_link_detail {

// Squared-error loss link l(y, u) = (u - y)^2 with the identity as inverse link. It reports degree
// 2 and reports that it supports the Woodbury solve. Its derivatives in u are 2(u - y), the
// constant 2, and zero for orders three and four. Every evaluation returns true.
class l2_loss_link final : public linear_loss_link {
 public:
  index_t degree() const override;
  bool supports_woodbury_solve() const override { return true; }
  void inverse_link(n_array_view<const double, 1> u, n_array_view<double, 1> out) const override;
  bool l(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
         n_array_view<double, 1> out) const override;
  bool l_derivative1(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override;
  bool l_derivative2(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override;
  bool l_derivative3(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override;
  bool l_derivative4(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const override;
};

}  // namespace norla::model::loss_link_detail
