/*
 * Tests n_array's buffers: zero-element shapes that allocate nothing, 64-byte aligned blocks freed
 * with their exact size, and negative or overflowing counts that throw. Move and copy assignment
 * either take the source's buffer or copy into the target's own. Which one happens depends on
 * whether the two memory resources compare equal and on whether the source sits on a
 * scoped_allocator. Small memory_resource subclasses record, ration or equate allocations so the
 * tests can see this. Symmetric arrays must copy only their lower triangle, and a non-square
 * symmetric shape must panic.
 */
#include "n_array/n_array.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_allocator.h"

namespace norla {
namespace {

// A resource that records every allocation and insists that each block comes
// back with the byte count and alignment it was taken with.
class recording_resource : public std::pmr::memory_resource {
 public:
  struct block {
    void* p;
    std::size_t bytes;
    std::size_t alignment;
  };
  // Blocks allocated and not yet freed. The destructor requires this to be empty, so each test
  // declares the resource before its arrays, which are then destroyed first.
  std::vector<block> live;
  // Counts do_allocate calls and is never decreased, so it tells how many buffers were ever
  // requested.
  int allocations = 0;

  ~recording_resource() override { EXPECT_TRUE(live.empty()); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* p = std::pmr::new_delete_resource()->allocate(bytes, alignment);
    live.push_back({p, bytes, alignment});
    ++allocations;
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    // Linear search by address. A match has its size and alignment checked, is removed and is
    // passed on to the new/delete resource; an unknown pointer is reported and not freed.
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (it->p == p) {
        EXPECT_EQ(it->bytes, bytes);
        EXPECT_EQ(it->alignment, alignment);
        live.erase(it);
        std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
        return;
      }
    }
    ADD_FAILURE() << "deallocating a block this resource never gave out";
  }
  // Identity comparison, so an array on one recording_resource can never take a buffer from
  // another.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

// Writes i + 10 j, so (3, 2) holds 23 and (1, 2) holds 21, and each position is recognisable after
// a move or copy.
void fill_iota(n_array_view<double, 2> m) {
  for (index_t j = 0; j < m.cols(); ++j)
    for (index_t i = 0; i < m.rows(); ++i) m(i, j) = static_cast<double>(i + 10 * j);
}

// Zero rows or zero columns give a null data pointer and no allocation, yet the dimensions are
// kept, as the 5 rows of no_cols show.
TEST(NArray, ZeroElementShapesHoldNoBuffer) {
  recording_resource resource;
  const n_array<double, 1> empty_vector(0, &resource);
  const n_array<double, 2> no_rows(0, 4, &resource);
  const n_array<double, 2> no_cols(5, 0, &resource);
  EXPECT_EQ(empty_vector.data(), nullptr);
  EXPECT_EQ(empty_vector.capacity(), 0);
  EXPECT_EQ(no_rows.data(), nullptr);
  EXPECT_EQ(no_cols.data(), nullptr);
  EXPECT_EQ(no_cols.rows(), 5);
  EXPECT_EQ(resource.allocations, 0);
}

// A 7 x 3 double matrix takes one block of 168 bytes with alignment 64, and leaving the scope
// gives it back.
TEST(NArray, BuffersAreAlignedAndReturnedWithTheirSize) {
  recording_resource resource;
  {
    n_array<double, 2> m(7, 3, &resource);
    ASSERT_EQ(resource.live.size(), 1u);
    EXPECT_EQ(resource.live[0].bytes, 7u * 3u * sizeof(double));
    EXPECT_EQ(resource.live[0].alignment, 64u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.data()) % 64, 0u);
    EXPECT_EQ(m.capacity(), 21);
  }
  EXPECT_TRUE(resource.live.empty());
}

// huge times 3 elements exceeds the index range. huge alone fits as a count, but huge times 8
// bytes does not.
TEST(NArray, BadCountsFailCleanly) {
  const index_t huge = std::numeric_limits<index_t>::max() / 2;
  EXPECT_THROW((n_array<double, 1>(-1)), std::bad_array_new_length);
  EXPECT_THROW((n_array<double, 2>(-2, 3)), std::bad_array_new_length);
  EXPECT_THROW((n_array<double, 2>(huge, 3)), std::bad_array_new_length);
  // The element count fits in 64 bits, the byte count does not.
  EXPECT_THROW((n_array<double, 1>(huge)), std::bad_array_new_length);
}

// Both arrays use the default resource, so the move takes the buffer. The source is left null with
// 0 rows and capacity 0, still bound to the default resource.
TEST(NArray, MoveOnOneResourceTakesTheBuffer) {
  n_array<double, 2> source(4, 3);
  fill_iota(source);
  double* buffer = source.data();
  n_array<double, 2> target(2, 2);
  target = std::move(source);
  EXPECT_EQ(target.data(), buffer);
  EXPECT_EQ(target.rows(), 4);
  EXPECT_EQ(target.cols(), 3);
  EXPECT_EQ(target.capacity(), 12);
  EXPECT_EQ(target(3, 2), 23.0);
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.rows(), 0);
  EXPECT_EQ(source.capacity(), 0);
  EXPECT_EQ(source.resource(), std::pmr::get_default_resource());
}

