/*
 * Checks StableVec from its index arithmetic up to element lifetime. The first tests pin which
 * segment and position an index maps to and when segments and directory slots are added. Later
 * ones use sizes chosen from that layout to check stable addresses, iteration across segment ends,
 * destruction order, alignment and the overflow stop. Each test that builds a vector creates the
 * arena first, so the vector is destroyed before it.
 */
#include "infra/stable_vec.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quon::infra {
namespace {

// The cases sit on both sides of segment boundaries. With b = 2, index 11 gives c = 11 + 4 = 15,
// whose highest bit is 3: segment 3 - 2 = 1, position 15 ^ 8 = 7. Index 12 gives c = 16, so
// segment 2, position 0.
TEST(StableVec, SegmentArithmetic) {
  struct Case {
    uint64_t index;
    uint8_t b;
    uint64_t segment, position;
  };
  // With b = 2 segments hold 4, 8, 16, 32, 64... elements.
  for (Case c : {Case{0, 2, 0, 0}, Case{3, 2, 0, 3}, Case{4, 2, 1, 0}, Case{11, 2, 1, 7}, Case{12, 2, 2, 0},
                 Case{27, 2, 2, 15}, Case{28, 2, 3, 0}, Case{59, 2, 3, 31}, Case{60, 2, 4, 0}, Case{123, 2, 4, 63},
                 Case{124, 2, 5, 0}, Case{7, 3, 0, 7}, Case{8, 3, 1, 0}, Case{23, 3, 1, 15}, Case{24, 3, 2, 0},
                 Case{999, 10, 0, 999}, Case{1024, 10, 1, 0}}) {
    EXPECT_EQ(StableVec<int>::locate(c.index, c.b), (StableVecSlot{c.segment, c.position}))
        << "index " << c.index << " b " << int(c.b);
  }
}

// The shift is the bit length of n - 1, so exact powers of two aren't rounded up: 8 gives 7, three
// bits, shift 3, while 9 gives 8, four bits, shift 4.
TEST(StableVec, BaseShiftForCapacity) {
  StableAllocHandle arena = StableAlloc::create();
  struct Case {
    uint64_t n;
    uint8_t b;
  };
  for (Case c : {Case{0, 2}, Case{1, 2}, Case{4, 2}, Case{5, 3}, Case{8, 3}, Case{9, 4}, Case{1000, 10}, Case{1024, 10},
                 Case{1025, 11}}) {
    EXPECT_EQ(StableVec<int>::with_capacity(*arena, c.n).base_shift(), c.b) << c.n;
  }
  EXPECT_EQ(StableVec<int>(*arena).base_shift(), 2);
}

TEST(StableVec, DirectoryAndSegmentsGrowAsPushed) {
  StableAllocHandle arena = StableAlloc::create();
  StableVec<uint64_t> v(*arena);
  EXPECT_EQ(v.directory_capacity(), 0u);
  EXPECT_EQ(v.segment_count(), 0u);
  const size_t chunks_before = arena->allocator().reserved_bytes();
  EXPECT_EQ(chunks_before, 0u);  // a new vector allocates nothing

  v.push(0);
  EXPECT_EQ(v.directory_capacity(), 4u);
  EXPECT_EQ(v.segment_count(), 1u);
  for (uint64_t i = 1; i < 4; ++i) v.push(i);
  EXPECT_EQ(v.segment_count(), 1u);
  v.push(4);  // index 4 opens segment 1 of 8
  EXPECT_EQ(v.segment_count(), 2u);
  // Segment 1 is contiguous: indices 4..11 follow one another.
  for (uint64_t i = 5; i < 60; ++i) v.push(i);
  EXPECT_EQ(v.get(11) - v.get(4), 7);
  // 60 elements fill segments 0 to 3 exactly (4 + 8 + 16 + 32), using all four directory slots.
  EXPECT_EQ(v.segment_count(), 4u);
  EXPECT_EQ(v.directory_capacity(), 4u);
  v.push(60);  // segment 4 needs a fifth directory slot
  EXPECT_EQ(v.segment_count(), 5u);
  EXPECT_EQ(v.directory_capacity(), 8u);
  for (uint64_t i = 0; i < v.len(); ++i) ASSERT_EQ(*v.get(i), i);
}

TEST(StableVec, WithCapacityKeepsTheFirstSegmentWhole) {
  StableAllocHandle arena = StableAlloc::create();
  // A capacity of 5 rounds up to base shift 3, so the first segment holds 8.
  StableVec<int> v = StableVec<int>::with_capacity(*arena, 5);
  for (int i = 0; i < 8; ++i) v.push(i);
  EXPECT_EQ(v.segment_count(), 1u);
  EXPECT_EQ(v.get(7) - v.get(0), 7);
  v.push(8);  // segment 1 of 16
  EXPECT_EQ(v.segment_count(), 2u);
  for (int i = 9; i < 24; ++i) v.push(i);
  EXPECT_EQ(v.segment_count(), 2u);
  EXPECT_EQ(v.get(23) - v.get(8), 15);
}

TEST(StableVec, AddressesSurviveGrowthAndMoves) {
  StableAllocHandle arena = StableAlloc::create();
  StableVec<std::string> v(*arena);
  std::vector<std::string*> addresses;
  for (int i = 0; i < 1000; ++i) addresses.push_back(v.push("value " + std::to_string(i)));
  StableVec<std::string> moved = std::move(v);
  EXPECT_EQ(v.len(), 0u);
  EXPECT_EQ(v.get(0), nullptr);
  // Index 1020 opens segment 8, so the directory grows from 8 to 16 slots after the move, while
  // the recorded addresses must stay valid.
  for (int i = 1000; i < 5000; ++i) addresses.push_back(moved.push("value " + std::to_string(i)));
  StableVec<std::string> again(*arena);
  again = std::move(moved);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(again.get(i), addresses[i]);
    ASSERT_EQ(*addresses[i], "value " + std::to_string(i));
  }
}

