// Direct access to the memory of objects that expose doubles through the
// buffer protocol (numpy float64 arrays of any strides, array('d'), ...).
// The element-by-element conversions stay for every other object; both give
// bitwise the same values.
#pragma once

#include <cstring>

#include "n_array/n_array.h"
#include "python_api.h"

namespace norla::python_bridge {

class double_buffer {
 public:
  double_buffer() = default;
  double_buffer(const double_buffer&) = delete;
  double_buffer& operator=(const double_buffer&) = delete;
  ~double_buffer() { release(); }

  // True when `object` exposes an array of `ndim` dimensions of doubles in
  // native byte order (and, when `writable`, lets them be written). False
  // otherwise, with no exception pending: the caller then takes the
  // element-by-element road.
  bool acquire(PyObject* object, int ndim, bool writable);

  index_t extent(int dimension) const { return view_.shape[dimension]; }

  // Element i of a vector, (i, j) of a matrix. Strides are in bytes, of any
  // sign and alignment.
  double at(index_t i) const { return load(pointer(i, 0)); }
  double at(index_t i, index_t j) const { return load(pointer(i, j)); }
  void store(index_t i, double value) { std::memcpy(pointer(i, 0), &value, sizeof value); }
  void store(index_t i, index_t j, double value) {
    std::memcpy(pointer(i, j), &value, sizeof value);
  }

  // The whole matrix into rows first_row, first_row + 1, ... of out
  // (column-major, with extent(1) columns and at least first_row + extent(0)
  // rows).
  void read_matrix(n_array_view<double, 2> out, index_t first_row = 0) const;

 private:
  void release();
  char* pointer(index_t i, index_t j) const {
    char* p = static_cast<char*>(view_.buf) + i * view_.strides[0];
    return view_.ndim > 1 ? p + j * view_.strides[1] : p;
  }
  static double load(const char* p) {
    double value;
    std::memcpy(&value, p, sizeof value);
    return value;
  }

  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace norla::python_bridge
