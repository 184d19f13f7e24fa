#include "common/scoped_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace norla {

struct scoped_allocator::arena {
  arena() : buffer(static_cast<std::byte*>(std::malloc(arena_length))) {
    if (buffer == nullptr) throw std::bad_alloc();
  }
  ~arena() { std::free(buffer); }
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;

  std::byte* buffer;
  std::size_t used = 0;
};

scoped_allocator::arena& scoped_allocator::thread_arena() {
  // Created on the thread's first scope, released when the thread ends.
  thread_local arena instance;
  return instance;
}

std::size_t scoped_allocator::arena_used() { return thread_arena().used; }

scoped_allocator::scoped_allocator() : arena_(&thread_arena()) {}

scoped_allocator::~scoped_allocator() {
  while (overflow_ != nullptr) {
    void* next = *static_cast<void**>(overflow_);
    std::free(overflow_);
    overflow_ = next;
  }
  arena_->used -= taken_;
}

void* scoped_allocator::do_allocate(std::size_t bytes, std::size_t alignment) {
  const auto cur = reinterpret_cast<std::uintptr_t>(arena_->buffer + arena_->used);
  const std::uintptr_t aligned = (cur + (alignment - 1)) & ~std::uintptr_t{alignment - 1};
  const std::size_t gap = aligned - cur;
  const std::size_t room = arena_length - arena_->used;
  // Compare without forming bytes + gap, which could wrap for huge requests.
  if (bytes > room || gap > room - bytes) return allocate_overflow(bytes, alignment);
  arena_->used += bytes + gap;
  taken_ += bytes + gap;
  return reinterpret_cast<void*>(aligned);
}

// A heap block with a header that links it into this allocator's overflow
// list; the header is the smallest multiple of the alignment holding a pointer.
void* scoped_allocator::allocate_overflow(std::size_t bytes, std::size_t alignment) {
  const std::size_t header = alignment <= sizeof(void*) ? sizeof(void*) : alignment;
  const std::size_t block_alignment = alignment < sizeof(void*) ? sizeof(void*) : alignment;
  if (bytes > SIZE_MAX - header) throw std::bad_array_new_length();
  void* block = nullptr;
  if (posix_memalign(&block, block_alignment, bytes + header) != 0) throw std::bad_alloc();
  *static_cast<void**>(block) = overflow_;
  overflow_ = block;
  return static_cast<std::byte*>(block) + header;
}

}  // namespace norla
