/*
 * Converts training data, copies arrays out to numpy, and reports a failed fit as a RuntimeError.
 */
#include "model_type.h"

#include <cstdio>
#include <stdexcept>

#include "conversions.h"

namespace norla::python_bridge {

training_data read_training_data(PyObject* x_object, PyObject* y_object) {
  training_data data{to_matrix(x_object), to_double_array(y_object, "y")};
  // For example, X with 100 rows and y with 99 entries throws before any fit runs.
  if (data.targets.size() != data.features.rows())
    throw std::runtime_error("feature_matrix and target_vector are mismatched");
  return data;
}

python_reference to_numpy_copy(n_array_view<const double, 1> values) {
  const n_array<double, 1> copy(values);
  return to_numpy_vector(copy.data(), copy.size());
}

void report_failed_fit(const char* failure, const char* what,
                       fit_failure_report report) noexcept {
  // The standard-error line is flushed before the Python error is set.
  if (report == fit_failure_report::also_standard_error) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
  }
  set_error_with_cause(PyExc_RuntimeError, failure, what);
}

}  // namespace norla::python_bridge
