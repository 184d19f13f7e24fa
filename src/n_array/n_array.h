// Owning arrays and borrowed views of one or two dimensions.
//
// Matrices are column-major: element (i, j) of a general matrix is at
// i + j * rows. A symmetric matrix keeps only its lower triangle in a full
// n x n buffer; (i, j) is read at max(i, j) + min(i, j) * n, so both orders of
// the indices name the same stored element.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <new>
#include <type_traits>

#include "common/panic.h"

namespace norla {

using index_t = std::int64_t;

struct general_structure {};
struct symmetric_structure {};

namespace n_array_detail {

inline constexpr std::size_t alignment = 64;

// rows * cols, refusing negative extents and products that do not fit.
inline index_t checked_count(index_t rows, index_t cols) {
  if (rows < 0 || cols < 0) throw std::bad_array_new_length();
  if (cols != 0 && rows > std::numeric_limits<index_t>::max() / cols)
    throw std::bad_array_new_length();
  return rows * cols;
}

template <class T>
std::size_t checked_bytes(index_t count) {
  if (count < 0 ||
      static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / sizeof(T))
    throw std::bad_array_new_length();
  return static_cast<std::size_t>(count) * sizeof(T);
}

template <std::size_t K>
index_t element_count(const std::array<index_t, K>& extents) {
  if constexpr (K == 1) {
    if (extents[0] < 0) throw std::bad_array_new_length();
    return extents[0];
  } else {
    return checked_count(extents[0], extents[1]);
  }
}

}  // namespace n_array_detail

// A borrowed vector (K = 1) or column-major matrix (K = 2). Passed by value;
// writable unless T is const.
template <class T, std::size_t K, class Structure = general_structure>
class n_array_view {
  static_assert(K == 1 || K == 2, "arrays have one or two dimensions");
  static_assert(K == 2 || std::is_same_v<Structure, general_structure>,
                "a symmetric array is a matrix");

 public:
  using value_type = std::remove_const_t<T>;

  n_array_view() = default;
  n_array_view(T* data, index_t size)
    requires(K == 1)
      : data_(data), extents_{size} {}
  n_array_view(T* data, index_t rows, index_t cols)
    requires(K == 2)
      : data_(data), extents_{rows, cols} {}

  // A view of non-const elements converts to a read-only view.
  operator n_array_view<const T, K, Structure>() const
    requires(!std::is_const_v<T>)
  {
    if constexpr (K == 1) {
      return {data_, extents_[0]};
    } else {
      return {data_, extents_[0], extents_[1]};
    }
  }

  T* data() const { return data_; }
  index_t size() const
    requires(K == 1)
  {
    return extents_[0];
  }
  index_t rows() const
    requires(K == 2)
  {
    return extents_[0];
  }
  index_t cols() const
    requires(K == 2)
  {
    return extents_[1];
  }
  index_t num_elements() const {
    if constexpr (K == 1) {
      return extents_[0];
    } else {
      return extents_[0] * extents_[1];
    }
  }
  bool empty() const { return num_elements() == 0; }

  T& operator[](index_t i) const
    requires(K == 1)
  {
    return data_[i];
  }
  T& operator()(index_t i, index_t j) const
    requires(K == 2)
  {
    if constexpr (std::is_same_v<Structure, symmetric_structure>) {
      return data_[std::max(i, j) + std::min(i, j) * extents_[0]];
    } else {
      return data_[i + j * extents_[0]];
    }
  }

  // Column j of a general matrix.
  n_array_view<T, 1> col(index_t j) const
    requires(K == 2 && std::is_same_v<Structure, general_structure>)
  {
    return {data_ + j * extents_[0], extents_[0]};
  }

  T* begin() const
    requires(K == 1)
  {
    return data_;
  }
  T* end() const
    requires(K == 1)
  {
    return data_ + extents_[0];
  }

 private:
  T* data_ = nullptr;
  std::array<index_t, K> extents_{};
};

template <class T, class Structure = general_structure>
using vector_view = n_array_view<T, 1, Structure>;
template <class T, class Structure = general_structure>
using matrix_view = n_array_view<T, 2, Structure>;

// An array owning one 64-byte aligned buffer from a polymorphic memory
// resource: the default resource for data that outlives a call, a
// scoped_allocator for scratch. Elements are never initialised on allocation.
template <class T, std::size_t K, class Structure = general_structure>
class n_array {
  static_assert(K == 1 || K == 2, "arrays have one or two dimensions");
  static_assert(K == 2 || std::is_same_v<Structure, general_structure>,
                "a symmetric array is a matrix");
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied bytewise");

 public:
  using value_type = T;
  using view_type = n_array_view<T, K, Structure>;
  using const_view_type = n_array_view<const T, K, Structure>;

  explicit n_array(std::pmr::memory_resource* resource = std::pmr::get_default_resource())
      : resource_(resource) {}

  explicit n_array(index_t size,
                   std::pmr::memory_resource* resource = std::pmr::get_default_resource())
    requires(K == 1)
      : extents_{size}, resource_(resource) {
    allocate_exactly(n_array_detail::element_count(extents_));
  }

  n_array(index_t rows, index_t cols,
          std::pmr::memory_resource* resource = std::pmr::get_default_resource())
    requires(K == 2)
      : extents_{rows, cols}, resource_(resource) {
    check_square();
    allocate_exactly(n_array_detail::element_count(extents_));
  }

  // Copies a view's elements into a new array on the given resource.
  explicit n_array(n_array_view<const T, K, Structure> source,
                   std::pmr::memory_resource* resource = std::pmr::get_default_resource())
      : resource_(resource) {
    copy_from(source);
  }

