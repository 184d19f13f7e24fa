// The per-sample loss l(y, u) of a linear-linked model, compared between a
// target y and a linear predictor u, with its derivatives in u.
#pragma once

#include <cstdint>
#include <memory>

#include "n_array/n_array.h"

namespace norla::model {

// Selects a link in make_linear_loss_link; unknown values give the logistic
// log-likelihood.
enum class loss_link_kind : std::int32_t {
  logistic_log_likelihood = 0,
  l2 = 1,
  sigmoid = 2,
};

// Element-wise loss and link. Every operation loops over the output's size and
// reads entry i of y and u before writing entry i of the output, so an output
// may alias u. The inputs must be at least as long as the output.
//
// The classification links expect y in {-1, +1}: several of their derivative
// formulas use y * y = 1 and do not read y.
class linear_loss_link {
 public:
  virtual ~linear_loss_link() = default;

  // Highest order in u of a derivative of l that does not vanish identically;
  // the largest 64-bit integer when l is not a polynomial in u.
  virtual index_t degree() const = 0;

  // Whether the inner solver and inverse-Hessian operator for more features
  // than samples may be used with this link.
  virtual bool supports_woodbury_solve() const = 0;

  // out_i = g^-1(u_i): the predicted mean, or the probability of the label +1.
  virtual void inverse_link(n_array_view<const double, 1> u, n_array_view<double, 1> out) const = 0;

  // out_i = d^k l / du^k at (y_i, u_i). False when the link cannot define the
  // quantity; the links here always return true.
  virtual bool l(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                 n_array_view<double, 1> out) const = 0;
  virtual bool l_derivative1(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                             n_array_view<double, 1> out) const = 0;
  virtual bool l_derivative2(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                             n_array_view<double, 1> out) const = 0;
  virtual bool l_derivative3(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                             n_array_view<double, 1> out) const = 0;
  virtual bool l_derivative4(n_array_view<const double, 1> y, n_array_view<const double, 1> u,
                             n_array_view<double, 1> out) const = 0;
};

// l2 gives the squared error, sigmoid the sigmoid loss, anything else the
// logistic log-likelihood.
std::unique_ptr<linear_loss_link> make_linear_loss_link(loss_link_kind kind);

}  // namespace norla::model
