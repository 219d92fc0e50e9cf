#include "bytecode/line_tables.hpp"
#include "infra/testing/assert_ok.hpp"

#include <gtest/gtest.h>

namespace quon::o3 {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(static_cast<uint8_t>(b)));
  return s;
}

// A table case: entries and the bytes they encode to.
struct Case {
  const char* name;
  std::vector<LineEntry> entries;
  std::string want;
};

TEST(LineTables, EmptyEntriesEncodeToNothing) {
  EXPECT_EQ(encode_line_table_py39_310(1, {}), "");
  EXPECT_EQ(encode_line_table_py311(1, {}), "");
  EXPECT_EQ(encode_exception_table({}), "");
}

TEST(LineTables, Py310Pairs) {
  std::vector<Case> cases = {
      {"600 bytes, 200 lines down", {{0, 600, 201}}, bytes({0, 127, 254, 73, 254, 0, 92, 0})},
      {"zero-length entry keeps its line change", {{0, 0, 4}, {0, 2, 4}}, bytes({0, 3, 2, 0})},
      {"gap and no-line entry", {{0, 2, 1}, {4, 6, 2}, {6, 8, std::nullopt}}, bytes({2, 0, 2, -128, 2, 1, 2, -128})},
      {"long no-line run", {{0, 300, std::nullopt}}, bytes({254, -128, 46, -128})},
      {"line going back 130", {{0, 2, 131}, {2, 4, 1}}, bytes({0, 127, 2, 3, 0, -127, 2, -3})},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_line_table_py39_310(1, c.entries), c.want) << c.name;
}

TEST(LineTables, Py311LineOnlyEntries) {
  std::vector<Case> cases = {
      {"ten units, three lines down", {{0, 20, 44}}, bytes({0xef, 0x06, 0xe9, 0x00})},
      {"delta -40", {{0, 2, 1}}, bytes({0xe8, 0x51, 0x01})},
      {"2-byte gap", {{2, 4, 41}}, bytes({0xf8, 0xe8, 0x00})},
      {"no-line entry", {{0, 18, std::nullopt}}, bytes({0xff, 0xf8})},
      // An empty entry writes nothing and must not shift the next delta.
      {"empty entry", {{0, 0, 50}, {0, 2, 42}}, bytes({0xe8, 0x02})},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_line_table_py311(41, c.entries), c.want) << c.name;
}

// Entries with an end line or columns take the long form (code 14): the line
// delta, the end line's distance, each column plus one (0: none).
TEST(LineTables, Py311PositionEntries) {
  std::vector<Case> cases = {
      {"columns on one line", {{0, 4, 42, 42, 4, 10}}, bytes({0xf1, 0x02, 0x00, 0x05, 0x0b})},
      {"two lines, no columns", {{0, 2, 41, 43, std::nullopt, std::nullopt}}, bytes({0xf0, 0x00, 0x02, 0x00, 0x00})},
      {"a column past 63", {{0, 2, 41, 41, 100, 101}}, bytes({0xf0, 0x00, 0x00, 0x65, 0x01, 0x66, 0x01})},
      // Each chunk of at most 8 units repeats the position, at delta 0.
      {"ten units", {{0, 20, 42, 42, 0, 3}}, bytes({0xf7, 0x02, 0x00, 0x01, 0x04, 0xf1, 0x00, 0x00, 0x01, 0x04})},
      // The line alone: the short line-only form, as before.
      {"line only", {{0, 2, 42, 42, std::nullopt, std::nullopt}}, bytes({0xe8, 0x02})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_line_table_py311(41, c.entries), c.want) << c.name;
    auto back = decode_line_table_py311(41, c.want);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.entries) << c.name;
  }
}

// The short forms the compiler writes (code 0-9: columns below 80 on the
// line; 10-12: the line 0-2 down, columns as two bytes), no-location entries
// after which the line goes on, and a table cut inside an entry.
TEST(LineTables, Py311DecodesEveryForm) {
  // Code 1, 2 units: column 8 + (0x35 >> 4) = 11, end 11 + 5; code 11, 1
  // unit: a line down, columns 3 to 9; no location; code 10: the same line.
  auto got = decode_line_table_py311(41, bytes({0x89, 0x35, 0xd8, 0x03, 0x09, 0xf8, 0xd0, 0x00, 0x02}));
  ASSERT_OK(got);
  std::vector<LineEntry> want = {
      {0, 4, 41, 41, 11, 16}, {4, 6, 42, 42, 3, 9}, {6, 8, std::nullopt}, {8, 10, 42, 42, 0, 2}};
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(decode_line_table_py311(41, bytes({0xf1, 0x02, 0x00})).has_value());
}

// co_lines() of 3.12 over the decoded positions: a run of units of one line
// is one entry however its columns change, units of no line join too, and a
// line that comes back after another starts an entry of its own.
TEST(LineTables, LinesOfPositionsJoinRunsOfOneLine) {
  struct LinesCase {
    const char* name;
    std::vector<LineEntry> positions;
    std::vector<LineEntry> want;
  };
  std::vector<LinesCase> cases = {
      {"nothing", {}, {}},
      {"columns of one line", {{0, 4, 41, 41, 11, 16}, {4, 6, 41, 42, 3, 9}}, {{0, 6, 41}}},
      {"no line between lines",
       {{0, 2, 41, 41, 0, 1}, {2, 4, std::nullopt}, {4, 6, std::nullopt}, {6, 8, 42, 42, 0, 2}},
       {{0, 2, 41}, {2, 6, std::nullopt}, {6, 8, 42}}},
      {"a line again after another", {{0, 2, 41}, {2, 4, 42}, {4, 6, 41}}, {{0, 2, 41}, {2, 4, 42}, {4, 6, 41}}},
  };
  for (const LinesCase& c : cases) EXPECT_EQ(lines_of_positions(c.positions), c.want) << c.name;
}

TEST(ExceptionTable, VarintBigEndian) {
  std::string s;
  write_varint_be(s, 100, true);
  EXPECT_EQ(s, bytes({0xc1, 0x24}));
  s.clear();
  write_varint_be(s, 5, false);
  EXPECT_EQ(s, bytes({0x05}));
  s.clear();
  write_varint_be(s, 0, true);
  EXPECT_EQ(s, bytes({0x80}));
  s.clear();
  write_varint_be(s, 0xffffffffu, false);
  EXPECT_EQ(s.size(), 6u);
}

TEST(ExceptionTable, RoundTripAndTruncation) {
  std::vector<ExceptionTableEntry> entries = {{4, 20, 40, 2}, {20, 600, 1000, 5}, {1000, 1002, 200000, 1}};
  std::string enc = encode_exception_table(entries);
  auto dec = decode_exception_table(enc);
  ASSERT_OK(dec);
  EXPECT_EQ(*dec, entries);
  EXPECT_EQ(encode_exception_table(*dec), enc);
  for (size_t cut = 1; cut < enc.size(); ++cut) {
    auto partial = decode_exception_table(std::string_view(enc).substr(0, cut));
    // A cut at an entry boundary is a shorter table; anywhere else is refused.
    if (partial) {
      EXPECT_TRUE(partial->size() < entries.size()) << cut;
    }
  }
  EXPECT_FALSE(decode_exception_table(bytes({0x82, 0x04})).has_value());
}

}  // namespace
}  // namespace quon::o3