  // Copy construction places the copy on the given resource (by default the
  // process-wide one), never silently on a scratch allocator.
  n_array(const n_array& other,
          std::pmr::memory_resource* resource = std::pmr::get_default_resource())
      : resource_(resource) {
    copy_from(other.view());
  }

  n_array(n_array&& other) noexcept
      : data_(other.data_),
        extents_(other.extents_),
        resource_(other.resource_),
        capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.extents_ = {};
    other.capacity_ = 0;
  }

  ~n_array() { release(); }

  // Takes the source's buffer when both resources are interchangeable,
  // otherwise copies its elements (the source then keeps them).
  n_array& operator=(n_array&& other) {
    if (this == &other) return *this;
    if (data_ == nullptr && other.data_ == nullptr) {
      // Nothing to move but the shape: a 5 x 0 matrix stays 5 x 0.
      extents_ = other.extents_;
      return *this;
    }
    if (resource_ == other.resource_ || resource_->is_equal(*other.resource_)) {
      release();
      data_ = other.data_;
      extents_ = other.extents_;
      capacity_ = other.capacity_;
      other.data_ = nullptr;
      other.extents_ = {};
      other.capacity_ = 0;
      return *this;
    }
    copy_from(other.view());
    return *this;
  }

  n_array& operator=(const n_array& other) {
    if (this != &other) copy_from(other.view());
    return *this;
  }

  operator view_type() { return view(); }
  operator const_view_type() const { return view(); }

  view_type view() {
    if constexpr (K == 1) {
      return {data_, extents_[0]};
    } else {
      return {data_, extents_[0], extents_[1]};
    }
  }
  const_view_type view() const {
    if constexpr (K == 1) {
      return {data_, extents_[0]};
    } else {
      return {data_, extents_[0], extents_[1]};
    }
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  index_t size() const
    requires(K == 1)
  {
    return extents_[0];
  }
  index_t rows() const
    requires(K == 2)
  {
    return extents_[0];
  }
  index_t cols() const
    requires(K == 2)
  {
    return extents_[1];
  }
  index_t num_elements() const { return view().num_elements(); }
  bool empty() const { return num_elements() == 0; }
  index_t capacity() const { return capacity_; }
  std::pmr::memory_resource* resource() const { return resource_; }

  T& operator[](index_t i)
    requires(K == 1)
  {
    return data_[i];
  }
  const T& operator[](index_t i) const
    requires(K == 1)
  {
    return data_[i];
  }
  T& operator()(index_t i, index_t j)
    requires(K == 2)
  {
    return view()(i, j);
  }
  const T& operator()(index_t i, index_t j) const
    requires(K == 2)
  {
    return view()(i, j);
  }

  n_array_view<T, 1> col(index_t j)
    requires(K == 2 && std::is_same_v<Structure, general_structure>)
  {
    return view().col(j);
  }
  n_array_view<const T, 1> col(index_t j) const
    requires(K == 2 && std::is_same_v<Structure, general_structure>)
  {
    return view().col(j);
  }

  T* begin()
    requires(K == 1)
  {
    return data_;
  }
  T* end()
    requires(K == 1)
  {
    return data_ + extents_[0];
  }
  const T* begin() const
    requires(K == 1)
  {
    return data_;
  }
  const T* end() const
    requires(K == 1)
  {
    return data_ + extents_[0];
  }

 private:
  static constexpr bool is_symmetric = std::is_same_v<Structure, symmetric_structure>;

  void check_square() const {
    if constexpr (is_symmetric) {
      if (extents_[0] != extents_[1])
        panic("shape must be equal dimensional", __LINE__, __FILE__);
    }
  }

  void allocate_exactly(index_t count) {
    if (count < 1) return;
    data_ = static_cast<T*>(
        resource_->allocate(n_array_detail::checked_bytes<T>(count), n_array_detail::alignment));
    capacity_ = count;
  }

  void release() noexcept {
    if (data_ != nullptr) {
      resource_->deallocate(data_, static_cast<std::size_t>(capacity_) * sizeof(T),
                            n_array_detail::alignment);
      data_ = nullptr;
      capacity_ = 0;
    }
  }

  // The copy path: reuse the buffer when it is large enough (never shrink),
  // then take the source's extents and elements. A symmetric copy moves only
  // the lower triangle.
  void copy_from(const_view_type source) {
    std::array<index_t, K> extents{};
    if constexpr (K == 1) {
      extents = {source.size()};
    } else {
      extents = {source.rows(), source.cols()};
      if constexpr (is_symmetric) {
        if (extents[0] != extents[1])
          panic("shape must be equal dimensional", __LINE__, __FILE__);
      }
    }
    const index_t count = n_array_detail::element_count(extents);
    if (capacity_ < count) {
      const std::size_t bytes = n_array_detail::checked_bytes<T>(count);
      T* fresh = static_cast<T*>(resource_->allocate(bytes, n_array_detail::alignment));
      release();
      data_ = fresh;
      capacity_ = count;
    }
    extents_ = extents;
    if (count == 0 || data_ == source.data()) return;
    if constexpr (is_symmetric) {
      const index_t n = extents[0];
      for (index_t j = 0; j < n; ++j)
        std::memmove(data_ + j + j * n, source.data() + j + j * n,
                     static_cast<std::size_t>(n - j) * sizeof(T));
    } else {
      std::memmove(data_, source.data(), static_cast<std::size_t>(count) * sizeof(T));
    }
  }

  T* data_ = nullptr;
  std::array<index_t, K> extents_{};
  std::pmr::memory_resource* resource_;
  index_t capacity_ = 0;
};

}  // namespace norla
