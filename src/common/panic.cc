#include "common/panic.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace norla {

void panic(std::string_view message, int line, const char* file) noexcept {
  try {
    fmt::print(stderr, "{}:{} panic: {}", file, line, message);
    std::fflush(stderr);
  } catch (...) {
    // The process ends either way; a failed write must not turn into an
    // exception that a caller could mistake for a recoverable error.
  }
  std::abort();
}

}  // namespace norla
