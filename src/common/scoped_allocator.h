// Stack-like scratch memory carved from a per-thread arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>

namespace norla {

// A memory resource for the short-lived work arrays of one routine. Every
// block is bumped off the calling thread's 2 MiB arena (or, when it does not
// fit, taken from the heap) and all of them are given back at once when the
// allocator goes out of scope. Scopes must end in the reverse order of their
// opening, like the calls that open them.
class scoped_allocator final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t arena_length = std::size_t{1} << 21;

  scoped_allocator();
  ~scoped_allocator() override;
  scoped_allocator(const scoped_allocator&) = delete;
  scoped_allocator& operator=(const scoped_allocator&) = delete;

  // Bytes this allocator has taken from the arena, alignment gaps included.
  std::size_t taken() const { return taken_; }

  // Bytes of the calling thread's arena in use by open scopes.
  static std::size_t arena_used();

 private:
  struct arena;
  static arena& thread_arena();
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  void* allocate_overflow(std::size_t bytes, std::size_t alignment);

  arena* arena_;
  std::size_t taken_ = 0;
  void* overflow_ = nullptr;  // most recent heap block first
};

}  // namespace norla
