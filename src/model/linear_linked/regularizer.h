// The penalty r(w; h) of the linear-linked models, a function of the weights w
// and of the hyperparameters h tuned by the leave-one-out search.
#pragma once

#include <algorithm>
#include <cstdint>

#include "model/linear_linked/sparse_matrix.h"
#include "n_array/n_array.h"

namespace norla::model {

enum class regularizer_status : std::int32_t {
  ok = 0,         // output written and usable
  undefined = 1,  // some output entry is not finite
  // The quantity is zero everywhere. The output may or may not have been
  // written and must not be read: treat it as zeros or skip the addition.
  identically_zero = 2,
};

// Row of the hyperparameter pair (a, b) among the m(m + 1)/2 pairs of m
// hyperparameters, either order: with l = min(a, b), k = max(a, b) the row is
// l m - l (l - 1)/2 + (k - l), so the pairs run (0,0), (0,1), ..., (0,m-1),
// (1,1), ....
constexpr index_t hyperparameter_pair_index(index_t a, index_t b, index_t m) {
  const index_t l = std::min(a, b);
  const index_t k = std::max(a, b);
  return l * m - l * (l - 1) / 2 + (k - l);
}

// Number of packed hyperparameter pairs of m hyperparameters.
constexpr index_t num_hyperparameter_pairs(index_t m) { return m * (m + 1) / 2; }

// A separable penalty r(w; h) = sum_i rho(w_i; hyperparameters of i's group).
// Its derivatives in w are diagonal and exchanged as dense vectors; its mixed
// derivatives in w and h are exchanged as sparse matrices whose rows are
// hyperparameters (or packed pairs of them) and whose columns are variables.
//
// Every operation but initial_hyperparameters takes num_hyperparameters()
// entries of h and one weight per variable (and an output of that size);
// other sizes are a broken caller invariant and end in panic.
class regularizer {
 public:
  virtual ~regularizer() = default;

  virtual index_t num_hyperparameters() const = 0;

  // Degree of r as a polynomial in w; the largest 64-bit integer when it is
  // not one.
  virtual index_t degree() const;

  // Whether the inner solver and inverse-Hessian operator for more features
  // than samples may be used with this penalty.
  virtual bool supports_woodbury_solve() const;

  // Writes the starting hyperparameters into every entry of out.
  virtual void initial_hyperparameters(n_array_view<double, 1> out) const = 0;

  // r(w; h); true exactly when it is finite.
  virtual bool value(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                     double& result) const = 0;

  // out_i = d^k r / dw_i^k.
  virtual regularizer_status derivative1(n_array_view<const double, 1> h,
                                         n_array_view<const double, 1> w,
                                         n_array_view<double, 1> out) const = 0;
  virtual regularizer_status derivative2(n_array_view<const double, 1> h,
                                         n_array_view<const double, 1> w,
                                         n_array_view<double, 1> out) const = 0;
  // Default: identically zero, nothing written.
  virtual regularizer_status derivative3(n_array_view<const double, 1> h,
                                         n_array_view<const double, 1> w,
                                         n_array_view<double, 1> out) const;
  virtual regularizer_status derivative4(n_array_view<const double, 1> h,
                                         n_array_view<const double, 1> w,
                                         n_array_view<double, 1> out) const;

  // Entry (j, i) = d/dh_j of d^k r / dw_i^k, one row per hyperparameter; the
  // pair forms hold d^2/dh_j dh_l in the row hyperparameter_pair_index(j, l).
  // ok replaces out by the result; identically_zero leaves out as it was.
  virtual regularizer_status derivative1_hyper1(n_array_view<const double, 1> h,
                                                n_array_view<const double, 1> w,
                                                sparse_matrix& out) const = 0;
  virtual regularizer_status derivative1_hyper2(n_array_view<const double, 1> h,
                                                n_array_view<const double, 1> w,
                                                sparse_matrix& out) const = 0;
  virtual regularizer_status derivative2_hyper1(n_array_view<const double, 1> h,
                                                n_array_view<const double, 1> w,
                                                sparse_matrix& out) const = 0;
  virtual regularizer_status derivative2_hyper2(n_array_view<const double, 1> h,
                                                n_array_view<const double, 1> w,
                                                sparse_matrix& out) const = 0;
  // Default: identically zero, out untouched.
  virtual regularizer_status derivative3_hyper1(n_array_view<const double, 1> h,
                                                n_array_view<const double, 1> w,
                                                sparse_matrix& out) const;
};

}  // namespace norla::model
