// The lasso penalty r(w; h) = sum_i h_i^2 s(w_i), with s the absolute value
// smoothed inside |w| < eps (four continuous derivatives) and h_i the
// hyperparameter of variable i's group or its fixed value.
#pragma once

#include "model/linear_linked/detail/smoothed_absolute.h"
#include "model/linear_linked/regularizer.h"
#include "model/variable_mapping.h"
#include "n_array/n_array.h"

namespace norla::model {

class lasso_regularizer final : public regularizer {
 public:
  // A threshold of 0 (no smoothing) leaves the coefficients NaN; they are
  // never read since the band is empty.
  lasso_regularizer(variable_mapping&& mapping, double smoothing_threshold);

  index_t num_hyperparameters() const override;
  // 1.0 everywhere.
  void initial_hyperparameters(n_array_view<double, 1> out) const override;

  bool value(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
             double& result) const override;
  regularizer_status derivative1(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override;
  // derivative2 to derivative4 are identically zero (zeros written) when no
  // weight lies inside the band.
  regularizer_status derivative2(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override;
  regularizer_status derivative3(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override;
  regularizer_status derivative4(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                                 n_array_view<double, 1> out) const override;

  regularizer_status derivative1_hyper1(n_array_view<const double, 1> h,
                                        n_array_view<const double, 1> w,
                                        sparse_matrix& out) const override;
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
  regularizer_status band_derivative(n_array_view<const double, 1> h,
                                     n_array_view<const double, 1> w, n_array_view<double, 1> out,
                                     int order) const;
  regularizer_status hyperparameter_rows(n_array_view<const double, 1> h,
                                         n_array_view<const double, 1> w, sparse_matrix& out,
                                         int order) const;
  regularizer_status hyperparameter_pair_rows(n_array_view<const double, 1> h,
                                              n_array_view<const double, 1> w,
                                              sparse_matrix& out, int order) const;

  variable_mapping mapping_;
  regularizer_detail::smoothed_absolute s_;
};

}  // namespace norla::model
