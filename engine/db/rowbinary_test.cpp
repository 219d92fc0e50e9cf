/*
 * Pins the RowBinary codec from both ends: values go through RowBinaryWriter into a byte vector,
 * and the result is compared as hex or read back with RowBinaryReader. The golden table fixes the
 * wire format against literal bytes, which the round trip alone could not do, since a mistake
 * shared by writer and reader would cancel out there. Malformed bytes and values out of range are
 * checked by error kind, in places also by message. The later tests parse type names into
 * ColumnType and use the result to print the name again, to match fields and to step over values.
 */
#include "db/rowbinary.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "db/testing/column_values.hpp"
#include "infra/hex.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::db {
namespace {

using namespace std::chrono;
using infra::to_hex;

using testing::bytes;
using testing::uuid_of;
using testing::ymd;

// Runs `f` on a writer over a fresh buffer and returns the bytes as hex. The writer keeps only a
// pointer to `out`, so both live here and nothing carries over from one table row to the next.
template <class F>
std::string written(F&& f) {
  std::vector<uint8_t> out;
  RowBinaryWriter w(out);
  f(w);
  return to_hex(out);
}

// The results cast to void need no check of their own: a failed write appends nothing, so its hex
// would be empty and differ from the expected text.
TEST(RowBinary, GoldenBytesOfPrimitives) {
  struct Case {
    const char* what;
    std::string hex;
    std::string want;
  };
  // Some expected bytes worked out: a length of 200 is 0xc8, whose low seven bits 0x48 plus the
  // continuation bit give c8, and the remaining 200 >> 7 gives 01. 2026-03-07 is day 20519, or
  // 0x5027, stored low byte first as 2750. At precision 3, 1'999'999 ns is 1.999999 ticks and
  // becomes 1, while -1 ns becomes -1; division that truncates toward zero would give 0 there.
  const Case cases[] = {
      {"UInt8 200", written([](auto& w) { w.uint8(200); }), "c8"},
      {"UInt16", written([](auto& w) { w.uint16(0x1234); }), "3412"},
      {"UInt32", written([](auto& w) { w.uint32(0xdeadbeef); }), "efbeadde"},
      {"UInt64", written([](auto& w) { w.uint64(0x0102030405060708); }), "0807060504030201"},
      {"UInt128", written([](auto& w) { w.uint128((u128{1} << 64) | 2); }), "02000000000000000100000000000000"},
      {"Int8 -1", written([](auto& w) { w.int8(-1); }), "ff"},
      {"Int16 -2", written([](auto& w) { w.int16(-2); }), "feff"},
      {"Int32 -1", written([](auto& w) { w.int32(-1); }), "ffffffff"},
      {"Int32 min", written([](auto& w) { w.int32(std::numeric_limits<int32_t>::min()); }), "00000080"},
      {"Int64 -2", written([](auto& w) { w.int64(-2); }), "feffffffffffffff"},
      {"Int128 -1", written([](auto& w) { w.int128(-1); }), std::string(32, 'f')},
      {"Float64 1.5", written([](auto& w) { w.float64(1.5); }), "000000000000f83f"},
      {"Float32 -2", written([](auto& w) { w.float32(-2.0f); }), "000000c0"},
      {"Bool", written([](auto& w) {
         w.boolean(true);
         w.boolean(false);
       }),
       "0100"},
      {"Enum8 -3", written([](auto& w) { w.enum8(-3); }), "fd"},
      {"Enum16 300", written([](auto& w) { w.enum16(300); }), "2c01"},
      {"String empty", written([](auto& w) { w.string(""); }), "00"},
      {"String", written([](auto& w) { w.string("abc"); }), "03616263"},
      {"String of 200 bytes: two-byte length", written([](auto& w) { w.string(std::string(200, 'x')); }).substr(0, 6),
       "c80178"},
      {"LEB128 max", written([](auto& w) { w.leb128(~uint64_t{0}); }), "ffffffffffffffffff01"},
      // The layout of the published RowBinary example.
      {"UUID", written([](auto& w) { w.uuid(uuid_of("61f0c4045cb311e7907ba6006ad3dba0")); }),
       "e711b35c04c4f061a0dbd36a00a67b90"},
      {"UUID nil", written([](auto& w) { w.uuid(Uuid{}); }), std::string(32, '0')},
      {"Date 1970-01-01", written([](auto& w) { (void)w.date(ymd(1970, 1, 1)); }), "0000"},
      {"Date 2026-03-07", written([](auto& w) { (void)w.date(ymd(2026, 3, 7)); }), "2750"},
      {"Date last day", written([](auto& w) { (void)w.date(ymd(2149, 6, 6)); }), "ffff"},
      {"Date32 before the epoch", written([](auto& w) { (void)w.date32(ymd(1969, 12, 31)); }), "ffffffff"},
      {"DateTime", written([](auto& w) { (void)w.datetime(UtcTime(seconds(1) + nanoseconds(999))); }), "01000000"},
      {"DateTime64(9) epoch", written([](auto& w) { (void)w.datetime64(UtcTime{}); }), "0000000000000000"},
      {"DateTime64(9)", written([](auto& w) { (void)w.datetime64(UtcTime(nanoseconds(1'000'000'001))); }),
       "01ca9a3b00000000"},
      {"DateTime64(9) before the epoch", written([](auto& w) { (void)w.datetime64(UtcTime(nanoseconds(-1))); }),
       "ffffffffffffffff"},
      {"DateTime64(3) rounds down", written([](auto& w) { (void)w.datetime64(UtcTime(nanoseconds(1'999'999)), 3); }),
       "0100000000000000"},
      {"DateTime64(3) before the epoch rounds down",
       written([](auto& w) { (void)w.datetime64(UtcTime(nanoseconds(-1)), 3); }), "ffffffffffffffff"},
      {"Nullable NULL", written([](auto& w) { w.null_marker(true); }), "01"},
      {"Nullable(String) value", written([](auto& w) {
         w.null_marker(false);
         w.string("a");
       }),
       "000161"},
      {"Array(UInt16)", written([](auto& w) {
         // The count 02 comes first, then each element at its fixed width, 0100 and 0200, with no
         // length per element.
         w.count(2);
         w.uint16(1);
         w.uint16(2);
       }),
       "0201000200"},
      {"Map(String, String)", written([](auto& w) {
         w.count(1);
         w.string("k");
         w.string("vv");
       }),
       "01016b027676"},
      {"FixedString(4)", written([](auto& w) { (void)w.fixed_string("ab", 4); }), "61620000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hex, c.want) << c.what;
}

// The failing calls share one buffer, so the emptiness check at the end covers them all: a range
// check placed after the first appended byte would leave that byte behind.
TEST(RowBinary, WriterRangeErrors) {
  std::vector<uint8_t> out;
  RowBinaryWriter w(out);
  auto before = w.date(ymd(1969, 12, 31));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), RowBinaryError::Kind::OutOfRange);
  EXPECT_EQ(before.error().to_string(), "date 1969-12-31 is out of range for Date (1970-01-01 to 2149-06-06)");
  // Day 65536, one past what a UInt16 holds; the golden table covers day 65535 as ffff.
  EXPECT_FALSE(w.date(ymd(2149, 6, 7)));
  EXPECT_FALSE(w.datetime(UtcTime(seconds(-1))));
  // 2^32 seconds is one more than the UInt32 maximum; a plain cast would wrap it to 0, the epoch.
  EXPECT_FALSE(w.datetime(UtcTime(seconds(int64_t{1} << 32))));
  // The epoch is zero ticks at any precision, so this can fail only on the precision, which ends
  // at 9.
  EXPECT_FALSE(w.datetime64(UtcTime{}, 10));
  EXPECT_FALSE(w.fixed_string("abcde", 4));
  EXPECT_TRUE(out.empty()) << "a failed value writes nothing";
}

// The data carries neither types nor separators, so the reads below must repeat the writes in the
// same order and with the same types. One value read at the wrong width would shift all that
// follow, and the final at_end check catches bytes left over.
TEST(RowBinary, ReadsBackWhatItWrites) {
  std::vector<uint8_t> out;
  RowBinaryWriter w(out);
  const Uuid id = uuid_of("00112233445566778899aabbccddeeff");
  w.uint8(7);
  w.int16(-300);
  w.uint64(~uint64_t{0});
  // A magnitude of 2^100 needs the upper 64 bits, so a codec that dropped or swapped the halves
  // would not return it.
  w.int128(-(i128{1} << 100));
  w.float64(-0.25);
  w.boolean(true);
  // The length prefix counts bytes, not characters: in UTF-8 the accented letter takes two, so the
  // prefix is 6.
  w.string("héllo");
  w.uuid(id);
  ASSERT_OK(w.date(ymd(2026, 12, 1)));
  ASSERT_OK(w.date32(ymd(1900, 1, 1)));
  ASSERT_OK(w.datetime64(UtcTime(nanoseconds(-5))));
  ASSERT_OK(w.datetime64(UtcTime(milliseconds(1234)), 3));
  ASSERT_OK(w.datetime(UtcTime(seconds(86400))));
  w.null_marker(true);

  // Created only after the last write, because the reader holds a span over `out` and a growing
  // vector may move its storage.
  RowBinaryReader r(out);
  EXPECT_EQ(*r.uint8(), 7);
  EXPECT_EQ(*r.int16(), -300);
  EXPECT_EQ(*r.uint64(), ~uint64_t{0});
  // EXPECT_TRUE needs only the comparison, not a way to print a 128-bit integer.
  EXPECT_TRUE(*r.int128() == -(i128{1} << 100));
  EXPECT_EQ(*r.float64(), -0.25);
  EXPECT_EQ(*r.boolean(), true);
  EXPECT_EQ(*r.string(), "héllo");
  EXPECT_EQ(*r.uuid(), id);
  EXPECT_EQ(*r.date(), ymd(2026, 12, 1));
  EXPECT_EQ(*r.date32(), ymd(1900, 1, 1));
  EXPECT_EQ(*r.datetime64(), UtcTime(nanoseconds(-5)));
  // The precision is not in the data and must be given again; read with the default of 9, the
  // stored 1234 would mean nanoseconds instead of milliseconds.
  EXPECT_EQ(*r.datetime64(3), UtcTime(milliseconds(1234)));
  EXPECT_EQ(*r.datetime(), UtcTime(seconds(86400)));
  EXPECT_EQ(*r.null_marker(), true);
  EXPECT_TRUE(r.at_end());
}

TEST(RowBinary, ReaderRejectsTruncatedAndMalformedInput) {
  using K = RowBinaryError::Kind;
  struct Case {
    const char* what;
    std::string hex;
    std::function<RbResult<void>(RowBinaryReader&)> read;
    K kind;
  };
  // The read methods return different value types, so this drops the value and keeps only success
  // or error, which lets them share the signature of `Case::read`. The table's lambdas capture it
  // by reference, so it must outlive `cases`.
  auto drop = [](auto r) -> RbResult<void> {
    QUON_TRY(std::move(r));
    return {};
  };
  // Nine ff bytes fill 63 bits, so a tenth byte may only be 00 or 01: 02 would set bit 64, and 81
  // announces an eleventh byte. 8080 is different, as the input stops while more bytes are still
  // allowed, hence UnexpectedEnd. The huge string length is a valid LEB128 of 2^63 - 1 and fails
  // only against the input that is left. For DateTime64(0), the largest Int64 number of seconds no
  // longer fits once multiplied by 10^9.
  const Case cases[] = {
      {"UInt32 short", "010203", [&](auto& r) { return drop(r.uint32()); }, K::UnexpectedEnd},
      {"UUID short", std::string(30, '0'), [&](auto& r) { return drop(r.uuid()); }, K::UnexpectedEnd},
      {"String longer than the data", "0561", [&](auto& r) { return drop(r.string()); }, K::UnexpectedEnd},
      {"String length forged huge", "ffffffffffffffff7f", [&](auto& r) { return drop(r.string()); }, K::UnexpectedEnd},
      {"LEB128 unterminated", "8080", [&](auto& r) { return drop(r.leb128()); }, K::UnexpectedEnd},
      {"LEB128 over 64 bits", "ffffffffffffffffff02", [&](auto& r) { return drop(r.leb128()); }, K::InvalidValue},
      {"LEB128 eleven bytes", "ffffffffffffffffff8100", [&](auto& r) { return drop(r.leb128()); }, K::InvalidValue},
      {"Bool 2", "02", [&](auto& r) { return drop(r.boolean()); }, K::InvalidValue},
      {"Nullable marker 7", "07", [&](auto& r) { return drop(r.null_marker()); }, K::InvalidValue},
      {"count beyond the data", "0501", [&](auto& r) { return drop(r.count(1)); }, K::UnexpectedEnd},
      {"DateTime64(0) beyond nanoseconds", "ffffffffffffff7f", [&](auto& r) { return drop(r.datetime64(0)); },
       K::OutOfRange},
      {"empty input", "", [&](auto& r) { return drop(r.uint8()); }, K::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    // Kept in a named variable because the reader does not own its input.
    auto b = bytes(c.hex);
    RowBinaryReader r(b);
    auto res = c.read(r);
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error().kind(), c.kind) << c.what << ": " << res.error().to_string();
  }

  auto b = bytes("0102");
  RowBinaryReader r(b);
  ASSERT_OK(r.uint8());
  // The offset counts from the start of the input and names where the value begins: one byte was
  // consumed, so it is 1.
  EXPECT_EQ(r.uint32().error().to_string(), "RowBinary data ends inside UInt32 at offset 1: 4 bytes needed, 1 left");
  // The LEB128 limit is exact: the largest 64-bit number is ten bytes.
  auto max = bytes("ffffffffffffffffff01");
  EXPECT_EQ(*RowBinaryReader(max).leb128(), ~uint64_t{0});
}

TEST(RowBinary, ColumnTypeNames) {
  // These must be in the server's own spelling, including the space after each comma, since
  // printing has to give back the identical text. The escaped quote checks that parsing removes
  // the backslash and printing restores it.
  const char* names[] = {
      "UInt8",
      "Int128",
      "Float64",
      "Bool",
      "String",
      "UUID",
      "Date",
      "Date32",
      "DateTime",
      "DateTime('Europe/Berlin')",
      "DateTime64(9)",
      "DateTime64(9, 'UTC')",
      "DateTime64(3, 'it\\'s')",
      "FixedString(16)",
      "Nullable(String)",
      "Array(Nullable(UInt64))",
      "LowCardinality(String)",
      "Map(String, String)",
      "Map(LowCardinality(String), Array(UInt8))",
      "Enum8('a' = 1, 'b' = -2)",
      "Enum16('x' = 1000)",
  };
  for (const char* name : names) {
    auto t = ColumnType::parse(name);
    ASSERT_OK(t) << name;
    EXPECT_EQ(t->to_string(), name);
  }
  // Spacing as other writers put it.
  EXPECT_EQ(ColumnType::parse(" Map( String ,String ) ")->to_string(), "Map(String, String)");
  auto e = ColumnType::parse("Enum8('a'=1,'b'=2)");
  ASSERT_OK(e);
  EXPECT_EQ(e->enum_values.size(), 2u);
  EXPECT_EQ(e->enum_values[1].second, 2);

  // Syntax errors, unsupported types and parameters out of range, such as 300 for an Int8 enum or
  // a precision of 10, all report the same kind, so callers can tell them apart only by the
  // message.
  for (const char* bad : {"", "Strin", "Nullable(String", "Map(String)", "DateTime64(10)", "FixedString(0)",
                          "Enum8('a' = 300)", "String extra", "Decimal(10, 2)", "Tuple(UInt8)", "DateTime64(9, 'UTC"}) {
    auto t = ColumnType::parse(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().kind(), RowBinaryError::Kind::UnknownType) << bad;
  }
  EXPECT_EQ(ColumnType::parse("Decimal(10, 2)").error().to_string(),
            "unsupported column type `Decimal` in `Decimal(10, 2)`");
}

// A type name from the server (or whatever answers on its port) cannot drive
// the recursion over types off the stack: nesting is refused past a depth no
// real column reaches.
TEST(RowBinary, ColumnTypeNestingIsBounded) {
  auto nested = [](size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  // The innermost type counts as a level: 63 arrays around UInt8 make exactly 64 and pass, while
  // 64 arrays make 65 and fail.
  auto deepest = ColumnType::parse(nested(MAX_COLUMN_TYPE_DEPTH - 1, "Array(", "UInt8", ")"));
  ASSERT_OK(deepest);
  EXPECT_EQ(deepest->to_string(), nested(MAX_COLUMN_TYPE_DEPTH - 1, "Array(", "UInt8", ")"));
  // The Map case nests through the second argument, so the limit has to hold there too. The last
  // name is never closed, so getting the depth message for it shows that parsing stops at the
  // limit and does not run on to the missing end.
  for (const std::string& bad :
       {nested(MAX_COLUMN_TYPE_DEPTH, "Array(", "UInt8", ")"), nested(2000, "Array(", "UInt8", ")"),
        nested(2000, "Map(String, ", "UInt8", ")"), nested(100000, "Nullable(", "", "")}) {
    auto t = ColumnType::parse(bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), RowBinaryError::Kind::UnknownType);
    // The kind alone would also fit a syntax error, so the text is checked. It spells out 64 and
    // must change together with MAX_COLUMN_TYPE_DEPTH.
    EXPECT_NE(t.error().message().find("types nested deeper than 64 levels"), std::string::npos);
  }
}

TEST(RowBinary, ColumnAdmitsField) {
  struct Case {
    const char* column;
    FieldType field;
    bool admits;
  };
  // Equal width is not enough: UInt8 refuses a Bool field though both take one byte. Enum8 does
  // admit Int8, the number it stores. DateTime64(6) is refused because the field's nanosecond
  // ticks would be read as microseconds, whereas a time zone leaves the stored ticks unchanged.
  const Case cases[] = {
      {"String", FieldType::String, true},
      {"LowCardinality(String)", FieldType::String, true},
      {"FixedString(4)", FieldType::String, false},
      {"Nullable(String)", FieldType::String, false},
      {"UInt64", FieldType::UInt64, true},
      {"UInt64", FieldType::UInt32, false},
      {"Int32", FieldType::UInt32, false},
      {"Enum8('a' = 1)", FieldType::Int8, true},
      {"UInt8", FieldType::Bool, false},
      {"UUID", FieldType::Uuid, true},
      {"String", FieldType::Uuid, false},
      {"Date", FieldType::Date, true},
      {"Date32", FieldType::Date, false},
      {"DateTime64(9)", FieldType::DateTime64, true},
      {"DateTime64(9, 'UTC')", FieldType::DateTime64, true},
      {"DateTime64(6)", FieldType::DateTime64, false},
      {"DateTime", FieldType::DateTime64, false},
      {"Map(String, String)", FieldType::StringMap, true},
      {"Map(LowCardinality(String), String)", FieldType::StringMap, true},
      {"Map(String, UInt64)", FieldType::StringMap, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(column_admits(*ColumnType::parse(c.column), c.field), c.admits)
        << c.column << " / " << field_type_name(c.field);
  }
}

TEST(RowBinary, SkipsValuesByType) {
  std::vector<uint8_t> out;
  RowBinaryWriter w(out);
  w.null_marker(false);  // Nullable(String) "ab"
  w.string("ab");
  // NULL is the marker byte alone; a skip that also stepped over eight bytes for the UInt64 would
  // land inside the map.
  w.null_marker(true);  // Nullable(UInt64) NULL
  w.count(2);           // Map(String, Array(UInt16))
  w.string("k");
  w.count(1);
  w.uint16(9);
  w.string("");
  w.count(0);
  w.uuid(Uuid{});
  // A marker after the skipped values: it reads back as 42 only if the skips together consumed
  // exactly the bytes before it.
  w.uint8(42);
  RowBinaryReader r(out);
  // The order must match the writes above, as each skip starts where the previous one stopped.
  for (const char* t : {"Nullable(String)", "Nullable(UInt64)", "Map(String, Array(UInt16))", "UUID"}) {
    ASSERT_OK(r.skip(*ColumnType::parse(t))) << t;
  }
  EXPECT_EQ(*r.uint8(), 42);

  // A forged count inside a skipped value fails before looping.
  auto forged = bytes("ffffffff0f");
  RowBinaryReader fr(forged);
  EXPECT_EQ(fr.skip(*ColumnType::parse("Array(UInt8)")).error().kind(), RowBinaryError::Kind::UnexpectedEnd);
}

}  // namespace
}  // namespace quon::db
