#include "model/linear_linked/detail/smoothing_system.h"

#include <algorithm>
#include <limits>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/panic.h"

namespace norla::model::regularizer_detail {
namespace {

constexpr int order = 5;

// Trivially destructible, so it outlives every thread still using it at exit.
struct derivative_matching_factorization {
  double a[order * order];  // Householder vectors below the diagonal, R on and above
  double tau[order];
  bool factored;
};

// A_kj = e_j! / (e_j - k)!, the k-th derivative of a^(e_j) at a = 1.
derivative_matching_factorization factor_derivative_matching_matrix() {
  constexpr int exponents[order] = {2, 4, 5, 6, 7};
  derivative_matching_factorization f{};
  for (int j = 0; j < order; ++j) {
    double falling = 1.0;
    for (int k = 0; k < order; ++k) {
      f.a[k + j * order] = falling;
      falling *= static_cast<double>(exponents[j] - k);
    }
  }
  f.factored = lapack::geqrf(order, order, f.a, order, f.tau) == 0;
  return f;
}

const derivative_matching_factorization& shared_factorization() {
  static const derivative_matching_factorization factorization =
      factor_derivative_matching_matrix();
  return factorization;
}

}  // namespace

smoothing_system::smoothing_system(double smoothing_threshold)
    : smoothing_threshold_(smoothing_threshold) {
  const derivative_matching_factorization& f = shared_factorization();
  q_.flag = 0;
  q_.trans = 0;
  q_.data = f.a;
  q_.rows = order;
  q_.cols = order;
  q_.stride = 1;
  q_.leading_dimension = order;
  q_.tau = {f.tau, order};
  r_ = {f.a, order, order};
  factored_ = f.factored;
}

void smoothing_system::solve(const std::array<double, 5>& targets,
                             n_array_view<double, 1> coefficients) const {
  if (coefficients.size() != order)
    panic("smoothing coefficients need five entries", __LINE__, __FILE__);
  double scale = 1.0;
  for (int k = 0; k < order; ++k) {
    coefficients[k] = targets[static_cast<std::size_t>(k)] * scale;
    scale *= smoothing_threshold_;
  }
  // ormqr sets each reflector's diagonal entry of the factor to 1 while it
  // applies that reflector and restores it afterwards: it writes to the factor.
  // Each solve therefore hands it a copy, and the shared factorization stays
  // read-only for the other threads solving at the same time.
  double factor[order * order];
  std::copy_n(q_.data, order * order, factor);
  const bool applied =
      factored_ && lapack::ormqr(blas::left, blas::transpose, order, 1, order, factor,
                                 q_.leading_dimension, q_.tau.data(), coefficients.data(),
                                 order) == 0;
  if (!applied) {
    std::fill(coefficients.begin(), coefficients.end(),
              std::numeric_limits<double>::quiet_NaN());
    return;
  }
  blas::trsv(blas::upper, blas::no_transpose, blas::non_unit, order, r_.data(), r_.rows(),
             coefficients.data(), 1);
}

}  // namespace norla::model::regularizer_detail