// The source on a scoped_allocator is not taken over. Its 6 entries are copied into the target's
// existing 100-element buffer, which stays where it was.
TEST(NArray, MoveFromScratchCopiesIntoALargeEnoughBuffer) {
  n_array<double, 2> target(10, 10);
  double* kept = target.data();
  scoped_allocator scratch;
  n_array<double, 2> source(3, 2, &scratch);
  fill_iota(source);
  target = std::move(source);
  EXPECT_EQ(target.data(), kept);
  EXPECT_EQ(target.capacity(), 100);
  EXPECT_EQ(target.rows(), 3);
  EXPECT_EQ(target.cols(), 2);
  EXPECT_EQ(target(2, 1), 12.0);
  // The source keeps its elements: nothing was taken from it.
  EXPECT_EQ(source(2, 1), 12.0);
}

// The target's capacity of 2 is below the source's 5, so it gets a new buffer of exactly 5 and
// releases the old one, leaving one live block.
TEST(NArray, MoveFromScratchGrowsASmallBufferExactly) {
  recording_resource resource;
  n_array<double, 1> target(2, &resource);
  scoped_allocator scratch;
  n_array<double, 1> source(5, &scratch);
  for (index_t i = 0; i < 5; ++i) source[i] = static_cast<double>(i);
  target = std::move(source);
  EXPECT_EQ(target.capacity(), 5);
  EXPECT_EQ(target.size(), 5);
  EXPECT_EQ(target[4], 4.0);
  EXPECT_EQ(resource.live.size(), 1u);
}

// A 5 x 0 source has no buffer, yet the target still takes its shape.
TEST(NArray, MovingBetweenEmptyArraysKeepsTheShape) {
  n_array<double, 2> source(5, 0);
  n_array<double, 2> target;
  target = std::move(source);
  EXPECT_EQ(target.rows(), 5);
  EXPECT_EQ(target.cols(), 0);
}

// alias names v itself, so both the copy and the move are self-assignments and must keep the three
// values.
TEST(NArray, SelfAssignmentIsHarmless) {
  n_array<double, 1> v(3);
  v[0] = 1.0, v[1] = 2.0, v[2] = 3.0;
  auto& alias = v;
  v = alias;
  v = std::move(alias);
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v[2], 3.0);
}

// The source's upper entries are -1 and the target's are 99. After a move across resources, the 6
// lower entries must hold 1 + i + 3 j, e.g. (2, 0) holds 3, while the upper ones still hold 99.
// Reading (0, 2) then returns the stored (2, 0).
TEST(NArray, SymmetricCopyBetweenResourcesMovesOnlyTheLowerTriangle) {
  scoped_allocator scratch;
  n_array<double, 2, symmetric_structure> source(3, 3, &scratch);
  for (index_t k = 0; k < 9; ++k) source.data()[k] = -1.0;  // upper part: junk
  for (index_t j = 0; j < 3; ++j)
    for (index_t i = j; i < 3; ++i) source(i, j) = static_cast<double>(1 + i + 3 * j);

  n_array<double, 2, symmetric_structure> target(3, 3);
  for (index_t k = 0; k < 9; ++k) target.data()[k] = 99.0;
  target = std::move(source);
  int copied = 0;
  for (index_t j = 0; j < 3; ++j) {
    for (index_t i = 0; i < 3; ++i) {
      const double stored = target.data()[i + 3 * j];
      if (i >= j) {
        EXPECT_EQ(stored, static_cast<double>(1 + i + 3 * j));
        ++copied;
      } else {
        EXPECT_EQ(stored, 99.0) << "upper entry (" << i << ", " << j << ") was written";
      }
    }
  }
  EXPECT_EQ(copied, 6);
  EXPECT_EQ(target(0, 2), target(2, 0));
}

