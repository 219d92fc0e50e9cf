#include "infra/lossy_utf8.hpp"

#include <gtest/gtest.h>

namespace quon::infra {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";

TEST(LossyUtf8, ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", std::string("a") + R + "b"},
      {"\xF0\x9F\x98", R},                             // truncated: one replacement
      {"\xF0\x9F\x98" "x", std::string(R) + "x"},
      {"\xC0\xAF", std::string(R) + R},                // overlong
      {"\xED\xA0\x80", std::string(R) + R + R},        // surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(LossyUtf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80x\xC2\xA0\xE2\x80\xA8"), "x");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85"), "");
  EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9 "), "\xC3\xA9");  // é is no blank
  EXPECT_EQ(trim_unicode_whitespace(""), "");
}

}  // namespace
}  // namespace quon::infra
