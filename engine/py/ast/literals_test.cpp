/*
 * Checks the literal decoders against tables of source text and expected results. Successful cases
 * compare whole values, or, for the largest decimals, the length and both ends. Failing cases
 * compare a part of the message and, for strings, the offset of the offending text. The integer
 * tests centre on two borders: where a value stops fitting 64 bits, and where its decimal form
 * would pass 4300 digits.
 */
#include "py/ast/literals.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "infra/testing/assert_ok.hpp"

namespace quon::py::ast {
namespace {

// Uses a non-fatal expectation, so a body that fails to decode is reported and the partial output
// still goes to the caller's comparison.
std::string decoded(std::string_view body, StringMode mode = {}) {
  std::string out;
  auto ok = decode_string_body(body, mode, out);
  EXPECT_OK(ok) << body;
  return out;
}

TEST(PyAstLiterals, StringEscapes) {
  struct Case {
    std::string_view body;
    StringMode mode;
    std::string want;
  };
  // Raw string literals keep the backslashes for the decoder instead of the C++ compiler. Expected
  // values that contain a NUL give their length explicitly, since a plain literal would end at the
  // first NUL: \x41\101\0 is three bytes, "AA" and a zero.
  const Case cases[] = {
      {R"(a\tb\n\\\'\")", {}, "a\tb\n\\'\""},
      {R"(\x41\101\0)", {}, std::string("AA\0", 3)},
      {R"(\u00e9\U0001F600)", {}, "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"(\N{BULLET}\N{latin small letter a})",
       {},
       "\xE2\x80\xA2"
       "a"},
      {R"(\N{LATIN CAPITAL LETTER GHA})", {}, "\xC6\xA2"},  // a corrected name (alias)
      {R"(\N{NULL}\N{nul}\N{LINE FEED}\N{BYTE ORDER MARK})",
       {},
       std::string("\0\0\n\xEF\xBB\xBF", 6)},                           // control and other aliases
      {R"(\777)", {}, "\xC7\xBF"},                                      // octal past 0xFF in str
      {R"(\777)", {.bytes = true}, "\xFF"},                             // masked in bytes
      {R"(\N{BULLET}\u1234)", {.bytes = true}, R"(\N{BULLET}\u1234)"},  // not escapes in bytes
      {R"(\d\q)", {}, R"(\d\q)"},                                       // unknown escapes stay
      {R"(\ud800)", {}, "\xED\xA0\x80"},                                // a lone surrogate, 3-byte form
      {"a\\\nb", {}, "ab"},                                             // backslash-newline joins lines
      {"a\r\nb\rc", {}, "a\nb\nc"},                                     // line ends read as \n
      {R"(\n\\)", {.raw = true}, R"(\n\\)"},
      {"a\\\r\nb", {.raw = true}, "a\\\nb"},
      {"{{x}}", {.fstring = true}, "{x}"},
      {R"(\{{)", {.raw = true, .fstring = true}, R"(\{)"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.body, c.mode), c.want) << c.body;
}

TEST(PyAstLiterals, StringErrors) {
  struct Case {
    std::string_view body;
    StringMode mode;
    std::string_view message;
    // Where the offending text begins within the body: the backslash for an escape, as 2 in
    // `ab\x4`, or the byte itself, as 3 for the first byte of the accented letter.
    uint32_t offset;
  };
  const Case cases[] = {
      {R"(ab\x4)", {}, "truncated \\xXX escape", 2},
      {R"(\u12)", {}, "truncated \\uXXXX escape", 0},
      {R"(\U00110000)", {}, "illegal Unicode character", 0},
      {R"(x\N{NO SUCH CHARACTER NAME})", {}, "unknown Unicode character name", 1},
      {R"(\N{BULLET)", {}, "malformed \\N character escape", 0},
      {"caf\xC3\xA9", {.bytes = true}, "bytes can only contain ASCII literal characters", 3},
      {R"(\xZZ)", {.bytes = true}, "invalid \\x escape", 0},
  };
  for (const Case& c : cases) {
    std::string out;
    auto r = decode_string_body(c.body, c.mode, out);
    // Must be fatal, because r.error() may only be read when there is no value.
    ASSERT_FALSE(r) << c.body;
    // Searches for a part of the message, since escape errors carry a prefix such as "(unicode
    // error)" that the table leaves out.
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().offset, c.offset) << c.body;
  }
}

TEST(PyAstLiterals, Integers) {
  struct Case {
    std::string text;
    uint64_t small;
    std::string digits;
  };
  // 18446744073709551615 is the last value held in `small`; one more moves to `digits`. 2^64 is
  // then spelled in hexadecimal, octal and binary, also with leading zeros, and must give the same
  // decimal text each time. The octal form is a 2 and 21 zeros, since 2 * 8^21 = 2^64.
  const Case cases[] = {
      {"0", 0, ""},
      {"00", 0, ""},
      {"0_0", 0, ""},
      {"1_000_000", 1000000, ""},
      {"0x_FF", 255, ""},
      {"0o17", 15, ""},
      {"0B1010", 10, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", 0, "18446744073709551616"},
      {"0x1_0000_0000_0000_0000", 0, "18446744073709551616"},
      {"0xffffffffffffffffffffffffffffffff", 0, "340282366920938463463374607431768211455"},
      {"1000000000000000000000000000000000000001", 0, "1000000000000000000000000000000000000001"},
      {"0o2_000_000_000_000_000_000_000", 0, "18446744073709551616"},
      {"0b1" + std::string(64, '0'), 0, "18446744073709551616"},
      {"0x0000_1" + std::string(16, '0'), 0, "18446744073709551616"},
  };
  for (const Case& c : cases) {
    auto v = decode_int(c.text);
    ASSERT_OK(v) << c.text;
    EXPECT_EQ(v->digits, c.digits) << c.text;
    // `small` has a meaning only when `digits` is empty, so it is not compared for the larger
    // values.
    if (c.digits.empty()) {
      EXPECT_EQ(v->small, c.small) << c.text;
    }
  }
  // The first entry has valid digits but a forbidden leading zero; the others fail on a stray
  // letter, a misplaced underscore, a digit too large for the base, or no digits at all.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"0777", "leading zeros"},
      {"10L", "invalid decimal literal"},
      {"1__0", "invalid decimal literal"},
      {"1_", "invalid decimal literal"},
      {"0o8", "invalid digit '8' in octal literal"},
      {"0b2", "invalid digit '2' in binary literal"},
      {"0x", "invalid hexadecimal literal"},
  };
  for (const auto& [text, message] : bad) {
    auto v = decode_int(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().message.find(message), std::string::npos) << text << ": " << v.error().message;
  }
}

// 2^14284 - 1 is the largest value of at most 4300 decimal digits: it is
// given in decimal, whatever base it was written in; one bit more, and the
// digits are hexadecimal.
TEST(PyAstLiterals, HugeIntegersPastDecimalLimitInHexadecimal) {
  // Four spellings of the same 14284 one bits: 3571 hex digits of 4 bits, 14284 binary digits, 1 +
  // 4761 * 3 octal bits, and 1 + 3570 hex digits behind zeros and an underscore.
  for (const std::string& text : {"0x" + std::string(3571, 'f'), "0b" + std::string(14284, '1'),
                                  "0o1" + std::string(4761, '7'), "0x_000F" + std::string(3570, 'F')}) {
    auto v = decode_int(text);
    ASSERT_OK(v);
    EXPECT_EQ(v->digits.size(), 4300u);
    // The length and the two ends stand in for all 4300 digits; a lost carry or a missing zero
    // inside a limb would shift or change them.
    EXPECT_TRUE(v->digits.starts_with("81744410132094422503")) << v->digits.substr(0, 30);
    EXPECT_TRUE(v->digits.ends_with("47391660265823010815")) << v->digits.substr(4280);
  }
  // Lengths are chosen to vary the first hex digit: 14285 bits leave one bit for it (1), 14286
  // bits leave two (3 or 2), and 250000 digits of A make a multiple of four with none left over.
  // Leading zeros in the source must not appear in the result.
  const std::pair<std::string, std::string> past[] = {
      {"0x1" + std::string(3571, 'F'), "0x1" + std::string(3571, 'f')},
      {"0o0" + std::string(4762, '7'), "0x3" + std::string(3571, 'f')},
      {"0b_1_0" + std::string(14284, '0'), "0x2" + std::string(3571, '0')},
      {"0x00" + std::string(250000, 'A'), "0x" + std::string(250000, 'a')},
  };
  for (const auto& [text, digits] : past) {
    auto v = decode_int(text);
    ASSERT_OK(v);
    EXPECT_EQ(v->digits, digits) << text.substr(0, 20);
  }
}

TEST(PyAstLiterals, Floats) {
  EXPECT_EQ(*decode_float("1.5"), 1.5);
  EXPECT_EQ(*decode_float("1_0.2_5"), 10.25);
  EXPECT_EQ(*decode_float("1e3"), 1000.0);
  EXPECT_EQ(*decode_float(".5"), 0.5);
  EXPECT_EQ(*decode_float("2."), 2.0);
  // Values out of range are not errors: too large reads as infinity and too small as zero.
  EXPECT_TRUE(std::isinf(*decode_float("1e500")));
  EXPECT_EQ(*decode_float("1e-500"), 0.0);
  // An underscore next to another underscore or to the point is refused, though removing it would
  // leave a valid number.
  EXPECT_FALSE(decode_float("1__0.0"));
  EXPECT_FALSE(decode_float("1_.0"));
}

TEST(PyAstLiterals, UnicodeNamesIgnoreCase) {
  EXPECT_EQ(lookup_unicode_name("GREEK SMALL LETTER ALPHA"), 0x3B1);
  EXPECT_EQ(lookup_unicode_name("greek small letter alpha"), 0x3B1);
  EXPECT_EQ(lookup_unicode_name("HANGUL SYLLABLE GAG"), 0xAC01);
  // ICU computes this name from the code point, so the hex digits in it are part of the name and
  // fall under the capitals rule tested below.
  EXPECT_EQ(lookup_unicode_name("CJK UNIFIED IDEOGRAPH-4E00"), 0x4E00);
  // Computed names only in capitals, as the interpreter has them.
  EXPECT_EQ(lookup_unicode_name("hangul syllable gag"), -1);
  // One lower-case part is enough to fail, because the whole name is compared with its capitalised
  // copy and not just the prefix.
  EXPECT_EQ(lookup_unicode_name("HANGUL SYLLABLE gag"), -1);
  EXPECT_EQ(lookup_unicode_name("CJK UNIFIED IDEOGRAPH-4e00"), -1);
  EXPECT_EQ(lookup_unicode_name("cjk unified ideograph-4E00"), -1);
  EXPECT_EQ(lookup_unicode_name("NOT A NAME"), -1);
  // An empty name is turned away before any lookup.
  EXPECT_EQ(lookup_unicode_name(""), -1);
}

}  // namespace
}  // namespace quon::py::ast
