// The numerical kit's 32-bit integers.
#pragma once

#include <concepts>
#include <stdexcept>
#include <utility>

namespace norla {

// A dimension, leading dimension or increment for the kit, which takes 32-bit
// integers. Built implicitly from any integer; a value outside the 32-bit range
// is an error, never a silent wrap.
class kit_int {
 public:
  template <std::integral I>
  constexpr kit_int(I value) : value_(narrow(value)) {}  // implicit by design

  constexpr operator int() const { return value_; }
  constexpr int value() const { return value_; }

 private:
  template <std::integral I>
  static constexpr int narrow(I value) {
    if (!std::in_range<int>(value))
      throw std::length_error("dimension exceeds the numerical kit's 32-bit integer range");
    return static_cast<int>(value);
  }

  int value_;
};

}  // namespace norla
