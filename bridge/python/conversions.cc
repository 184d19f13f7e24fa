#include "conversions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include "double_buffer.h"
#include "interpreter_lock.h"
#include "python_error.h"

namespace norla::python_bridge {

namespace {

// Messages for an iterable that yields a number of items other than the one
// announced; each takes that number (%lld).
struct count_messages {
  const char* too_many;
  const char* too_few;
};

constexpr count_messages sequence_messages{
    "sequence yields more items than its length %lld",
    "sequence yields fewer items than its length %lld"};
constexpr count_messages row_messages{
    "matrix row yields more items than the %lld columns of its shape",
    "matrix row yields fewer items than the %lld columns of its shape"};
constexpr count_messages matrix_messages{
    "matrix yields more rows than the %lld of its shape",
    "matrix yields fewer rows than the %lld of its shape"};

[[noreturn]] void raise_count_error(const char* message, index_t count) {
  PyErr_Format(PyExc_RuntimeError, message, static_cast<long long>(count));
  throw python_error();
}

[[noreturn]] void raise_complex_error() {
  raise_error(PyExc_TypeError, "complex input is not supported");
}

// object.name, or empty when the object has no such attribute.
python_reference attribute_if_present(PyObject* object, const char* name) {
  PyObject* attribute = PyObject_GetAttrString(object, name);
  if (attribute == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw python_error();
    PyErr_Clear();
    return python_reference();
  }
  return python_reference(attribute);
}

// module.name when the module has been imported and has that name; empty
// otherwise (a module never imported holds nothing any object could be, and
// a stand-in in sys.modules may lack the name).
python_reference imported_attribute(const char* module, const char* name) {
  python_reference module_name(PyUnicode_FromString(module));
  PyObject* found = PyImport_GetModule(module_name.get());
  if (found == nullptr) {
    throw_if_error_set();
    return python_reference();
  }
  const python_reference module_object(found);
  return attribute_if_present(found, name);
}

// numpy.complexfloating, the base of numpy's complex scalars, or null while
// numpy has not been imported and no such scalar can exist. Once found it is
// kept for the life of the process, as numpy's types are; the interpreter
// lock guards the cache.
PyTypeObject* numpy_complex_scalar_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  python_reference found = imported_attribute("numpy", "complexfloating");
  if (found.empty() || !PyType_Check(found.get())) return nullptr;
  type = reinterpret_cast<PyTypeObject*>(found.release());
  return type;
}

// Whether `item` is a complex number: Python's (numpy's complex128 derives
// from it) or another of numpy's complex scalars, whose conversion to float
// would drop the imaginary part with a warning. Python's floats and integers
// are answered at once, so is the type last found real once numpy is known
// (the items of one input are mostly of one type), other types by one pass
// over their bases.
bool is_complex_number(PyObject* item) {
  PyTypeObject* type = Py_TYPE(item);
  if (type == &PyFloat_Type || PyLong_Check(item)) return false;
  // One count held, so that its address cannot pass to another type; the
  // interpreter lock guards it.
  static PyTypeObject* last_real_type = nullptr;
  if (type == last_real_type) return false;
  const PyTypeObject* numpy_complex = numpy_complex_scalar_type();
  PyObject* bases = type->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
    const PyObject* base = PyTuple_GET_ITEM(bases, i);
    if (base == reinterpret_cast<const PyObject*>(&PyComplex_Type) ||
        base == reinterpret_cast<const PyObject*>(numpy_complex))
      return true;
  }
  if (numpy_complex == nullptr) return false;  // numpy's own may yet come
  Py_INCREF(type);
  Py_XDECREF(std::exchange(last_real_type, type));
  return false;
}

// A complex item raises TypeError instead of losing its imaginary part.
double to_double(PyObject* item) {
  if (is_complex_number(item)) raise_complex_error();
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw python_error();
  return value;
}

