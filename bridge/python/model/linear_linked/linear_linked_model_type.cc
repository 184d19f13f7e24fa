#include "linear_linked_model_type.h"

#include <cstdio>
#include <stdexcept>

namespace norla::python_bridge {

linear_linked_keywords parse_linear_linked_keywords(PyObject* arguments, PyObject* keywords,
                                                    const char* format) {
  static const char* keyword_list[] = {"init0",   "fit_intercept", "normalize", "penalty",
                                       "grouper", "tolerance",     nullptr};
  linear_linked_keywords parsed;
  if (!PyArg_ParseTupleAndKeywords(arguments, keywords, format, const_cast<char**>(keyword_list),
                                   &parsed.init0, &parsed.fit_intercept, &parsed.normalize,
                                   &parsed.penalty, &parsed.grouper, &parsed.tolerance))
    throw python_error();
  if (!(parsed.tolerance > 0))
    raise_error(PyExc_RuntimeError, "tolerance must be greater than 0");
  return parsed;
}

grouper_bridge make_grouper(PyObject* grouper) {
  if (grouper != nullptr && grouper != Py_None)
    return grouper_bridge{borrow_reference(grouper), false};
  return grouper_bridge{python_reference(), true};  // the count flag is never read then
}

std::shared_ptr<trust_region_optimizer> make_search_optimizer(double value_tolerance,
                                                              double gradient_tolerance) {
  trust_region_optimizer_options options;
  options.value_tolerance = value_tolerance;
  options.gradient_tolerance = gradient_tolerance;
  options.acceptance_threshold = 0.0;
  options.shrink_threshold = 0.25;
  options.expand_threshold = 0.75;
  options.shrink_factor = 0.25;
  options.expand_factor = 2.0;
  options.diagonal_scaling = true;
  options.epsilon = 2.220446049250313e-16;  // 2^-52
  return make_trust_region_optimizer(options);
}

training_data read_training_data(PyObject* x_object, PyObject* y_object) {
  training_data data{to_matrix(x_object), to_double_array(y_object)};
  if (data.targets.size() != data.features.rows())
    throw std::runtime_error("feature_matrix and target_vector are mismatched");
  return data;
}

void report_failed_fit(const char* failure, const char* what) noexcept {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  set_error_with_cause(PyExc_RuntimeError, failure, what);
}

python_reference to_numpy_copy(n_array_view<const double, 1> values) {
  const n_array<double, 1> copy(values);
  return to_numpy_vector(copy.data(), copy.size());
}

}  // namespace norla::python_bridge
