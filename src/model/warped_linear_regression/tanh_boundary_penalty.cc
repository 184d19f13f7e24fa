/*
 * Adds a penalty on the amplitude and slope of each tanh step to a running value, gradient and
 * Hessian. The parameters are read in triples (a, b, c). Each method first checks the length and
 * then touches only indices k and k+1 of each triple. The offset c and all off-diagonal Hessian
 * entries stay unchanged. The methods add to their outputs, so callers must set them beforehand.
 */
#include "model/warped_linear_regression/tanh_boundary_penalty.h"

#include <cmath>
#include <stdexcept>

namespace norla::model::tanh_warper_detail {
namespace {

// Parameters come in steps (a, b, c); a partial step would make the loops
// below read past the end.
void check_whole_steps(n_array_view<const double, 1> parameters) {
  if (parameters.size() % 3 != 0) throw std::runtime_error("parameters are incorrect size");
}

// d/dθ g(|θ|) = g'(|θ|) sign(θ); the sign bit decides, so −0.0 counts as
// negative (g'(0) = 0 makes that harmless).
double signed_derivative(const boundary_penalty_function& g, double theta) {
  return std::copysign(g.derivative1(std::fabs(theta)), theta);
}

}  // namespace

boundary_penalty::boundary_penalty() : penalty_function(1.0, 1000.0, 1010.0) {}

boundary_penalty::~boundary_penalty() = default;

void boundary_penalty::add_value(n_array_view<const double, 1> parameters, double& value) const {
  check_whole_steps(parameters);
  // With six parameters, k = 0 uses indices 0 and 1 and k = 3 uses indices 3 and 4; the offsets at
  // 2 and 5 are skipped.
  for (index_t k = 0; k < parameters.size(); k += 3) {
    value += penalty_function.value(std::fabs(parameters[k]));
    value += penalty_function.value(std::fabs(parameters[k + 1]));
  }
}

void boundary_penalty::add_gradient(n_array_view<const double, 1> parameters,
                                    n_array_view<double, 1> gradient) const {
  check_whole_steps(parameters);
  // The gradient is indexed like the parameters, so a shorter gradient would be written past its
  // end.
  if (gradient.size() != parameters.size())
    throw std::runtime_error("gradient and parameters are mismatched");
  for (index_t k = 0; k < parameters.size(); k += 3) {
    gradient[k] += signed_derivative(penalty_function, parameters[k]);
    gradient[k + 1] += signed_derivative(penalty_function, parameters[k + 1]);
  }
}

void boundary_penalty::add_hessian(n_array_view<const double, 1> parameters,
                                   n_array_view<double, 2, symmetric_structure> hessian) const {
  check_whole_steps(parameters);
  if (hessian.rows() != parameters.size() || hessian.cols() != parameters.size())
    throw std::runtime_error("hessian and parameters are mismatched");
  for (index_t k = 0; k < parameters.size(); k += 3) {
    // Away from θ = 0 the sign factor squares to 1, so g''(|θ|) is also the curvature in θ. No
    // cross terms arise, because each term depends on a single parameter.
    hessian(k, k) += penalty_function.derivative2(std::fabs(parameters[k]));
    hessian(k + 1, k + 1) += penalty_function.derivative2(std::fabs(parameters[k + 1]));
  }
}

}  // namespace norla::model::tanh_warper_detail
