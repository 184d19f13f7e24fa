/*
 * Tests a per-thread bump arena reached through scoped_allocator, and the panic routine. Each
 * allocator takes aligned bytes from its thread's arena and gives back everything it took when it
 * is destroyed, so nested scopes unwind in order. Requests as large as 3 MiB leave the arena
 * untouched, and deallocate frees nothing before the scope ends. A failed oversized request leaves
 * the arena as it was. Panic must write a single file:line line and abort, even with stderr
 * closed.
 */
#include "common/scoped_allocator.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "common/panic.h"

namespace norla {
namespace {

// Turns a pointer into an integer so alignment can be checked with % and the gap between two
// blocks measured by subtraction.
std::uintptr_t address(void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(ScopedAllocator, NestedScopesRestoreTheArena) {
  // Taken as a baseline, so the test holds whatever earlier tests on this thread left in the
  // arena.
  const std::size_t before = scoped_allocator::arena_used();
  {
    scoped_allocator outer;
    (void)outer.allocate(100, 8);
    {
      scoped_allocator inner;
      (void)inner.allocate(1000, 64);
      // Strictly greater: the inner 1000 bytes come on top of outer's 100 plus any padding up to
      // 64-byte alignment.
      EXPECT_GT(scoped_allocator::arena_used(), before + 1000);
    }
    // Once the inner scope ends, only outer's share, padding included, is still counted.
    EXPECT_EQ(scoped_allocator::arena_used(), before + outer.taken());
  }
  EXPECT_EQ(scoped_allocator::arena_used(), before);
}

TEST(ScopedAllocator, AlignmentGapsAreCounted) {
  scoped_allocator scratch;
  void* first = scratch.allocate(1, 64);
  // A 1-byte block at a 64-byte boundary forces a 63-byte gap, so the second block starts exactly
  // 64 bytes later and taken() is at least 64 + 8 = 72.
  void* second = scratch.allocate(8, 64);
  EXPECT_EQ(address(first) % 64, 0u);
  EXPECT_EQ(address(second) % 64, 0u);
  EXPECT_EQ(address(second) - address(first), 64u);
  EXPECT_GE(scratch.taken(), 72u);
}

TEST(ScopedAllocator, LargeRequestsGoToTheHeapAndSmallOnesStayInTheArena) {
  scoped_allocator scratch;
  const std::size_t used = scoped_allocator::arena_used();
  void* big = scratch.allocate(3u << 20, 64);
  EXPECT_EQ(address(big) % 64, 0u);
  // Unchanged usage shows that the 3 MiB block did not come from the arena.
  EXPECT_EQ(scoped_allocator::arena_used(), used);
  static_cast<char*>(big)[(3u << 20) - 1] = 1;  // the whole block is usable
  (void)scratch.allocate(16, 8);
  EXPECT_GT(scoped_allocator::arena_used(), used);
  // The heap block is freed with the scope (LeakSanitizer checks it).
}

TEST(ScopedAllocator, OverflowBlocksHonourEveryAlignment) {
  // The link header in front of a heap block must not spoil its alignment,
  // whether the alignment is below, equal to or above the header's size.
  const std::size_t bytes = 3u << 20;
  scoped_allocator scratch;
  // The alignments run from below the header size up to a whole page; the first and last bytes of
  // each block are written.
  for (const std::size_t alignment : {1u, 8u, 16u, 64u, 256u, 4096u}) {
    auto* block = static_cast<char*>(scratch.allocate(bytes, alignment));
    EXPECT_EQ(address(block) % alignment, 0u) << alignment;
    block[0] = 1;
    block[bytes - 1] = 1;  // AddressSanitizer checks the block's extent
  }
  // No heap block is counted in taken().
  EXPECT_EQ(scratch.taken(), 0u);
}

TEST(ScopedAllocator, DeallocationWaitsForTheScope) {
  scoped_allocator scratch;
  void* p = scratch.allocate(256, 64);
  const std::size_t used = scoped_allocator::arena_used();
  scratch.deallocate(p, 256, 64);
  // Usage does not shrink, because bytes come back only when the scope ends.
  EXPECT_EQ(scoped_allocator::arena_used(), used);
}

TEST(ScopedAllocator, HugeRequestsFailInsteadOfWrapping) {
  scoped_allocator scratch;
  const std::size_t used = scoped_allocator::arena_used();
  // Adding alignment padding to max - 8 would wrap size_t, so the request must throw bad_alloc
  // instead of handing back a small block.
  EXPECT_THROW((void)scratch.allocate(std::numeric_limits<std::size_t>::max() - 8, 64), std::bad_alloc);
  EXPECT_EQ(scoped_allocator::arena_used(), used);
}

TEST(ScopedAllocator, DistinctAllocatorsAreNeverEqual) {
  scoped_allocator a;
  scoped_allocator b;
  EXPECT_TRUE(a.is_equal(a));
  // Allocators compare equal only to themselves.
  EXPECT_FALSE(a.is_equal(b));
}

TEST(ScopedAllocator, EachThreadHasItsOwnArena) {
  scoped_allocator scratch;
  (void)scratch.allocate(512, 64);
  // Starting at 1 proves the thread really wrote the 0 that is checked below.
  std::size_t other_thread_used = 1;
  std::thread([&] { other_thread_used = scoped_allocator::arena_used(); }).join();
  EXPECT_EQ(other_thread_used, 0u);
}

TEST(PanicDeathTest, WritesOneLineWithoutBreakAndAborts) {
  EXPECT_DEATH(panic("broken invariant", 17, "src/example.cc"),
               "^src/example.cc:17 panic: broken invariant$");
  EXPECT_DEATH(panic("", 3, "f.cc"), "^f.cc:3 panic: $");
}

TEST(PanicDeathTest, AbortsEvenWhenStandardErrorIsClosed) {
  // The empty pattern checks only that the process dies, here after stderr has been closed.
  EXPECT_DEATH(
      {
        std::fclose(stderr);
        panic("unheard", 1, "f.cc");
      },
      "");
}

}  // namespace
}  // namespace norla