// Calls visit(k, item) for the items k = 0, 1, ... of `iterable`, which must
// yield exactly `count` of them; the excess item is refused before visit sees
// it.
template <class Visit>
void for_each_item(PyObject* iterable, index_t count, const count_messages& messages,
                   Visit&& visit) {
  python_reference iterator(PyObject_GetIter(iterable));
  index_t k = 0;
  while (PyObject* next = PyIter_Next(iterator.get())) {
    python_reference item(next);
    if (k == count) raise_count_error(messages.too_many, count);
    visit(k, item.get());
    ++k;
  }
  throw_if_error_set();
  if (k < count) raise_count_error(messages.too_few, count);
}

template <class T, class Convert>
void fill_items(PyObject* iterable, T* destination, index_t stride, index_t count,
                const count_messages& messages, Convert convert) {
  for_each_item(iterable, count, messages,
                [&](index_t k, PyObject* item) { destination[k * stride] = convert(item); });
}

template <class T, class Fill>
n_array<T, 1> to_array(PyObject* object, Fill fill) {
  if (is_iterator(object)) raise_error(PyExc_TypeError, "not an iterable");
  const Py_ssize_t n = PyObject_Size(object);
  if (n < 0) throw python_error();
  n_array<T, 1> out(n);
  fill(object, out.data(), n);
  return out;
}

// Whether `object` is exactly of the type `module`.`name`. A module that was
// never imported (or one without that name) holds no type any object could
// have.
bool is_exact_instance(PyObject* object, const char* module, const char* name) {
  const python_reference type = imported_attribute(module, name);
  return !type.empty() && reinterpret_cast<PyObject*>(Py_TYPE(object)) == type.get();
}

// Whether the items of `object`, read one by one, are known to be exactly the
// doubles of its buffer, so that the buffer may stand in for them: the types
// below, not their subclasses, which can redefine item access (numpy's masked
// arrays give NaN for a masked entry while the buffer keeps the hidden value).
bool items_are_its_buffer(PyObject* object) {
  return PyObject_CheckBuffer(object) &&
         (Py_IS_TYPE(object, &PyMemoryView_Type) ||
          is_exact_instance(object, "numpy", "ndarray") ||
          is_exact_instance(object, "numpy", "memmap") ||
          is_exact_instance(object, "array", "array"));
}

