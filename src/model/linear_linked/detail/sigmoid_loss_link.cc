#include "model/linear_linked/detail/sigmoid_loss_link.h"

#include <cmath>
#include <limits>

#include "model/linear_linked/detail/loss_link_support.h"

namespace norla::model::loss_link_detail {

// l = -s(y u). For y = +1 or -1, s(y u)(1 - s(y u)) = s b with s = s(u),
// b = 1 - s, and each derivative of s(y u) brings out one factor y; so the odd
// powers of y reduce to y and the even ones to 1.

index_t sigmoid_loss_link::degree() const { return std::numeric_limits<index_t>::max(); }

void sigmoid_loss_link::inverse_link(n_array_view<const double, 1> u,
                                     n_array_view<double, 1> out) const {
  apply_elementwise(u, out, logistic_sigmoid);
}

bool sigmoid_loss_link::l(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                          n_array_view<double, 1> out) const {
  apply_elementwise(y, u, out,
                    [](double yi, double ui) { return -1.0 / (std::exp((-yi) * ui) + 1.0); });
  return true;
}

// l' = -y s b.
bool sigmoid_loss_link::l_derivative1(n_array_view<const double, 1> y,
                                      n_array_view<const double, 1> u,
                                      n_array_view<double, 1> out) const {
  apply_elementwise(y, u, out, [](double yi, double ui) {
    const auto [s, b] = logistic_sigmoid_pair(ui);
    return (-yi * s) * b;
  });
  return true;
}

// l'' = y s b (s - b).
bool sigmoid_loss_link::l_derivative2(n_array_view<const double, 1> y,
                                      n_array_view<const double, 1> u,
                                      n_array_view<double, 1> out) const {
  apply_elementwise(y, u, out, [](double yi, double ui) {
    const auto [s, b] = logistic_sigmoid_pair(ui);
    return ((yi * b) * s) * (s - b);
  });
  return true;
}

// l''' = y (4 s^2 b^2 - s b (s^2 + b^2)).
bool sigmoid_loss_link::l_derivative3(n_array_view<const double, 1> y,
                                      n_array_view<const double, 1> u,
                                      n_array_view<double, 1> out) const {
  apply_elementwise(y, u, out, [](double yi, double ui) {
    const auto [s, b] = logistic_sigmoid_pair(ui);
    return yi * (4.0 * s * s * b * b - s * b * (s * s + b * b));
  });
  return true;
}

// l'''' = y (s b (s - b)(s^2 + b^2) - 10 s^2 b^2 (s - b)).
bool sigmoid_loss_link::l_derivative4(n_array_view<const double, 1> y,
                                      n_array_view<const double, 1> u,
                                      n_array_view<double, 1> out) const {
  apply_elementwise(y, u, out, [](double yi, double ui) {
    const auto [s, b] = logistic_sigmoid_pair(ui);
    return yi * (s * b * (s - b) * (s * s + b * b) - 10.0 * s * s * b * b * (s - b));
  });
  return true;
}

}  // namespace norla::model::loss_link_detail
