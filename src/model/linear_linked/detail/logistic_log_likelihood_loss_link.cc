#include "model/linear_linked/detail/logistic_log_likelihood_loss_link.h"

#include <cmath>
#include <limits>

#include "model/linear_linked/detail/loss_link_support.h"

namespace norla::model::loss_link_detail {

// With s = s(u) and b = 1 - s, the derivatives below hold for y = +1 and y = -1
// alike: l'' = s b is even in y, and the higher ones follow from s' = s b.

index_t logistic_log_likelihood_loss_link::degree() const {
  return std::numeric_limits<index_t>::max();
}

void logistic_log_likelihood_loss_link::inverse_link(n_array_view<const double, 1> u,
                                                     n_array_view<double, 1> out) const {
  apply_elementwise(u, out, logistic_sigmoid);
}

// log(1 + e^t) with t = -y u, as max(t, 0) + log1p(e^-|t|): exp never
// overflows, so a large margin of the wrong sign costs about t, not +inf.
bool logistic_log_likelihood_loss_link::l(n_array_view<const double, 1> y,
                                          n_array_view<const double, 1> u,
                                          n_array_view<double, 1> out) const {
  apply_elementwise(y, u, out, [](double yi, double ui) {
    const double t = (-yi) * ui;
    return t > 0.0 ? t + std::log1p(std::exp(-t)) : std::log1p(std::exp(t));
  });
  return true;
}

// l' = -y / (e^(y u) + 1): tends to -y or to a zero of the sign of -y.
bool logistic_log_likelihood_loss_link::l_derivative1(n_array_view<const double, 1> y,
                                                      n_array_view<const double, 1> u,
                                                      n_array_view<double, 1> out) const {
  apply_elementwise(y, u, out,
                    [](double yi, double ui) { return -yi / (std::exp(yi * ui) + 1.0); });
  return true;
}

bool logistic_log_likelihood_loss_link::l_derivative2(n_array_view<const double, 1> /*y*/,
                                                      n_array_view<const double, 1> u,
                                                      n_array_view<double, 1> out) const {
  apply_elementwise(u, out, [](double ui) {
    const auto [s, b] = logistic_sigmoid_pair(ui);
    return b * s;
  });
  return true;
}

// (s b)' = s b (b - s).
bool logistic_log_likelihood_loss_link::l_derivative3(n_array_view<const double, 1> /*y*/,
                                                      n_array_view<const double, 1> u,
                                                      n_array_view<double, 1> out) const {
  apply_elementwise(u, out, [](double ui) {
    const auto [s, b] = logistic_sigmoid_pair(ui);
    return s * b * (b - s);
  });
  return true;
}

// (s b (b - s))' = s b (b - s)^2 - 2 s^2 b^2 = s b (s^2 + b^2) - 4 s^2 b^2.
bool logistic_log_likelihood_loss_link::l_derivative4(n_array_view<const double, 1> /*y*/,
                                                      n_array_view<const double, 1> u,
                                                      n_array_view<double, 1> out) const {
  apply_elementwise(u, out, [](double ui) {
    const auto [s, b] = logistic_sigmoid_pair(ui);
    return s * b * (s * s + b * b) - 4.0 * s * s * b * b;
  });
  return true;
}

}  // namespace norla::model::loss_link_detail