// Whether `object` is a memoryview of complex numbers (format Zd, Zf or Zg,
// after any byte-order mark), whose items cannot be read one by one. A
// released view says nothing here; reading it raises the interpreter's error.
bool is_complex_memoryview(PyObject* object) {
  if (!PyMemoryView_Check(object)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  const char* format = view.format != nullptr ? view.format : "B";
  if (format[0] != '\0' && std::strchr("@=<>!", format[0]) != nullptr) ++format;
  const bool complex = format[0] == 'Z';
  PyBuffer_Release(&view);
  return complex;
}

// numpy.asarray(object) when `object` is a numpy.matrix (or a subclass),
// whose rows are 1 x c matrices rather than sequences of numbers: the plain
// array over the same memory, without a copy. Empty otherwise.
python_reference numpy_matrix_as_array(PyObject* object) {
  const python_reference matrix = imported_attribute("numpy", "matrix");
  if (matrix.empty() || !PyType_Check(matrix.get())) return python_reference();
  const int is_matrix = PyObject_IsInstance(object, matrix.get());
  if (is_matrix < 0) throw python_error();
  if (is_matrix == 0) return python_reference();
  const python_reference as_array = import_attribute("numpy", "asarray");
  return python_reference(PyObject_CallOneArg(as_array.get(), object));
}

// The dtype kind of a numpy array whose buffer may stand in for its items
// ('f', 'i', 'c', ...); '\0' for any other object.
char numpy_array_kind(PyObject* object) {
  if (!is_exact_instance(object, "numpy", "ndarray") &&
      !is_exact_instance(object, "numpy", "memmap"))
    return '\0';
  const python_reference type(PyObject_GetAttrString(object, "dtype"));
  const python_reference kind(PyObject_GetAttrString(type.get(), "kind"));
  const char* letter = PyUnicode_AsUTF8(kind.get());
  if (letter == nullptr) throw python_error();
  return letter[0] != '\0' && letter[1] == '\0' ? letter[0] : '\0';
}

// A numpy array (of dtype kind `kind`, see numpy_array_kind) or a memoryview
// of complex numbers, of any shape and even empty, raises TypeError as its
// items would, before any of them is read.
void refuse_complex_array(PyObject* object, char kind) {
  if (kind == 'c' || is_complex_memoryview(object)) raise_complex_error();
}

// Whether `object` is a numpy array (one whose buffer may stand in for its
// items) of `ndim` dimensions holding booleans, integers or real floats, of
// any byte order. numpy's cast to float64 gives each item the value it
// converts to on its own (exactly, or the same rounding of a large integer)
// in one pass, instead of one interpreter call per item. Dates, strings and
// objects convert per item, warnings and errors included, and keep that
// road. `kind` is the object's numpy_array_kind.
bool is_real_numpy_array(PyObject* object, char kind, int ndim) {
  if (kind == '\0' || std::strchr("biuf", kind) == nullptr) return false;
  const python_reference dimensions(PyObject_GetAttrString(object, "ndim"));
  return to_integer(dimensions.get()) == ndim;
}

// numpy's float64 copy of rows [first, last) of `array`.
python_reference float64_rows(PyObject* array, index_t first, index_t last) {
  const python_reference start(PyLong_FromLongLong(first));
  const python_reference stop(PyLong_FromLongLong(last));
  const python_reference rows(PySlice_New(start.get(), stop.get(), nullptr));
  const python_reference part(PyObject_GetItem(array, rows.get()));
  return python_reference(PyObject_CallMethod(part.get(), "astype", "s", "float64"));
}

// Elements of a real numpy array cast per block. A copy of the whole array
// beside the converted one made the allocator hand large blocks back to the
// system and fault fresh pages in on every call, which cost more than the
// conversion itself; copies of a few megabytes are reused.
constexpr index_t converted_block_elements = index_t{1} << 20;

// Calls read(first, block) for numpy's float64 copies of consecutive blocks
// of the rows of `array` (see is_real_numpy_array), whose shape is rows, or
// rows x cols; first is the block's first row. Other threads run while numpy
// casts; should one reshape the array meanwhile, the conversion raises
// RuntimeError rather than write past the result.
template <class Read>
void read_float64_blocks(PyObject* array, int ndim, index_t rows, index_t cols, Read&& read) {
  const index_t block_rows =
      std::max<index_t>(1, converted_block_elements / std::max<index_t>(1, cols));
  for (index_t first = 0; first < rows; first += block_rows) {
    const index_t last = std::min(rows, first + block_rows);
    const python_reference copy = float64_rows(array, first, last);
    double_buffer block;
    if (!block.acquire(copy.get(), ndim, false) || block.extent(0) != last - first ||
        (ndim == 2 && block.extent(1) != cols))
      raise_error(PyExc_RuntimeError, "the array changed its shape during the conversion");
    read(first, block);
  }
}

python_reference make_shape(std::initializer_list<index_t> extents) {
  python_reference shape(PyTuple_New(static_cast<Py_ssize_t>(extents.size())));
  Py_ssize_t position = 0;
  for (index_t extent : extents) {
    PyObject* item = PyLong_FromLongLong(extent);
    if (item == nullptr) throw python_error();
    if (PyTuple_SetItem(shape.get(), position++, item) != 0) throw python_error();
  }
  return shape;
}

// numpy.zeros(shape): float64 zeros.
python_reference numpy_zeros(const python_reference& shape) {
  python_reference zeros = import_attribute("numpy", "zeros");
  python_reference arguments(Py_BuildValue("(O)", shape.get()));
  return python_reference(PyObject_CallObject(zeros.get(), arguments.get()));
}

// array.__setitem__(key, value), the element-by-element road.
void set_item(const python_reference& setter, const python_reference& arguments) {
  python_reference ignored(PyObject_CallObject(setter.get(), arguments.get()));
}

}  // namespace

void check_whole_number(double value) {
  if (std::isfinite(value) && std::trunc(value) == value) return;
  python_reference number(PyFloat_FromDouble(value));
  PyErr_Format(PyExc_TypeError, "expected a whole number, got %R", number.get());
  throw python_error();
}

