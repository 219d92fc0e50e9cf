/*
 * Checks the UTF-8 helpers against byte strings written as escapes: lossy decoding, trimming, the
 * position of the first fault, and encoding. Inputs and most expected results are spelled out as
 * bytes, so an error in one helper is not hidden by the same error in another. The validity check
 * has no test of its own: it is asserted on the same table rows as the decoder and the fault
 * search. The tests share only the constant replacement string.
 */
#include "infra/lossy_utf8.hpp"

#include <gtest/gtest.h>

namespace quon::infra {
namespace {

// U+FFFD in UTF-8. It is a plain pointer, so a sum needs a std::string on one side, hence
// std::string(R) + R below.
constexpr const char* R = "\xEF\xBF\xBD";

TEST(LossyUtf8, ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The literal "a\xFF" is split before "b" because a hex escape swallows every hex digit that
  // follows. In the surrogate row, ED allows a second byte only up to 9F, so ED is replaced alone
  // and A0 and 80 follow as stray continuation bytes: three replacements.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       std::string("a") + R + "b"},
      {"\xF0\x9F\x98", R},  // truncated: one replacement
      {"\xF0\x9F\x98"
       "x",
       std::string(R) + "x"},
      {"\xC0\xAF", std::string(R) + R},                  // overlong
      {"\xED\xA0\x80", std::string(R) + R + R},          // surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.in), c.out);
    // Valid input comes back unchanged and invalid input does not, so comparing the two columns
    // gives the expected validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(LossyUtf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n x y \n"), "x y");
  // The blanks here take three, two and three bytes, so trimming must move by whole characters at
  // both ends.
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80x\xC2\xA0\xE2\x80\xA8"), "x");
  // The scan from the front consumes the whole text, which leaves nothing for the scan from the
  // back.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85"), "");
  EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9 "), "\xC3\xA9");  // é is no blank
  EXPECT_EQ(trim_unicode_whitespace(""), "");
}

}  // namespace
}  // namespace quon::infra

namespace quon::infra {
namespace {

TEST(FindUtf8Fault, PrefixAndLengthOfTheFirstBadSequence) {
  struct Case {
    std::string_view bytes;
    std::optional<std::pair<size_t, size_t>> fault;  // valid_up_to, error_len
  };
  // The length counts only the bytes that were correct before the sequence broke: in F0 9F 28 the
  // byte 28 is no continuation, so the length is 2. The same start cut by the end of the input
  // gives 0.
  const Case cases[] = {
      {"", std::nullopt},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", std::pair<size_t, size_t>{2, 1}},         // never a lead byte
      {"a\xE2\x28\xA1", std::pair<size_t, size_t>{1, 1}},  // bad second byte
      {"a\xF0\x9F\x28", std::pair<size_t, size_t>{1, 2}},  // bad third byte
      {"a\xF0\x9F\x98", std::pair<size_t, size_t>{1, 0}},  // cut by the end
      {"\xC2", std::pair<size_t, size_t>{0, 0}},
      {"\xED\xA0\x80", std::pair<size_t, size_t>{0, 1}},  // surrogate
      {"\xC0\x80", std::pair<size_t, size_t>{0, 1}},      // overlong
  };
  for (const Case& c : cases) {
    auto f = find_utf8_fault(c.bytes);
    // This must stop the test on a mismatch, since the block below dereferences the expected
    // fault.
    ASSERT_EQ(f.has_value(), c.fault.has_value()) << ::testing::PrintToString(c.bytes);
    if (f) {
      EXPECT_EQ(f->valid_up_to, c.fault->first) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(f->error_len, c.fault->second) << ::testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.fault.has_value());
  }
}

// Text is checked eight bytes at a time while it is ASCII: a fault at each
// offset of and after such runs, and after multi-byte characters, is found
// where it is.
TEST(FindUtf8Fault, FaultsAtEveryOffsetOfLongAsciiRuns) {
  // Offsets 0 to 20 put the fault at every position of an eight-byte word and into the second and
  // third words.
  for (size_t at = 0; at <= 20; ++at) {
    for (std::string_view bad :
         {std::string_view("\xFF"), std::string_view("\xE2\x28"), std::string_view("\xF0\x9F")}) {
      const std::string prefix = std::string(at, 'a');
      // The cut sequence has to stay last: with letters after it, it would be a broken sequence of
      // length 2 instead of an incomplete one.
      const std::string bytes = prefix + std::string(bad) + (bad == "\xF0\x9F" ? "" : "bcdefghijklmnop");
      auto f = find_utf8_fault(bytes);
      ASSERT_TRUE(f.has_value()) << at;
      EXPECT_EQ(f->valid_up_to, at);
      EXPECT_EQ(f->error_len, bad == "\xF0\x9F" ? 0U : 1U) << at;
      EXPECT_TRUE(from_utf8_lossy(bytes).starts_with(prefix + R)) << at;
    }
    const std::string valid = std::string(at, 'a') + "\xC3\xA9" + std::string(at, 'b') + "\xF0\x9F\x98\x80";
    EXPECT_FALSE(find_utf8_fault(valid).has_value()) << at;
    EXPECT_EQ(from_utf8_lossy(valid), valid);
    // A lone continuation byte after a two-byte character and `at` letters: with `at` 3 the fault
    // is at offset 5.
    const std::string after = "\xC3\xA9" + std::string(at, 'a') + "\x80";
    auto f = find_utf8_fault(after);
    ASSERT_TRUE(f.has_value()) << at;
    EXPECT_EQ(f->valid_up_to, 2 + at);
  }
}

TEST(AppendUtf8, EncodesEveryLength) {
  std::string out;
  // One code point for each branch of the encoder, giving 1, 2, 3 and 4 bytes.
  for (char32_t cp : {U'\x41', U'\xE9', U'\x20AC', U'\x1F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace quon::infra
