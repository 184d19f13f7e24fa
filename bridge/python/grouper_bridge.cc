/*
 * Calls a Python grouper with the training objects and turns its answer into per-variable group
 * numbers, in one of two forms. compute_groups fills a caller's view and checks it with
 * validate_variable_groupings. make_variable_grouping builds a model::variable_grouping, mapping
 * -1 to a fixed 0.0 hyperparameter. Both forms fetch the callable's __call__, build the argument
 * tuple and call it on every use. Wrong sizes or values become RuntimeError through raise_error.
 */
#include "grouper_bridge.h"

#include "conversions.h"
#include "python_error.h"

namespace norla::python_bridge {

namespace {

// A whole number as a group number; those outside the 64-bit range become
// -2, which no valid grouping holds.
index_t to_group_number(double value) {
  // check_whole_number runs before the cast, and fits_integer guards it because converting an
  // out-of-range double to an integer is undefined; for example 1e30 comes back as -2.
  check_whole_number(value);
  return fits_integer(value) ? static_cast<index_t>(value) : -2;
}

}  // namespace

void grouper_bridge::compute_groups(n_array_view<index_t, 1> groups, PyObject* features,
                                    PyObject* targets) const {
  // m is the length of the caller's view, and the answer must hold exactly m values.
  const index_t m = groups.size();
  // Only a collected model loses its callable, and nothing fits it then.
  if (callable.empty()) raise_error(PyExc_RuntimeError, "grouper was cleared");
  python_reference method(PyObject_GetAttrString(callable.get(), "__call__"));
  // The variable count goes as a third argument only when pass_count is set, converted to long
  // long to match the "L" format code.
  python_reference arguments(pass_count ? Py_BuildValue("(OOL)", features, targets,
                                                        static_cast<long long>(m))
                                        : Py_BuildValue("(OO)", features, targets));
  python_reference answer(PyObject_CallObject(method.get(), arguments.get()));
  const n_array<double, 1> values = to_double_array(answer.get());
  if (values.size() != m)
    raise_error(PyExc_RuntimeError, "variable groupings not sized correct");
  // Every value is converted before validation, so an out-of-range number reaches the check as -2.
  for (index_t i = 0; i < m; ++i) groups[i] = to_group_number(values[i]);
  if (!model::validate_variable_groupings(groups, false))
    raise_error(PyExc_RuntimeError, "variable groupings not correct");
}

std::vector<std::int64_t> grouper_bridge::call(PyObject* features, PyObject* targets) const {
  // No callable gives an empty vector, which make_variable_grouping turns into a single group.
  if (callable.empty()) return {};
  python_reference method(PyObject_GetAttrString(callable.get(), "__call__"));
  python_reference arguments(Py_BuildValue("(OO)", features, targets));
  python_reference answer(PyObject_CallObject(method.get(), arguments.get()));
  const n_array<std::int64_t, 1> values = to_integer_array(answer.get());
  return std::vector<std::int64_t>(values.begin(), values.end());
}

model::variable_grouping make_variable_grouping(const grouper_bridge& grouper, index_t p,
                                                PyObject* features, PyObject* targets) {
  std::vector<std::int64_t> numbers = grouper.call(features, targets);
  // An empty answer from the grouper lands here too; for p = 3 this gives {0, 0, 0}.
  if (numbers.empty()) numbers.assign(static_cast<std::size_t>(p), 0);
  // The size check comes first and || short-circuits, so the view of p entries never reads past
  // the end of numbers.
  if (static_cast<index_t>(numbers.size()) != p ||
      !model::validate_variable_groupings(
          n_array_view<const index_t, 1>(numbers.data(), p), true))
    raise_error(PyExc_RuntimeError, "variable groupings not correct");
  model::variable_grouping grouping;
  grouping.reserve(numbers.size());
  for (const std::int64_t number : numbers) {
    // For example {-1, 0, 1} gives a fixed 0.0 for the first variable, and groups 0 and 1 for the
    // other two.
    if (number == -1) {
      grouping.emplace_back(0.0);  // not penalized
    } else {
      grouping.emplace_back(static_cast<index_t>(number));
    }
  }
  return grouping;
}

}  // namespace norla::python_bridge
