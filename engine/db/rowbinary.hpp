// ClickHouse RowBinary: the binary row format of the result store's inserts and
// queries, value by value with no separators.
//
//   (U)Int8 .. (U)Int128   fixed width, little-endian, two's complement
//   Float32, Float64       little-endian IEEE bytes
//   Bool                   one byte, 0 or 1
//   String                 LEB128 byte length, then the bytes
//   FixedString(N)         N bytes
//   UUID                   two little-endian UInt64: bytes 0-7 of the UUID read
//                          as a big-endian number, then bytes 8-15 the same way
//   Date                   UInt16 days since 1970-01-01
//   Date32                 Int32 days since 1970-01-01
//   DateTime               UInt32 seconds since the epoch
//   DateTime64(P)          Int64 ticks of 10^-P seconds since the epoch
//   Enum8, Enum16          Int8, Int16 of the value's number
//   Nullable(T)            one byte, 1 for NULL (nothing follows) or 0, then T
//   Array(T)               LEB128 element count, then the elements
//   Map(K, V)              LEB128 entry count, then key and value of each entry
//   LowCardinality(T)      as T
//
// `RowBinaryWriter` appends to a byte buffer; `RowBinaryReader` reads from a
// span with bounds checks, so truncated or forged input gives an error and
// never reads past the end or reserves memory for a count the input cannot
// hold. `ColumnType` parses the type names the server reports (DESCRIBE TABLE,
// the RowBinaryWithNamesAndTypes header) and tells which in-memory field types
// a column admits.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "infra/result.hpp"
#include "jobs/job_ref.hpp"

namespace quon::db {

using Uuid = jobs::Uuid;
// A UTC instant with nanosecond resolution.
using UtcTime = jobs::UtcTime;
// A calendar date.
using Date = std::chrono::sys_days;

using u128 = unsigned __int128;
using i128 = __int128;

namespace detail {
template <class T>
struct UnsignedOf {
  using type = std::make_unsigned_t<T>;
};
template <>
struct UnsignedOf<i128> {
  using type = u128;
};
template <>
struct UnsignedOf<u128> {
  using type = u128;
};
}  // namespace detail

class RowBinaryError {
 public:
  enum class Kind {
    UnexpectedEnd,   // the data ends inside a value
    InvalidValue,    // bytes that are no value of the type (a bool of 2, a long LEB128)
    OutOfRange,      // an in-memory value the column type cannot hold
    UnknownType,     // a type name this codec does not know or cannot parse
    TypeMismatch,    // a column type that does not admit the field's type
    TooManyFields,   // a row with more fields than the schema has columns
    ColumnMismatch,  // a result header whose column names do not fit the row type
  };

  RowBinaryError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The display text: the message.
  const std::string& to_string() const { return message_; }

