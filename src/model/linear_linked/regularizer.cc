/*
 * Supplies the regularizer base class defaults: no polynomial degree, no Woodbury path, and zero
 * third and fourth derivatives in w as well as a zero third mixed derivative. Subclasses override
 * these only when their penalty needs it.
 */
#include "model/linear_linked/regularizer.h"

#include <limits>

namespace norla::model {

// The largest index_t marks a penalty that is not a polynomial in w.
index_t regularizer::degree() const { return std::numeric_limits<index_t>::max(); }

bool regularizer::supports_woodbury_solve() const { return false; }

regularizer_status regularizer::derivative3(n_array_view<const double, 1>,
                                            n_array_view<const double, 1>,
                                            n_array_view<double, 1>) const {
  // Nothing is written to out, so callers must act on the status and must not read the buffer.
  return regularizer_status::identically_zero;
}

regularizer_status regularizer::derivative4(n_array_view<const double, 1>,
                                            n_array_view<const double, 1>,
                                            n_array_view<double, 1>) const {
  return regularizer_status::identically_zero;
}

regularizer_status regularizer::derivative3_hyper1(n_array_view<const double, 1>,
                                                   n_array_view<const double, 1>,
                                                   sparse_matrix&) const {
  return regularizer_status::identically_zero;
}

}  // namespace norla::model
