/*
 * Both functions unpack a bridge method's one or two object arguments with
 * PyArg_ParseTupleAndKeywords and turn its failure, whose Python exception stays set, into a
 * thrown python_error.
 */
#include "arguments.h"

#include "python_error.h"

namespace norla::python_bridge {

PyObject* parse_object(PyObject* arguments, PyObject* keywords, const char* format,
                       const char* keyword) {
  // The keyword list must end in a null entry, and the call takes it as char**, hence the cast
  // below.
  const char* keyword_list[] = {keyword, nullptr};
  PyObject* object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(arguments, keywords, format,
                                   const_cast<char**>(keyword_list), &object))
    throw python_error();
  // With an "O" format the pointer is borrowed from the arguments; no count is taken here.
  return object;
}

std::pair<PyObject*, PyObject*> parse_objects(PyObject* arguments, PyObject* keywords,
                                              const char* format, const char* first_keyword,
                                              const char* second_keyword) {
  const char* keyword_list[] = {first_keyword, second_keyword, nullptr};
  PyObject* first = nullptr;
  PyObject* second = nullptr;
  if (!PyArg_ParseTupleAndKeywords(arguments, keywords, format,
                                   const_cast<char**>(keyword_list), &first, &second))
    throw python_error();
  return {first, second};
}

}  // namespace norla::python_bridge
