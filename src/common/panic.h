// The single exit for broken internal invariants.
#pragma once

#include <string_view>

namespace norla {

// Writes "<file>:<line> panic: <message>" to standard error (no line break)
// and aborts. Never returns and never throws, even when the write fails.
[[noreturn]] void panic(std::string_view message, int line, const char* file) noexcept;

}  // namespace norla