// The copy gets a new buffer from the default resource, not from the source's scratch allocator.
TEST(NArray, CopyConstructionLandsOnTheDefaultResource) {
  scoped_allocator scratch;
  n_array<double, 1> source(4, &scratch);
  for (index_t i = 0; i < 4; ++i) source[i] = 0.5 * static_cast<double>(i);
  const n_array<double, 1> copy(source);
  EXPECT_EQ(copy.resource(), std::pmr::get_default_resource());
  EXPECT_NE(copy.data(), source.data());
  EXPECT_EQ(copy[3], 1.5);
}

// Hands out at most `budget` allocations, then refuses like an exhausted heap.
class limited_resource : public std::pmr::memory_resource {
 public:
  explicit limited_resource(int budget) : budget_(budget) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    // budget_ is tested before it is decremented, so with a budget of 1 the first call succeeds
    // and the second throws.
    if (budget_-- <= 0) throw std::bad_alloc();
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  int budget_;
};

// Distinct objects that compare equal: buffers may pass between them.
class interchangeable_resource : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    // Any two instances compare equal, so a buffer from one may be freed through the other.
    return dynamic_cast<const interchangeable_resource*>(&other) != nullptr;
  }
};

// Both arrays share one scoped_allocator, so the buffer moves over and taken() stays unchanged.
TEST(NArray, MoveOnOneScopedAllocatorTakesTheBuffer) {
  scoped_allocator scratch;
  n_array<double, 1> source(4, &scratch);
  for (index_t i = 0; i < 4; ++i) source[i] = static_cast<double>(i);
  double* buffer = source.data();
  n_array<double, 1> target(1, &scratch);
  const std::size_t taken = scratch.taken();
  target = std::move(source);
  EXPECT_EQ(target.data(), buffer);
  EXPECT_EQ(target.size(), 4);
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(scratch.taken(), taken);  // nothing new was carved

  // Move construction keeps the source's resource, scratch or not.
  const n_array<double, 1> constructed(std::move(target));
  EXPECT_EQ(constructed.resource(), &scratch);
  EXPECT_EQ(constructed.data(), buffer);
  EXPECT_EQ(constructed[3], 3.0);
}

// Equal resources let the move take the 3-element buffer and drop the target's 8-element one, yet
// each array keeps the resource it was built with.
TEST(NArray, MoveBetweenEqualResourcesKeepsTheTargetsResource) {
  interchangeable_resource first, second;
  n_array<double, 1> source(3, &first);
  double* buffer = source.data();
  n_array<double, 1> target(8, &second);
  target = std::move(source);
  EXPECT_EQ(target.data(), buffer);
  EXPECT_EQ(target.capacity(), 3);
  EXPECT_EQ(target.resource(), &second);
  EXPECT_EQ(source.resource(), &first);
}

// The only allocation goes to target. Growing it to 5 elements, whether by copy or by move from
// the default resource, therefore throws, and target keeps its buffer, size and values.
TEST(NArray, FailedCopyLeavesTheTargetAsItWas) {
  limited_resource resource(1);
  n_array<double, 1> target(2, &resource);
  target[0] = 1.0, target[1] = 2.0;
  double* buffer = target.data();
  n_array<double, 1> larger(5);
  EXPECT_THROW(target = larger, std::bad_alloc);
  EXPECT_THROW(target = std::move(larger), std::bad_alloc);
  EXPECT_EQ(target.data(), buffer);
  EXPECT_EQ(target.size(), 2);
  EXPECT_EQ(target.capacity(), 2);
  EXPECT_EQ(target[1], 2.0);
  EXPECT_EQ(larger.size(), 5);  // a failed move takes nothing either
}

// The 16-element buffer already fits the 2 x 3 source, so copy assignment reuses it and the
// resource sees one allocation in all.
TEST(NArray, CopyAssignmentReusesCapacityAndLeavesTheSource) {
  recording_resource resource;
  n_array<double, 2> target(4, 4, &resource);
  n_array<double, 2> source(2, 3);
  fill_iota(source);
  target = source;
  EXPECT_EQ(resource.allocations, 1);
  EXPECT_EQ(target.capacity(), 16);
  EXPECT_EQ(target.rows(), 2);
  EXPECT_EQ(target(1, 2), 21.0);
  EXPECT_EQ(source(1, 2), 21.0);
  EXPECT_NE(source.data(), target.data());
}

// A symmetric structure needs rows equal to columns, so 2 x 3 ends the process with this message.
TEST(NArrayDeathTest, NonSquareSymmetricShapePanics) {
  EXPECT_DEATH((n_array<double, 2, symmetric_structure>(2, 3)),
               "panic: shape must be equal dimensional");
}

}  // namespace
}  // namespace norla
