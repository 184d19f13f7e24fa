// The bridge penalty
//
//   r(w; h) = sum_g lambda_g^2 sum_{i in group g} phi_g(w_i),  q_g = kappa_g^2 + 1,
//
// with phi_g(w) = |w|^(q_g) smoothed inside |w| < eps (four continuous
// derivatives). Of the 2G hyperparameters, h[g] = lambda_g and
// h[G + g] = kappa_g. Fixed variables take no part, whatever their value.
//
// The smoothing matches |w|^q exactly only for q in {2, 4, 5, 6, 7}; elsewhere
// the polynomial need not be convex or positive inside the band.
#pragma once

#include "model/linear_linked/detail/smoothing_system.h"
#include "model/linear_linked/regularizer.h"
#include "model/variable_mapping.h"
#include "n_array/n_array.h"

namespace norla::model {

class bridge_regularizer final : public regularizer {
 public:
  bridge_regularizer(variable_mapping&& mapping, double smoothing_threshold);

  // 2G.
  index_t num_hyperparameters() const override;
  // 1.0 everywhere: scales 1 and exponents 2.
  void initial_hyperparameters(n_array_view<double, 1> out) const override;

  bool value(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
             double& result) const override;
  // derivative1 to derivative4 are 0.0 for fixed variables and never
  // identically zero.
  regularizer_status derivative1(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override;
  regularizer_status derivative2(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override;
  regularizer_status derivative3(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override;
  regularizer_status derivative4(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override;

  // Rows g (lambda_g) and G + g (kappa_g) of group g.
  regularizer_status derivative1_hyper1(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override;
  // Entries only in the pairs (g, g), (G + g, g) and (G + g, G + g).
  regularizer_status derivative1_hyper2(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override;
  regularizer_status derivative2_hyper1(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override;
  regularizer_status derivative2_hyper2(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override;
  regularizer_status derivative3_hyper1(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override;

 private:
  index_t num_groups() const { return mapping_.num_groups(); }
  regularizer_status dense_derivative(n_array_view<const double, 1> h,
                                      n_array_view<const double, 1> w,
                                      n_array_view<double, 1> out, int order) const;
  regularizer_status hyperparameter_rows(n_array_view<const double, 1> h,
                                         n_array_view<const double, 1> w, sparse_matrix& out,
                                         int order) const;
  regularizer_status hyperparameter_pair_rows(n_array_view<const double, 1> h,
                                              n_array_view<const double, 1> w,
                                              sparse_matrix& out, int order) const;

  variable_mapping mapping_;
  regularizer_detail::smoothing_system smoothing_;
};

}  // namespace norla::model
