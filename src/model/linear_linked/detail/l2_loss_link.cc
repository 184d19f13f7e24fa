/*
 * Squared-error loss with the identity as inverse link. Each derivative is taken in u, is written
 * entry by entry through apply_elementwise or a fill, and returns true.
 */
#include "model/linear_linked/detail/l2_loss_link.h"

#include <algorithm>

#include "model/linear_linked/detail/loss_link_support.h"

namespace norla::model::loss_link_detail {

// Degree 2 agrees with the third and fourth derivatives below being identically zero.
index_t l2_loss_link::degree() const { return 2; }

void l2_loss_link::inverse_link(n_array_view<const double, 1> u,
                                n_array_view<double, 1> out) const {
  // The identity: the prediction is the linear predictor itself.
  apply_elementwise(u, out, [](double ui) { return ui; });
}

bool l2_loss_link::l(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                     n_array_view<double, 1> out) const {
  apply_elementwise(y, u, out, [](double yi, double ui) {
    // The residual is taken as u - y, so the first derivative 2(u - y) is positive when u
    // overshoots. For example, y = 1 and u = 3 give l = 4 and l' = 4.
    const double r = ui - yi;
    return r * r;
  });
  return true;
}

bool l2_loss_link::l_derivative1(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                                 n_array_view<double, 1> out) const {
  apply_elementwise(y, u, out, [](double yi, double ui) {
    const double r = ui - yi;
    return r + r;
  });
  return true;
}

// The constant curvature: y and u are not read, so a NaN input is ignored.
bool l2_loss_link::l_derivative2(n_array_view<const double, 1> /*y*/,
                                 n_array_view<const double, 1> /*u*/,
                                 n_array_view<double, 1> out) const {
  std::fill(out.begin(), out.end(), 2.0);
  return true;
}

bool l2_loss_link::l_derivative3(n_array_view<const double, 1> /*y*/,
                                 n_array_view<const double, 1> /*u*/,
                                 n_array_view<double, 1> out) const {
  // The third and fourth derivatives vanish for a quadratic, so the inputs are again left unread.
  std::fill(out.begin(), out.end(), 0.0);
  return true;
}

bool l2_loss_link::l_derivative4(n_array_view<const double, 1> /*y*/,
                                 n_array_view<const double, 1> /*u*/,
                                 n_array_view<double, 1> out) const {
  std::fill(out.begin(), out.end(), 0.0);
  return true;
}

}  // namespace norla::model::loss_link_detail
