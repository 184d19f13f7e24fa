// Conversions between Python objects and arrays.
//
// Input: sized iterables become vectors, objects with a two-entry `shape`
// whose items are rows become column-major matrices (numpy matrices as the
// plain arrays over their memory). Every conversion checks
// that the object yields exactly the announced number of items, so nothing is
// written past an array and no element is left unset. Output: numpy float64
// arrays made by numpy.zeros. Inputs of known types that hold doubles (numpy
// arrays and memory maps, array.array, memoryview; not subclasses, which may
// redefine item access) are read through their memory, numpy arrays of
// booleans, integers or other real floats through that of numpy's float64
// copies of blocks of their rows, and results are written through the memory
// of the new numpy array, all with the same values as the element-by-element
// road.
//
// Every function returns its result or throws python_error with the Python
// exception set.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "n_array/n_array.h"
#include "python_api.h"
#include "python_reference.h"

namespace norla::python_bridge {

// The object as a 64-bit integer: integers and objects with __index__, and
// floats that hold a whole number. Other floats raise TypeError (see
// check_whole_number); whole numbers beyond 64 bits raise OverflowError.
index_t to_integer(PyObject* object);

// TypeError "expected a whole number, got <value>" unless `value` is finite
// and has no fractional part.
void check_whole_number(double value);

// Whether a whole number lies in the 64-bit integer range.
bool fits_integer(double whole_number);

// (rows, cols) from the object's `shape`: TypeError "shape is not a tuple"
// unless a tuple, "improper dimensions for a matrix" unless two non-negative
// integers whose product fits.
std::pair<index_t, index_t> get_matrix_shape(PyObject* object);

// Stores the items of `iterable` at destination[0], destination[stride], ...
// It must yield exactly `count` items: RuntimeError otherwise, raised before
// anything is stored past the count-th place.
void fill_doubles(PyObject* iterable, double* destination, index_t stride, index_t count);
void fill_integers(PyObject* iterable, std::int64_t* destination, index_t stride, index_t count);

// A sized iterable (not an iterator: TypeError "not an iterable") as a vector
// of its length.
n_array<double, 1> to_double_array(PyObject* object);
// The same for the argument `name`, which must be one-dimensional: an object
// with an `ndim` other than 1 (a column of shape (n, 1), say) raises TypeError
// "<name> must be one-dimensional, got <ndim> dimensions".
n_array<double, 1> to_double_array(PyObject* object, const char* name);
n_array<std::int64_t, 1> to_integer_array(PyObject* object);

// An object with a `shape` (rows, cols) that yields `rows` rows of `cols`
// items each; row i, item j lands at (i, j). A list of lists has no shape and
// raises the interpreter's AttributeError.
n_array<double, 2> to_matrix(PyObject* object);

// module.attribute, importing the module.
python_reference import_attribute(const char* module, const char* attribute);

// A numpy float64 vector holding data[0 .. n-1].
python_reference to_numpy_vector(const double* data, index_t n);

// The two-tuple of numpy float64 vectors holding the two arrays.
python_reference to_numpy_vector_pair(n_array_view<const double, 1> first,
                                      n_array_view<const double, 1> second);

// A numpy float64 rows x cols matrix with element (i, j) = element(i, j).
python_reference make_numpy_matrix(index_t rows, index_t cols,
                                   const std::function<double(index_t, index_t)>& element);

python_reference to_numpy_matrix(const n_array<double, 2, general_structure>& matrix);
// The full symmetric matrix, from the lower triangle alone.
python_reference to_numpy_matrix(const n_array<double, 2, symmetric_structure>& matrix);

}  // namespace norla::python_bridge
