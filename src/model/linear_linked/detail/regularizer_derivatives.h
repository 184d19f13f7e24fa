// The regularizer's derivatives that the leave-one-out gradient and Hessian
// need, gathered once per evaluation.
#pragma once

#include "model/linear_linked/sparse_matrix.h"
#include "n_array/n_array.h"

namespace norla::model::linear_linked_detail {

// m hyperparameters, P = m(m + 1)/2 packed pairs (hyperparameter_pair_index),
// p weights. A sparse member left at 0 x 0 and a dense member left empty are
// identically zero.
struct regularizer_derivatives {
  sparse_matrix derivative1_hyper1;  // m x p: d/dh_j of dr/dw_i
  sparse_matrix derivative1_hyper2;  // P x p: d^2/dh_j dh_k of dr/dw_i
  sparse_matrix derivative2_hyper1;  // m x p: d/dh_j of d^2r/dw_i^2
  sparse_matrix derivative2_hyper2;  // P x p: d^2/dh_j dh_k of d^2r/dw_i^2
  n_array_view<const double, 1> derivative3;  // p: d^3r/dw_i^3
  sparse_matrix derivative3_hyper1;  // m x p: d/dh_j of d^3r/dw_i^3
  n_array_view<const double, 1> derivative4;  // p: d^4r/dw_i^4
};

// Whether a gathered member holds any entry to read.
inline bool is_present(const sparse_matrix& matrix) { return matrix.rows * matrix.cols != 0; }
inline bool is_present(n_array_view<const double, 1> diagonal) { return diagonal.size() != 0; }

}  // namespace norla::model::linear_linked_detail