bool fits_integer(double whole_number) {
  constexpr double limit = 9223372036854775808.0;  // 2^63
  return whole_number >= -limit && whole_number < limit;
}

index_t to_integer(PyObject* object) {
  if (!is_integer(object) && has_float_conversion(object)) {
    const double value = to_double(object);
    check_whole_number(value);
    if (!fits_integer(value)) {
      python_reference number(PyFloat_FromDouble(value));
      PyErr_Format(PyExc_OverflowError, "%R does not fit a 64-bit integer", number.get());
      throw python_error();
    }
    return static_cast<index_t>(value);
  }
  const long value = int_as_long(object);
  if (value == -1 && PyErr_Occurred() != nullptr) throw python_error();
  return value;
}

std::pair<index_t, index_t> get_matrix_shape(PyObject* object) {
  python_reference shape(PyObject_GetAttrString(object, "shape"));
  if (!is_tuple(shape.get())) raise_error(PyExc_TypeError, "shape is not a tuple");
  if (PyTuple_Size(shape.get()) != 2)
    raise_error(PyExc_TypeError, "improper dimensions for a matrix");
  const index_t rows = to_integer(PyTuple_GetItem(shape.get(), 0));
  const index_t cols = to_integer(PyTuple_GetItem(shape.get(), 1));
  // The element count and its byte size must fit; the shape is the only
  // bound on the writes that follow.
  constexpr index_t max_elements =
      std::numeric_limits<index_t>::max() / static_cast<index_t>(sizeof(double));
  if (rows < 0 || cols < 0 || (cols != 0 && rows > max_elements / cols))
    raise_error(PyExc_TypeError, "improper dimensions for a matrix");
  return {rows, cols};
}

void fill_doubles(PyObject* iterable, double* destination, index_t stride, index_t count) {
  fill_items(iterable, destination, stride, count, sequence_messages, to_double);
}

void fill_integers(PyObject* iterable, std::int64_t* destination, index_t stride,
                   index_t count) {
  fill_items(iterable, destination, stride, count, sequence_messages, to_integer);
}

// Only what the buffer of doubles cannot stand in for is looked at further,
// so that small inputs, read on every prediction, cost no more.
n_array<double, 1> to_double_array(PyObject* object) {
  return to_array<double>(object, [](PyObject* source, double* data, index_t n) {
    double_buffer buffer;
    if (items_are_its_buffer(source) && buffer.acquire(source, 1, false) &&
        buffer.extent(0) == n) {
      for (index_t i = 0; i < n; ++i) data[i] = buffer.at(i);
      return;
    }
    const char kind = numpy_array_kind(source);
    refuse_complex_array(source, kind);
    if (is_real_numpy_array(source, kind, 1)) {
      read_float64_blocks(source, 1, n, 1, [&](index_t first, const double_buffer& block) {
        for (index_t i = 0; i < block.extent(0); ++i) data[first + i] = block.at(i);
      });
      return;
    }
    fill_doubles(source, data, 1, n);
  });
}

n_array<double, 1> to_double_array(PyObject* object, const char* name) {
  // The items of an array of other dimensions are arrays themselves, which
  // would be refused as numbers without saying why. Complex input is refused
  // as such, whatever its shape.
  const python_reference dimensions = attribute_if_present(object, "ndim");
  if (!dimensions.empty() && PyLong_Check(dimensions.get()) &&
      PyLong_AsLong(dimensions.get()) != 1) {
    refuse_complex_array(object, numpy_array_kind(object));
    PyErr_Format(PyExc_TypeError, "%s must be one-dimensional, got %R dimensions", name,
                 dimensions.get());
    throw python_error();
  }
  return to_double_array(object);
}

n_array<std::int64_t, 1> to_integer_array(PyObject* object) {
  return to_array<std::int64_t>(object, [](PyObject* source, std::int64_t* data, index_t n) {
    fill_integers(source, data, 1, n);
  });
}

