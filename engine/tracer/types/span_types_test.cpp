/*
 * Checks the names and numbers of span results over the whole byte range, and the bit arithmetic
 * of the span flag word.
 */
#include <gtest/gtest.h>

#include "tracer/types/span_flags.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::tracer {
namespace {

TEST(SpanResultTest, NamesAndNumbers) {
  EXPECT_EQ(span_result_name(SpanResult::INTERNAL_ERROR), "INTERNAL_ERROR");
  EXPECT_EQ(span_result_name(SpanResult::SKIPPED_AFTER_ERROR), "SKIPPED_AFTER_ERROR");
  EXPECT_EQ(fmt::format("{}", SpanResult::SKIPPED_REDUNDANT), "SKIPPED_REDUNDANT");
  EXPECT_EQ(to_u8(SpanResult::SKIPPED_REDUNDANT), 11);
  // Every byte below 13 is a value that names itself; 13 and above are not.
  for (int b = 0; b < 256; ++b) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    auto r = span_result_from_u8(static_cast<uint8_t>(b));
    ASSERT_EQ(r.has_value(), b < 13) << b;
    if (r) {
      EXPECT_EQ(to_u8(*r), b);
      EXPECT_NE(span_result_name(*r), "INVALID");
    }
  }
}

TEST(SpanFlagsTest, SettersKeepTheirBits) {
  // With all bits set, the results show just what each setter clears. For mode 2, 0x3F001F
  // survives and 2 << 5 adds 0x40, giving 0x3F005F; for scope 18, 0x3F00E0 survives and 0x12 is
  // added.
  const SpanFlags ones(0xFFFFFFFFu);
  EXPECT_EQ(ones.with_coverage(2).bits(), 0x3F005Fu);
  EXPECT_EQ(ones.with_fixture_scope(18).bits(), 0x3F00F2u);
  EXPECT_EQ(ones.with_fixture_scope(std::nullopt).bits(), 0x3F00E0u);
  // Scope and mode do not spill into each other.
  EXPECT_EQ(SpanFlags().with_fixture_scope(0xFF).with_coverage(7).bits(), 0xFFu);
  // The word becomes 0x120034: 0x120000 for the two flags, 0x20 for mode 1 and 0x14 for scope 20.
  const SpanFlags f = SpanFlags(SpanFlags::TXN | SpanFlags::ATTEMPTS_LEFT).with_coverage(1).with_fixture_scope(20);
  EXPECT_TRUE(f.has(SpanFlags::TXN));
  EXPECT_TRUE(f.has(SpanFlags::ATTEMPTS_LEFT));
  EXPECT_FALSE(f.has(SpanFlags::SUB_SPAN));
  EXPECT_EQ(f.fixture_scope(), 20);
  EXPECT_EQ(f.coverage(), 1);
}

TEST(SpanFlagsTest, CoverageModes) {
  EXPECT_EQ(SpanFlags().with_coverage(3).coverage(), 3);
  EXPECT_EQ(SpanFlags(0x20).coverage(), 1);
  EXPECT_EQ(SpanFlags().coverage(), 0);
  for (uint32_t mode = 4; mode < 8; ++mode) {
    auto c = SpanFlags(mode << 5).coverage();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().value, mode);
  }
  EXPECT_EQ(SpanFlags(0x80).coverage().error().to_string(), "invalid coverage mode: 4");
}

}  // namespace
}  // namespace quon::tracer
