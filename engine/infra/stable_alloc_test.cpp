/*
 * Checks the arena's promises from outside: one stored address per text, stable views, zeroed
 * spans, aligned and disjoint blocks, and values destroyed exactly once. Most tests compare
 * addresses rather than contents, since identity is what interning adds. Destructor runs are
 * counted through a small helper type, and handle sharing is read from the use count. An extra
 * death test is compiled only under AddressSanitizer.
 */
#include "infra/stable_alloc.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quon::infra {
namespace {

TEST(StableAlloc, InternReturnsTheFirstStoredView) {
  StableAllocHandle arena = StableAlloc::create();
  std::string_view a = arena->intern_str("module.func");
  std::string other = "module.func";  // same text at another address
  std::string_view b = arena->intern_str(other);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a.data(), other.data());

  // Text read into an arena span is not interned, but interning it finds the
  // earlier view.
  std::span<char> raw = arena->alloc_slice_fill_default(other.size());
  // The span now holds equal text inside the arena itself, yet the set knows only what went
  // through intern_str.
  other.copy(raw.data(), raw.size());
  std::string_view c = arena->intern_str(std::string_view(raw.data(), raw.size()));
  EXPECT_EQ(c.data(), a.data());

  // Prefixes and extensions are different texts.
  EXPECT_NE(arena->intern_str("module.fun").data(), a.data());
  EXPECT_NE(arena->intern_str("module.func2").data(), a.data());
}

TEST(StableAlloc, EmptyTextIsInternedOnce) {
  StableAllocHandle arena = StableAlloc::create();
  std::string_view a = arena->intern_str("");
  // This view has a null data pointer, unlike the literal above; both must lead to the one
  // non-null address.
  std::string_view b = arena->intern_str(std::string_view());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_NE(a.data(), nullptr);
}

TEST(StableAlloc, ArenasDoNotShareStrings) {
  StableAllocHandle one = StableAlloc::create();
  StableAllocHandle two = StableAlloc::create();
  // The empty text is included because each arena allocates its own address for it.
  for (std::string_view text : {"x", "", "a longer text"}) {
    EXPECT_NE(one->intern_str(text).data(), two->intern_str(text).data()) << text;
  }
}

TEST(StableAlloc, ManyStringsStayValidAcrossSetGrowthAndChunks) {
  StableAllocHandle arena = StableAlloc::create();
  std::vector<std::string_view> views;
  // Each temporary string dies at once, so the view must point at the arena's copy. The names
  // total about 189 kB, far beyond the first 4096-byte chunk, and the set doubles ten times, from
  // 64 to 65536 slots.
  for (int i = 0; i < 20000; ++i) views.push_back(arena->intern_str("name_" + std::to_string(i)));
  EXPECT_GT(arena->allocator().chunk_count(), 1u);
  EXPECT_EQ(arena->allocator().interned_count(), 20000u);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = "name_" + std::to_string(i);
    ASSERT_EQ(views[i], text);
    ASSERT_EQ(arena->intern_str(text).data(), views[i].data());
  }
  // Interning every name a second time must add no entry.
  EXPECT_EQ(arena->allocator().interned_count(), 20000u);
}

TEST(StableAlloc, FillDefaultGivesZeroedSpans) {
  StableAllocHandle arena = StableAlloc::create();
  EXPECT_TRUE(arena->alloc_slice_fill_default(0).empty());
  // The sizes up to 100 fit in the first chunk, while 100000 gets a chunk of its own.
  for (size_t n : {1u, 7u, 100u, 100000u}) {
    std::span<char> s = arena->alloc_slice_fill_default(n);
    ASSERT_EQ(s.size(), n);
    for (char c : s) ASSERT_EQ(c, 0);
    s.back() = 'x';  // writable
  }
}