TEST(StableVec, GetAndIterateBounds) {
  StableAllocHandle arena = StableAlloc::create();
  StableVec<int> v(*arena);
  EXPECT_EQ(v.get(0), nullptr);
  // On an empty vector the iterators compare by index alone and never touch the null directory.
  EXPECT_EQ(v.begin(), v.end());
  // 130 elements end inside segment 5, which starts at index 124, so iteration crosses five
  // boundaries and stops in a partly filled segment.
  for (int i = 0; i < 130; ++i) v.push(i * 3);
  EXPECT_EQ(v.get(130), nullptr);
  EXPECT_NE(v.get(129), nullptr);
  int expected = 0;
  for (const int& x : std::as_const(v)) {
    ASSERT_EQ(x, expected);
    expected += 3;
  }
  EXPECT_EQ(expected, 130 * 3);
}

// Appends its id to the log when destroyed. Moving clears the source's log pointer, so a
// moved-from object stays silent and each id is logged once.
struct Logged {
  Logged(std::vector<int>* log, int id) : log(log), id(id) {}
  Logged(Logged&& o) noexcept : log(std::exchange(o.log, nullptr)), id(o.id) {}
  ~Logged() {
    if (log) log->push_back(id);
  }
  std::vector<int>* log;
  int id;
};

TEST(StableVec, DestroysElementsInIndexOrder) {
  // Declared before the vectors because element destructors write to it.
  std::vector<int> log;
  StableAllocHandle arena = StableAlloc::create();
  {
    StableVec<Logged> empty(*arena);
  }
  EXPECT_TRUE(log.empty());
  {
    StableVec<Logged> v(*arena);
    // 20 elements span three segments, with boundaries at indices 4 and 12.
    for (int i = 0; i < 20; ++i) v.emplace(&log, i);
  }
  ASSERT_EQ(log.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(log[i], i);
}

TEST(StableVec, SixteenByteAlignedElements) {
  struct alignas(16) Wide {
    unsigned __int128 v;
  };
  StableAllocHandle arena = StableAlloc::create();
  arena->intern_str("x");  // knock the bump pointer off alignment
  StableVec<Wide> v(*arena);
  for (int i = 0; i < 100; ++i) {
    Wide* p = v.push(Wide{static_cast<unsigned __int128>(i) << 70});
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  }
}

// Base shift 50 is accepted by with_capacity, which allocates nothing. The first emplace stops in
// add_segment: the element size 2^20 exceeds (2^63 - 1) >> 50 = 8191, so the segment's byte size
// would not fit.
TEST(StableVecDeathTest, HugeSegmentIsALayoutOverflow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Big = std::array<char, 1 << 20>;
  EXPECT_DEATH(
      {
        StableAllocHandle arena = StableAlloc::create();
        StableVec<Big> v = StableVec<Big>::with_capacity(*arena, uint64_t{1} << 50);
        v.emplace();
      },
      "layout overflow");
}

}  // namespace
}  // namespace quon::infra