n_array<double, 2> to_matrix(PyObject* object) {
  const auto [rows, cols] = get_matrix_shape(object);
  double_buffer buffer;
  if (items_are_its_buffer(object) && buffer.acquire(object, 2, false) &&
      buffer.extent(0) == rows && buffer.extent(1) == cols) {
    n_array<double, 2> out(rows, cols);
    // The buffer keeps the array alive and its shape fixed.
    without_interpreter_lock_if_large(out.num_elements(),
                                      [&] { buffer.read_matrix(out.view()); });
    return out;
  }
  if (const python_reference array = numpy_matrix_as_array(object); !array.empty())
    return to_matrix(array.get());
  const char kind = numpy_array_kind(object);
  refuse_complex_array(object, kind);
  n_array<double, 2> out(rows, cols);
  if (is_real_numpy_array(object, kind, 2)) {
    // Read with the lock held: numpy gives it up and takes it back around
    // every cast anyway, and one block reads in a millisecond or two.
    read_float64_blocks(object, 2, rows, cols, [&](index_t first, const double_buffer& block) {
      block.read_matrix(out.view(), first);
    });
    return out;
  }
  double* data = out.data();  // null when rows * cols is 0
  for_each_item(object, rows, matrix_messages, [&](index_t i, PyObject* row) {
    fill_items(row, data == nullptr ? nullptr : data + i, rows, cols, row_messages, to_double);
  });
  return out;
}

python_reference import_attribute(const char* module, const char* attribute) {
  python_reference module_object(PyImport_ImportModule(module));
  return python_reference(PyObject_GetAttrString(module_object.get(), attribute));
}

python_reference to_numpy_vector(const double* data, index_t n) {
  python_reference array = numpy_zeros(make_shape({n}));
  if (n == 0) return array;
  double_buffer buffer;
  if (buffer.acquire(array.get(), 1, true) && buffer.extent(0) == n) {
    for (index_t i = 0; i < n; ++i) buffer.store(i, data[i]);
    return array;
  }
  python_reference setter(PyObject_GetAttrString(array.get(), "__setitem__"));
  for (index_t i = 0; i < n; ++i)
    set_item(setter, python_reference(Py_BuildValue("Ld", static_cast<long long>(i), data[i])));
  return array;
}

python_reference to_numpy_vector_pair(n_array_view<const double, 1> first,
                                      n_array_view<const double, 1> second) {
  const python_reference first_vector = to_numpy_vector(first.data(), first.size());
  const python_reference second_vector = to_numpy_vector(second.data(), second.size());
  return python_reference(Py_BuildValue("OO", first_vector.get(), second_vector.get()));
}

python_reference make_numpy_matrix(index_t rows, index_t cols,
                                   const std::function<double(index_t, index_t)>& element) {
  python_reference array = numpy_zeros(make_shape({rows, cols}));
  if (rows == 0 || cols == 0) return array;
  double_buffer buffer;
  if (buffer.acquire(array.get(), 2, true) && buffer.extent(0) == rows &&
      buffer.extent(1) == cols) {
    for (index_t j = 0; j < cols; ++j)
      for (index_t i = 0; i < rows; ++i) buffer.store(i, j, element(i, j));
    return array;
  }
  python_reference setter(PyObject_GetAttrString(array.get(), "__setitem__"));
  for (index_t j = 0; j < cols; ++j) {
    for (index_t i = 0; i < rows; ++i) {
      python_reference key(
          Py_BuildValue("LL", static_cast<long long>(i), static_cast<long long>(j)));
      const double value = element(i, j);
      set_item(setter, python_reference(Py_BuildValue("Od", key.get(), value)));
    }
  }
  return array;
}

python_reference to_numpy_matrix(const n_array<double, 2, general_structure>& matrix) {
  const auto view = matrix.view();
  return make_numpy_matrix(view.rows(), view.cols(),
                           [view](index_t i, index_t j) { return view(i, j); });
}

python_reference to_numpy_matrix(const n_array<double, 2, symmetric_structure>& matrix) {
  const auto view = matrix.view();  // (i, j) reads the lower triangle in either order
  return make_numpy_matrix(view.rows(), view.cols(),
                           [view](index_t i, index_t j) { return view(i, j); });
}

}  // namespace norla::python_bridge