TEST(StableAlloc, AllocationsHonourAlignmentAndDoNotOverlap) {
  StableAllocHandle arena = StableAlloc::create();
  struct Case {
    size_t size, align;
  };
  std::vector<std::pair<uintptr_t, size_t>> blocks;
  // The 10000-byte case is served from a dedicated chunk, so the small requests after it return to
  // the earlier one. Alignments 64 and 4096 exceed what malloc gives by itself.
  for (Case c : {Case{1, 1}, Case{3, 8}, Case{16, 16}, Case{5, 64}, Case{10000, 4096}, Case{1, 1}, Case{24, 8}}) {
    auto p = reinterpret_cast<uintptr_t>(arena->allocate(c.size, c.align));
    EXPECT_EQ(p % c.align, 0u) << c.size << "/" << c.align;
    std::memset(reinterpret_cast<void*>(p), 0xAB, c.size);
    // Two half-open ranges are disjoint when one ends at or before the start of the other, so
    // touching blocks pass.
    for (auto [q, n] : blocks) EXPECT_TRUE(p + c.size <= q || q + n <= p);
    blocks.emplace_back(p, c.size);
  }
}

// Counts destructions of the live value only: a move leaves `drops` null in the source, whose
// destructor then adds nothing.
struct Counted {
  explicit Counted(int* d) : drops(d) {}
  Counted(Counted&& o) noexcept : drops(std::exchange(o.drops, nullptr)) {}
  ~Counted() {
    if (drops) ++*drops;
  }
  int* drops;
};

TEST(StableBox, DestroysItsValueOnceAndLeavesMemoryInPlace) {
  int drops = 0;
  StableAllocHandle arena = StableAlloc::create();
  {
    StableBox<Counted> box(*arena, Counted(&drops));
    Counted* where = box.get();
    StableBox<Counted> moved = std::move(box);  // moves the pointer only
    EXPECT_EQ(moved.get(), where);
    EXPECT_EQ(box.get(), nullptr);
    EXPECT_EQ(drops, 0);
  }
  EXPECT_EQ(drops, 1);
  // Assignment swaps the handles, and the old arena's last reference dies with the parameter.
  arena = StableAlloc::create();  // the old arena goes: no second destructor run
  EXPECT_EQ(drops, 1);
}

TEST(StableAllocHandle, CopiesShareTheArena) {
  StableAllocHandle first = StableAlloc::create();
  std::string_view s = first->intern_str("kept");
  // Declared after the handle, the box is destroyed before it, so the string frees its heap buffer
  // while the arena still exists.
  StableBox<std::string> box = StableBox<std::string>::make(*first, "boxed value that is long enough to allocate");
  {
    StableAllocHandle copy = first;
    EXPECT_EQ(first->use_count(), 2u);
  }
  EXPECT_EQ(first->use_count(), 1u);
  StableAllocHandle second = first;
  // The temporary takes over the reference of `second`, and the one `first` held is dropped, so
  // the count falls from 2 to 1 without the arena being destroyed.
  first = StableAllocHandle(std::move(second));
  EXPECT_EQ(first->use_count(), 1u);
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(first->intern_str("kept").data(), s.data());
  EXPECT_EQ(*box, "boxed value that is long enough to allocate");
}

}  // namespace
}  // namespace quon::infra

#if defined(__SANITIZE_ADDRESS__)
namespace quon::infra {
namespace {
// The unused rest of a chunk stays poisoned, so a write past an arena
// allocation is caught like one past a heap block.
TEST(StableAllocDeathTest, OverrunPastAnAllocationIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block covers offsets 0 to 23, so offset 24 is the first byte still poisoned. The volatile
  // pointer keeps the otherwise unused store from being optimised away.
  EXPECT_DEATH(
      {
        StableAllocHandle arena = StableAlloc::create();
        auto* p = static_cast<volatile char*>(arena->allocate(24, 8));
        p[24] = 1;
      },
      "use-after-poison");
}
}  // namespace
}  // namespace quon::infra
#endif
