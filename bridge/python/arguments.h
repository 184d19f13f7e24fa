// The arguments of bridge methods that take one or two objects.
#pragma once

#include <utility>

#include "python_api.h"

namespace norla::python_bridge {

// The object passed as `keyword` (or first positionally) to a method parsed
// with `format` ("O:name"). Throws python_error (the interpreter's TypeError).
PyObject* parse_object(PyObject* arguments, PyObject* keywords, const char* format,
                       const char* keyword);

// The two objects passed to a method parsed with `format` ("OO:name").
// Throws python_error.
std::pair<PyObject*, PyObject*> parse_objects(PyObject* arguments, PyObject* keywords,
                                              const char* format, const char* first_keyword,
                                              const char* second_keyword);

}  // namespace norla::python_bridge
