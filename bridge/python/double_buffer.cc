#include "double_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/parallel_for.h"

namespace norla::python_bridge {

namespace {

// Buffer-protocol formats of a double in native byte order.
bool is_native_double_format(const char* format) {
  if (format == nullptr) return false;  // null means unsigned bytes
  if (std::strcmp(format, "d") == 0 || std::strcmp(format, "@d") == 0 ||
      std::strcmp(format, "=d") == 0)
    return true;
  if constexpr (std::endian::native == std::endian::little) {
    return std::strcmp(format, "<d") == 0;
  } else {
    return std::strcmp(format, ">d") == 0 || std::strcmp(format, "!d") == 0;
  }
}

}  // namespace

bool double_buffer::acquire(PyObject* object, int ndim, bool writable) {
  release();
  if (!PyObject_CheckBuffer(object)) return false;
  const int flags = writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
  if (PyObject_GetBuffer(object, &view_, flags) != 0) {
    PyErr_Clear();
    return false;
  }
  held_ = true;
  if (view_.ndim != ndim || view_.itemsize != sizeof(double) ||
      !is_native_double_format(view_.format) || view_.strides == nullptr ||
      view_.suboffsets != nullptr) {
    release();
    return false;
  }
  return true;
}

void double_buffer::release() {
  if (held_) {
    PyBuffer_Release(&view_);
    held_ = false;
  }
}

// Blocks of rows keep both the source rows and the destination column pieces
// in cache whatever the source's order; a large matrix's blocks are spread
// over parallel_for's threads.
void double_buffer::read_matrix(n_array_view<double, 2> out, index_t first_row) const {
  constexpr index_t block = 256;
  constexpr index_t parallel_entries = index_t{1} << 18;
  const index_t rows = extent(0);
  const index_t cols = out.cols();
  const auto read_block = [&](index_t b, index_t) {
    const index_t i0 = b * block;
    const index_t i1 = std::min(rows, i0 + block);
    for (index_t j = 0; j < cols; ++j) {
      double* column = out.data() + j * out.rows() + first_row;
      for (index_t i = i0; i < i1; ++i) column[i] = at(i, j);
    }
  };
  const index_t blocks = (rows + block - 1) / block;
  if (rows * cols < parallel_entries) {
    for (index_t b = 0; b < blocks; ++b) read_block(b, 0);
    return;
  }
  parallel_for(blocks, parallel_worker_count(4 * rows * cols), read_block);
}

}  // namespace norla::python_bridge