  bool operator==(const RowBinaryError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using RbResult = infra::Expected<T, RowBinaryError>;

// The last day a Date column holds, in days after 1970-01-01 (2149-06-06).
inline constexpr int64_t DATE_MAX_DAYS = 65535;

// ---------------------------------------------------------------------------
// Column types.

// The deepest nesting of Nullable, Array, LowCardinality and Map a parsed type
// name may have; far beyond any real column, it keeps the recursion over a
// type (printing, skipping, destruction) off the end of the stack.
inline constexpr size_t MAX_COLUMN_TYPE_DEPTH = 64;

struct ColumnType {
  enum class Kind {
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    UInt128,
    Int8,
    Int16,
    Int32,
    Int64,
    Int128,
    Float32,
    Float64,
    Bool,
    String,
    FixedString,
    UUID,
    Date,
    Date32,
    DateTime,
    DateTime64,
    Enum8,
    Enum16,
    Nullable,
    Array,
    Map,
    LowCardinality,
  };

  Kind kind = Kind::String;
  // FixedString: the length; DateTime64: the precision (0 to 9).
  uint32_t param = 0;
  // DateTime, DateTime64: the time zone named in the type, empty when none.
  std::string timezone;
  // Enum8, Enum16: the names and numbers, as declared.
  std::vector<std::pair<std::string, int16_t>> enum_values;
  // Nullable, Array, LowCardinality: the inner type; Map: key and value.
  std::vector<ColumnType> args;

  // Parses a type name as the server writes it, such as "UInt64",
  // "Nullable(String)", "DateTime64(9, 'UTC')", "Map(String, String)",
  // "Enum8('a' = 1, 'b' = 2)" or "LowCardinality(String)". Nesting deeper
  // than MAX_COLUMN_TYPE_DEPTH fails with UnknownType.
  static RbResult<ColumnType> parse(std::string_view name);

  // The type name in the server's spelling.
  std::string to_string() const;

  // The type itself, or the inner type of LowCardinality(T), which RowBinary
  // writes as T.
  const ColumnType& unwrapped() const { return kind == Kind::LowCardinality ? args[0] : *this; }

  bool operator==(const ColumnType&) const = default;
};

// The in-memory types of row fields, for the check of a column type.
enum class FieldType {
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float64,
  Bool,
  String,      // std::string
  Uuid,        // Uuid
  Date,        // Date
  DateTime64,  // UtcTime, nanoseconds
  StringMap,   // a map from text to text
};

// The field type's name in messages ("String", "DateTime64(9)", "Map(String, String)").
std::string_view field_type_name(FieldType field);

// Whether a column of type `column` takes a field of type `field` without
// conversion: the same type, or LowCardinality of it; a DateTime64 field only
// a DateTime64(9) column (with any time zone); a Map field only a
// Map(String, String) column (either side may be LowCardinality(String)).
bool column_admits(const ColumnType& column, FieldType field);

// ---------------------------------------------------------------------------
// Writing.

// Encoding into memory the caller has sized: each `put_*` writes one value at
// `p` and returns the end of what it wrote; `*_size` tells how many bytes a
// value takes. Row writers size a whole row with these, extend the buffer
// once and write it without a check per byte.
namespace rb {
inline constexpr size_t leb128_size(uint64_t v) {
  return v < 0x80 ? 1 : (static_cast<size_t>(std::bit_width(v)) + 6) / 7;
}
inline constexpr size_t string_size(std::string_view s) { return leb128_size(s.size()) + s.size(); }

template <class T>
inline uint8_t* put_le(uint8_t* p, T v) {
  using U = typename detail::UnsignedOf<T>::type;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(static_cast<U>(v) >> (8 * i));
  }
  return p + sizeof(T);
}
inline uint8_t* put_leb128(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}
inline uint8_t* put_string(uint8_t* p, std::string_view s) {
  p = put_leb128(p, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}
// Each half of the UUID is a big-endian number written little-endian.
inline uint8_t* put_uuid(uint8_t* p, const Uuid& u) {
  for (size_t i = 0; i < 8; ++i) {
    p[i] = u.bytes[7 - i];
    p[8 + i] = u.bytes[15 - i];
  }
  return p + 16;
}
}  // namespace rb

class RowBinaryWriter {
 public:
  explicit RowBinaryWriter(std::vector<uint8_t>& out) : out_(&out) {}

  void uint8(uint8_t v) { out_->push_back(v); }
  void uint16(uint16_t v) { le(v); }
  void uint32(uint32_t v) { le(v); }
  void uint64(uint64_t v) { le(v); }
  void uint128(u128 v) { le(v); }
  void int8(int8_t v) { out_->push_back(static_cast<uint8_t>(v)); }
  void int16(int16_t v) { le(v); }
  void int32(int32_t v) { le(v); }
  void int64(int64_t v) { le(v); }
  void int128(i128 v) { le(v); }
  void float32(float v) { raw(&v, 4); }
  void float64(double v) { raw(&v, 8); }
  void boolean(bool v) { out_->push_back(v ? 1 : 0); }
  void enum8(int8_t v) { int8(v); }
  void enum16(int16_t v) { int16(v); }

  // Unsigned LEB128: lengths and counts.
  void leb128(uint64_t v) {
    while (v >= 0x80) {
      out_->push_back(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    out_->push_back(static_cast<uint8_t>(v));
  }
  void string(std::string_view s) {
    leb128(s.size());
    raw(s.data(), s.size());
  }
  // FixedString(n): the bytes, padded with zero bytes to n; longer text fails.
  RbResult<void> fixed_string(std::string_view s, size_t n);
  void uuid(const Uuid& u);

  // Date: fails for days before 1970-01-01 or more than 65535 days after it.
  RbResult<void> date(Date d);
  // The failure of date(d), before anything is written.
  static RbResult<void> check_date(Date d);
  // Date32: fails outside the Int32 range of days.
  RbResult<void> date32(Date d);
  // DateTime: whole seconds (rounded down); fails outside the UInt32 range.
  RbResult<void> datetime(UtcTime t);
  // DateTime64(precision): ticks rounded down; fails when the count leaves Int64.
  RbResult<void> datetime64(UtcTime t, uint32_t precision = 9);

  // Nullable: the marker before a value (false: a value follows).
  void null_marker(bool is_null) { out_->push_back(is_null ? 1 : 0); }
  // Array and Map: the count of elements or entries that follow.
  void count(uint64_t n) { leb128(n); }

  void raw(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }
  // Appends `n` bytes for the caller to fill (with the rb:: encoders) and
  // returns where they start; valid until the buffer changes again.
  uint8_t* extend(size_t n) {
    const size_t at = out_->size();
    out_->resize(at + n);
    return out_->data() + at;
  }

  std::vector<uint8_t>& buffer() { return *out_; }

 private:
  template <class T>
  void le(T v) {
    uint8_t b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
      b[i] = static_cast<uint8_t>(static_cast<typename detail::UnsignedOf<T>::type>(v) >> (8 * i));
    raw(b, sizeof(T));
  }

  std::vector<uint8_t>* out_;
};

// ---------------------------------------------------------------------------
// Reading.

class RowBinaryReader {
 public:
  explicit RowBinaryReader(std::span<const uint8_t> in) : in_(in) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }

  RbResult<uint8_t> uint8() { return le<uint8_t>("UInt8"); }
  RbResult<uint16_t> uint16() { return le<uint16_t>("UInt16"); }
  RbResult<uint32_t> uint32() { return le<uint32_t>("UInt32"); }
  RbResult<uint64_t> uint64() { return le<uint64_t>("UInt64"); }
  RbResult<u128> uint128() { return le<u128>("UInt128"); }
  RbResult<int8_t> int8() { return le<int8_t>("Int8"); }
  RbResult<int16_t> int16() { return le<int16_t>("Int16"); }
  RbResult<int32_t> int32() { return le<int32_t>("Int32"); }
  RbResult<int64_t> int64() { return le<int64_t>("Int64"); }
  RbResult<i128> int128() { return le<i128>("Int128"); }
  RbResult<float> float32();
  RbResult<double> float64();
  // Fails for any byte but 0 and 1.
  RbResult<bool> boolean();
  RbResult<int8_t> enum8() { return le<int8_t>("Enum8"); }
  RbResult<int16_t> enum16() { return le<int16_t>("Enum16"); }

  // At most 10 bytes, and no bits beyond 64.
  RbResult<uint64_t> leb128();
  // A String, pointing into the input.
  RbResult<std::string_view> string();
  RbResult<std::string_view> fixed_string(size_t n);
  RbResult<Uuid> uuid();
  RbResult<Date> date();
  RbResult<Date> date32();
  RbResult<UtcTime> datetime();
  // Fails when the ticks of a precision below 9 overflow the nanosecond count.
  RbResult<UtcTime> datetime64(uint32_t precision = 9);

  // Nullable: true when the value is NULL (nothing follows).
  RbResult<bool> null_marker();
  // Array and Map: a count of items, each taking at least `min_item_bytes`
  // of the remaining input; a count they cannot fit in fails here.
  RbResult<uint64_t> count(size_t min_item_bytes = 1);

  // The next `n` bytes as they are.
  RbResult<std::span<const uint8_t>> raw(size_t n, std::string_view what = "bytes");

  // Steps over one value of the column type.
  RbResult<void> skip(const ColumnType& type);

 private:
  template <class T>
  RbResult<T> le(std::string_view what) {
    if (remaining() < sizeof(T)) return std::unexpected(eof(sizeof(T), what));
    using U = typename detail::UnsignedOf<T>::type;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(in_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    return static_cast<T>(v);
  }
  RowBinaryError eof(size_t need, std::string_view what) const;

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace quon::db
