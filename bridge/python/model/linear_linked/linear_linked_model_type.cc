/*
 * Parses the keywords shared by both linear-linked model constructors and wraps the grouper
 * keyword into a grouper_bridge.
 */
#include "linear_linked_model_type.h"

namespace norla::python_bridge {

linear_linked_keywords parse_linear_linked_keywords(PyObject* arguments, PyObject* keywords,
                                                    const char* format) {
  static const char* keyword_list[] = {"init0",   "fit_intercept", "normalize", "penalty",
                                       "grouper", "tolerance",     nullptr};
  linear_linked_keywords parsed;
  // On a parse failure Python's exception is already pending, and python_error carries it out to
  // the entry point.
  if (!PyArg_ParseTupleAndKeywords(arguments, keywords, format, const_cast<char**>(keyword_list),
                                   &parsed.init0, &parsed.fit_intercept, &parsed.normalize,
                                   &parsed.penalty, &parsed.grouper, &parsed.tolerance))
    throw python_error();
  // The negated comparison also rejects NaN, for which every comparison is false.
  if (!(parsed.tolerance > 0))
    raise_error(PyExc_RuntimeError, "tolerance must be greater than 0");
  return parsed;
}

grouper_bridge make_grouper(PyObject* grouper) {
  if (grouper != nullptr && grouper != Py_None)
    return grouper_bridge{borrow_reference(grouper), false};
  // With no callable, call returns empty before pass_count is consulted.
  return grouper_bridge{python_reference(), true};  // the count flag is never read then
}

}  // namespace norla::python_bridge
