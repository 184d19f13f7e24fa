// The `grouper` keyword: a Python callable that assigns every variable of a
// model to a hyperparameter group, given the training data. The ridge model
// takes its answer as numbers (compute_groups), the linear-linked models as
// integers where -1 fixes a variable's hyperparameter at 0
// (make_variable_grouping).
#pragma once

#include <cstdint>
#include <vector>

#include "model/variable_grouping.h"
#include "n_array/n_array.h"
#include "python_api.h"
#include "python_reference.h"

namespace norla::python_bridge {

struct grouper_bridge {
  python_reference callable;
  // Whether the variable count is passed as a third argument.
  bool pass_count = false;

  // groups = grouper(X, y), with X and y the objects the caller received,
  // for m variables: m whole numbers ("variable groupings not sized correct";
  // TypeError for other floats) that are exactly 0 .. k-1 for some k
  // ("variable groupings not correct"). Failures throw python_error; the
  // grouper's own exception passes through.
  void compute_groups(n_array_view<index_t, 1> groups, PyObject* features,
                      PyObject* targets) const;

  // grouper(X, y) as integers; empty when there is no callable.
  std::vector<std::int64_t> call(PyObject* features, PyObject* targets) const;

  // Drops the callable when the cyclic collector breaks a cycle through it.
  void clear() { callable = python_reference(); }
};

// The grouping of p variables from grouper(X, y): no grouper or an empty
// answer puts every variable in group 0; otherwise p numbers, -1 fixing the
// variable's hyperparameter at 0.0 and the others exactly 0 .. k-1
// (RuntimeError "variable groupings not correct").
model::variable_grouping make_variable_grouping(const grouper_bridge& grouper, index_t p,
                                                PyObject* features, PyObject* targets);

}  // namespace norla::python_bridge
