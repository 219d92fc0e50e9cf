/*
 * Parses ClickHouse column type names into ColumnType trees, prints them back, and encodes and
 * decodes single values in the RowBinary format. TypeParser walks the text once and builds the
 * tree; to_string, column_admits and RowBinaryReader::skip then switch on the kinds it set. The
 * writer's range checks come before its output, so a refused value adds no bytes. The reader moves
 * one position through its input, and plain RowBinary data carries no types, so the caller must
 * ask for values in the order and with the types they were written.
 */
#include "db/rowbinary.hpp"

#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace quon::db {

namespace {

using Kind = ColumnType::Kind;
using Err = RowBinaryError::Kind;

// Wraps the error so that one return statement serves functions of different result types.
std::unexpected<RowBinaryError> fail(Err kind, std::string message) {
  return std::unexpected(RowBinaryError(kind, std::move(message)));
}

std::string date_text(Date d) {
  const std::chrono::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Callers pass 9 - precision with precision at most 9, so n is 0 to 9; from n = 19 on the product
// would overflow int64_t.
constexpr int64_t pow10(uint32_t n) {
  int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

struct NamedKind {
  std::string_view name;
  Kind kind;
};

// Read in both directions: parse_one looks up the name, to_string the kind. Types that must have
// arguments are missing here and handled by name in parse_one. DateTime is listed because its time
// zone is optional.
constexpr NamedKind SIMPLE_KINDS[] = {
    {"UInt8", Kind::UInt8},     {"UInt16", Kind::UInt16},     {"UInt32", Kind::UInt32},   {"UInt64", Kind::UInt64},
    {"UInt128", Kind::UInt128}, {"Int8", Kind::Int8},         {"Int16", Kind::Int16},     {"Int32", Kind::Int32},
    {"Int64", Kind::Int64},     {"Int128", Kind::Int128},     {"Float32", Kind::Float32}, {"Float64", Kind::Float64},
    {"Bool", Kind::Bool},       {"String", Kind::String},     {"UUID", Kind::UUID},       {"Date", Kind::Date},
    {"Date32", Kind::Date32},   {"DateTime", Kind::DateTime},
};

// Recursive-descent parser of type names.
class TypeParser {
 public:
  // Keeps only a view, so the text must outlive the parser.
  explicit TypeParser(std::string_view text) : text_(text) {}

  RbResult<ColumnType> parse_all() {
    auto t = QUON_TRY(parse_type());
    skip_ws();
    // parse_type stops after one complete type, so "String)" gets this far and is refused here.
    if (pos_ != text_.size()) return error("unexpected text after the type");
    return t;
  }

 private:
  RbResult<ColumnType> parse_type() {
    // Each level of Nullable, Array, LowCardinality and Map recurses here (and
    // in to_string, skip and the destructor of what it builds).
    if (depth_ == MAX_COLUMN_TYPE_DEPTH) {
      return error(fmt::format("types nested deeper than {} levels", MAX_COLUMN_TYPE_DEPTH));
    }
    ++depth_;
    // The early returns of a failed parse leave parse_one, not this function, so the depth is
    // lowered again on errors too.
    auto t = parse_one();
    --depth_;
    return t;
  }

  RbResult<ColumnType> parse_one() {
    skip_ws();
    const size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    // The whole word is compared, with case: "UInt8x" and "uint8" are both unknown.
    const std::string_view name = text_.substr(start, pos_ - start);
    if (name.empty()) return error("expected a type name");
    ColumnType t;
    for (const auto& nk : SIMPLE_KINDS) {
      if (nk.name != name) continue;
      t.kind = nk.kind;
      // Only peeks, since the argument is optional: in "Array(DateTime)" the next character is the
      // outer ')', which must stay for the Array to consume.
      if (t.kind == Kind::DateTime && peek('(')) {
        ++pos_;
        auto tz = QUON_TRY(quoted());
        t.timezone = std::move(tz);
        if (!expect(')')) return error("expected ')'");
      }
      return t;
    }
    // From here on a type needs arguments, so a bare "Array" is reported as unsupported. The '('
    // consumed here is matched by the ')' expected after the branches.
    if (!expect('(')) return unknown(name);
    if (name == "Nullable" || name == "Array" || name == "LowCardinality") {
      t.kind = name == "Nullable" ? Kind::Nullable : name == "Array" ? Kind::Array : Kind::LowCardinality;
      t.args.push_back(QUON_TRY(parse_type()));
    } else if (name == "Map") {
      t.kind = Kind::Map;
      auto key = QUON_TRY(parse_type());
      if (!expect(',')) return error("expected ',' between the key and value types");
      auto value = QUON_TRY(parse_type());
      t.args.push_back(std::move(key));
      t.args.push_back(std::move(value));
    } else if (name == "FixedString") {
      t.kind = Kind::FixedString;
      auto n = QUON_TRY(number());
      // The upper bound keeps the cast to the 32-bit param exact; the lower one ensures that a
      // parsed FixedString takes at least one byte, which skip relies on for its item count.
      if (n <= 0 || n > std::numeric_limits<uint32_t>::max()) return error("FixedString length out of range");
      t.param = static_cast<uint32_t>(n);
    } else if (name == "DateTime64") {
      t.kind = Kind::DateTime64;
      auto p = QUON_TRY(number());
      // Nine digits are nanoseconds, the resolution of the 64-bit counts in datetime64; a higher
      // precision would make 9 - precision wrap there.
      if (p < 0 || p > 9) return error("DateTime64 precision must be 0 to 9");
      t.param = static_cast<uint32_t>(p);
      if (expect(',')) {
        auto tz = QUON_TRY(quoted());
        t.timezone = std::move(tz);
      }
    } else if (name == "Enum8" || name == "Enum16") {
      t.kind = name == "Enum8" ? Kind::Enum8 : Kind::Enum16;
      const int64_t lo = t.kind == Kind::Enum8 ? -128 : -32768;
      const int64_t hi = t.kind == Kind::Enum8 ? 127 : 32767;
      do {
        // The loop body runs before the comma test, so an enum needs at least one name = value
        // pair; "Enum8()" fails here.
        auto label = QUON_TRY(quoted());
        if (!expect('=')) return error("expected '=' after an enum name");
        auto v = QUON_TRY(number());
        // Checked before the cast to int16_t, which would otherwise wrap: for Enum8, 127 passes
        // and 128 is refused.
        if (v < lo || v > hi) return error(fmt::format("enum value {} out of range", v));
        t.enum_values.emplace_back(std::move(label), static_cast<int16_t>(v));
      } while (expect(','));
    } else {
      return unknown(name);
    }
    if (!expect(')')) return error("expected ')'");
    return t;
  }

  void skip_ws() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool peek(char c) {
    skip_ws();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  // Consumes the character only on a match, so a failed call can be followed by a test for another
  // one. Whitespace before it is skipped either way.
  bool expect(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  RbResult<int64_t> number() {
    skip_ws();
    int64_t v = 0;
    // from_chars takes a leading minus, as enum values need, but skips no whitespace, hence
    // skip_ws above. A number beyond int64_t sets ec and is an error, too.
    auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), v);
    if (ec != std::errc()) return error("expected a number");
    pos_ = static_cast<size_t>(end - text_.data());
    return v;
  }
  // A single-quoted text with backslash escapes.
  RbResult<std::string> quoted() {
    if (!expect('\'')) return error("expected a quoted name");
    std::string out;
    while (pos_ < text_.size()) {
      // Reads the text directly, not through peek or expect, so that spaces inside the quotes are
      // kept.
      const char c = text_[pos_++];
      if (c == '\'') return out;
      if (c == '\\') {
        // A backslash as the last character has nothing to escape and ends as an unterminated
        // name.
        if (pos_ == text_.size()) break;
        out.push_back(text_[pos_++]);
      } else {
        out.push_back(c);
      }
    }
    return error("unterminated quoted name");
  }

  std::unexpected<RowBinaryError> error(std::string_view what) const {
    return fail(Err::UnknownType, fmt::format("cannot parse column type `{}` at offset {}: {}", text_, pos_, what));
  }
  std::unexpected<RowBinaryError> unknown(std::string_view name) const {
    return fail(Err::UnknownType, fmt::format("unsupported column type `{}` in `{}`", name, text_));
  }

  std::string_view text_;
  size_t pos_ = 0;
  // Number of parse_type calls now active, compared with MAX_COLUMN_TYPE_DEPTH.
  size_t depth_ = 0;
};

// The inverse of TypeParser::quoted: a quote or backslash gets a backslash before it, so a printed
// time zone or enum name parses back to the same text.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool is_string(const ColumnType& t) { return t.unwrapped().kind == Kind::String; }

}  // namespace

// ---------------------------------------------------------------------------

RbResult<ColumnType> ColumnType::parse(std::string_view name) { return TypeParser(name).parse_all(); }

// Prints one spacing whatever the parsed text had: "DateTime64( 3,'UTC' )" comes back as
// "DateTime64(3, 'UTC')". Nullable, Array and LowCardinality need one entry in args and Map two;
// parse provides them, but a ColumnType built by hand must do so as well.
std::string ColumnType::to_string() const {
  switch (kind) {
    case Kind::FixedString: return fmt::format("FixedString({})", param);
    case Kind::DateTime:
      return timezone.empty() ? std::string("DateTime") : fmt::format("DateTime({})", quote(timezone));
    case Kind::DateTime64:
      return timezone.empty() ? fmt::format("DateTime64({})", param)
                              : fmt::format("DateTime64({}, {})", param, quote(timezone));
    case Kind::Enum8:
    case Kind::Enum16: {
      std::string out = kind == Kind::Enum8 ? "Enum8(" : "Enum16(";
      for (size_t i = 0; i < enum_values.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{} = {}", quote(enum_values[i].first), enum_values[i].second);
      }
      return out + ")";
    }
    case Kind::Nullable: return fmt::format("Nullable({})", args[0].to_string());
    case Kind::Array: return fmt::format("Array({})", args[0].to_string());
    case Kind::LowCardinality: return fmt::format("LowCardinality({})", args[0].to_string());
    case Kind::Map: return fmt::format("Map({}, {})", args[0].to_string(), args[1].to_string());
    default:
      for (const auto& nk : SIMPLE_KINDS) {
        if (nk.kind == kind) return std::string(nk.name);
      }
      return "?";
  }
}

// Uses the spelling of column types, so that an error message can set a field's type beside
// ColumnType::to_string.
std::string_view field_type_name(FieldType field) {
  switch (field) {
    case FieldType::UInt8: return "UInt8";
    case FieldType::UInt16: return "UInt16";
    case FieldType::UInt32: return "UInt32";
    case FieldType::UInt64: return "UInt64";
    case FieldType::Int8: return "Int8";
    case FieldType::Int16: return "Int16";
    case FieldType::Int32: return "Int32";
    case FieldType::Int64: return "Int64";
    case FieldType::Float64: return "Float64";
    case FieldType::Bool: return "Bool";
    case FieldType::String: return "String";
    case FieldType::Uuid: return "UUID";
    case FieldType::Date: return "Date";
    case FieldType::DateTime64: return "DateTime64(9)";
    case FieldType::StringMap: return "Map(String, String)";
  }
  return "?";
}

// Kinds must match exactly, with no widening: a UInt8 field writes one byte, and a UInt16 column
// would take the next field's first byte as well.
bool column_admits(const ColumnType& column, FieldType field) {
  const ColumnType& t = column.unwrapped();
  switch (field) {
    case FieldType::UInt8: return t.kind == Kind::UInt8;
    case FieldType::UInt16: return t.kind == Kind::UInt16;
    case FieldType::UInt32: return t.kind == Kind::UInt32;
    case FieldType::UInt64: return t.kind == Kind::UInt64;
    // An enum value is stored as its number, so a plain integer of the same width fits the column.
    case FieldType::Int8: return t.kind == Kind::Int8 || t.kind == Kind::Enum8;
    case FieldType::Int16: return t.kind == Kind::Int16 || t.kind == Kind::Enum16;
    case FieldType::Int32: return t.kind == Kind::Int32;
    case FieldType::Int64: return t.kind == Kind::Int64;
    case FieldType::Float64: return t.kind == Kind::Float64;
    case FieldType::Bool: return t.kind == Kind::Bool;
    case FieldType::String: return t.kind == Kind::String;
    case FieldType::Uuid: return t.kind == Kind::UUID;
    case FieldType::Date: return t.kind == Kind::Date;
    // Fields are written as nanosecond counts. A DateTime64(3) column would take the same eight
    // bytes as milliseconds, so only precision 9 is admitted. The time zone does not matter here.
    case FieldType::DateTime64: return t.kind == Kind::DateTime64 && t.param == 9;
    case FieldType::StringMap: return t.kind == Kind::Map && is_string(t.args[0]) && is_string(t.args[1]);
  }
  return false;
}

// ---------------------------------------------------------------------------

RbResult<void> RowBinaryWriter::fixed_string(std::string_view s, size_t n) {
  if (s.size() > n)
    return fail(Err::OutOfRange, fmt::format("text of {} bytes does not fit FixedString({})", s.size(), n));
  raw(s.data(), s.size());
  // Fills up with zero bytes to the fixed width: "ab" for n = 5 becomes two letters and three
  // zeros. The reader's fixed_string returns those zeros as part of the text.
  out_->insert(out_->end(), n - s.size(), 0);
  return {};
}

void RowBinaryWriter::uuid(const Uuid& u) { rb::put_uuid(extend(16), u); }

// Separate from date() so that a whole row can be checked before any of its bytes are written;
// FieldCodec<Date> calls it for that.
RbResult<void> RowBinaryWriter::check_date(Date d) {
  const int64_t days = d.time_since_epoch().count();
  if (days < 0 || days > DATE_MAX_DAYS) {
    return fail(Err::OutOfRange,
                fmt::format("date {} is out of range for Date (1970-01-01 to 2149-06-06)", date_text(d)));
  }
  return {};
}

RbResult<void> RowBinaryWriter::date(Date d) {
  QUON_TRY(check_date(d));
  // The check above makes this cast exact: the last day allowed, 2149-06-06, is day 65535.
  uint16(static_cast<uint16_t>(d.time_since_epoch().count()));
  return {};
}

RbResult<void> RowBinaryWriter::date32(Date d) {
  const int64_t days = d.time_since_epoch().count();
  // Date32 is a signed day count, so days before 1970 are valid here, unlike in date().
  if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max()) {
    return fail(Err::OutOfRange, fmt::format("date of day {} is out of range for Date32", days));
  }
  int32(static_cast<int32_t>(days));
  return {};
}

RbResult<void> RowBinaryWriter::datetime(UtcTime t) {
  // Rounds down rather than toward zero: half a second before the epoch becomes -1 and is refused
  // below, where truncation would make it 0 and let it pass.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (secs < 0 || secs > std::numeric_limits<uint32_t>::max()) {
    return fail(Err::OutOfRange, fmt::format("time of {} s since the epoch is out of range for DateTime", secs));
  }
  uint32(static_cast<uint32_t>(secs));
  return {};
}

RbResult<void> RowBinaryWriter::datetime64(UtcTime t, uint32_t precision) {
  // Must come before the subtraction below, which is unsigned: with precision 10 it would wrap to
  // 4294967295.
  if (precision > 9) return fail(Err::OutOfRange, fmt::format("DateTime64 precision {} is above 9", precision));
  const int64_t ns = t.time_since_epoch().count();
  const int64_t div = pow10(9 - precision);
  // Round down, also for times before the epoch.
  int64_t ticks = ns / div;
  // Division truncates toward zero, so a negative time with a remainder needs one tick less. At
  // precision 3, -1500000 ns divides to -1 and becomes -2.
  if (ns % div != 0 && ns < 0) --ticks;
  int64(ticks);
  return {};
}

// ---------------------------------------------------------------------------

RowBinaryError RowBinaryReader::eof(size_t need, std::string_view what) const {
  return RowBinaryError(Err::UnexpectedEnd,
                        fmt::format("RowBinary data ends inside {} at offset {}: {} bytes needed, {} left", what, pos_,
                                    need, remaining()));
}

RbResult<float> RowBinaryReader::float32() {
  auto b = QUON_TRY(raw(4, "Float32"));
  float v;
  // Copies the bytes because the input may not be aligned for a float.
  std::memcpy(&v, b.data(), 4);
  return v;
}

RbResult<double> RowBinaryReader::float64() {
  auto b = QUON_TRY(raw(8, "Float64"));
  double v;
  std::memcpy(&v, b.data(), 8);
  return v;
}

RbResult<bool> RowBinaryReader::boolean() {
  auto b = QUON_TRY(le<uint8_t>("Bool"));
  if (b > 1) return fail(Err::InvalidValue, fmt::format("invalid Bool byte {} at offset {}", b, pos_ - 1));
  return b == 1;
}

// Seven bits per byte, lowest group first, with the high bit set while more follow. The bytes AC
// 02 give 0x2C, then 2 << 7, together 300. On failure the position stays after the bytes already
// read.
RbResult<uint64_t> RowBinaryReader::leb128() {
  const size_t start = pos_;
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (pos_ >= in_.size()) return std::unexpected(eof(1, "a LEB128 number"));
    const uint8_t b = in_[pos_++];
    const uint64_t low = b & 0x7F;
    // At shift 63, the tenth byte, only one bit of the result is left, so a larger group would
    // lose bits.
    if (shift == 63 && low > 1) {
      return fail(Err::InvalidValue, fmt::format("LEB128 number at offset {} exceeds 64 bits", start));
    }
    v |= low << shift;
    if ((b & 0x80) == 0) return v;
    // A tenth byte that announces another is refused, which also ends the loop before a shift of
    // 70, undefined for a 64-bit value.
    if (shift == 63) return fail(Err::InvalidValue, fmt::format("LEB128 number at offset {} exceeds 64 bits", start));
  }
}

RbResult<std::string_view> RowBinaryReader::string() {
  auto n = QUON_TRY(leb128());
  // Compared as 64 bits before the cast to size_t. The result is a view into the input, so copy it
  // if it must outlive the buffer.
  if (n > remaining()) return std::unexpected(eof(n, "a String"));
  auto b = QUON_TRY(raw(static_cast<size_t>(n), "a String"));
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

RbResult<std::string_view> RowBinaryReader::fixed_string(size_t n) {
  auto b = QUON_TRY(raw(n, "a FixedString"));
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

RbResult<Uuid> RowBinaryReader::uuid() {
  auto b = QUON_TRY(raw(16, "a UUID"));
  Uuid u;
  // The UUID travels as two 64-bit halves, each with its bytes reversed: the first byte of the
  // UUID is b[7] and the ninth is b[15].
  for (size_t i = 0; i < 8; ++i) {
    u.bytes[i] = b[7 - i];
    u.bytes[8 + i] = b[15 - i];
  }
  return u;
}

RbResult<Date> RowBinaryReader::date() {
  auto d = QUON_TRY(le<uint16_t>("a Date"));
  return Date(std::chrono::days(d));
}

RbResult<Date> RowBinaryReader::date32() {
  auto d = QUON_TRY(le<int32_t>("a Date32"));
  return Date(std::chrono::days(d));
}

RbResult<UtcTime> RowBinaryReader::datetime() {
  auto s = QUON_TRY(le<uint32_t>("a DateTime"));
  return UtcTime(std::chrono::seconds(s));
}

RbResult<UtcTime> RowBinaryReader::datetime64(uint32_t precision) {
  const size_t start = pos_;
  auto ticks = QUON_TRY(le<int64_t>("a DateTime64"));
  if (precision > 9) return fail(Err::OutOfRange, fmt::format("DateTime64 precision {} is above 9", precision));
  int64_t ns;
  // The whole int64_t range can arrive, but not every value fits in nanoseconds: at precision 0,
  // 10000000000 seconds times 10^9 exceeds the limit of about 9.22 * 10^18.
  if (__builtin_mul_overflow(ticks, pow10(9 - precision), &ns)) {
    return fail(Err::OutOfRange, fmt::format("DateTime64({}) value {} at offset {} exceeds the nanosecond range",
                                             precision, ticks, start));
  }
  return UtcTime(std::chrono::nanoseconds(ns));
}

// A 1 means null and no value follows; a 0 means the value comes next. Other bytes are refused, as
// they suggest that the reader is out of step with the data.
RbResult<bool> RowBinaryReader::null_marker() {
  auto b = QUON_TRY(le<uint8_t>("a Nullable marker"));
  if (b > 1) return fail(Err::InvalidValue, fmt::format("invalid Nullable marker {} at offset {}", b, pos_ - 1));
  return b == 1;
}

RbResult<uint64_t> RowBinaryReader::count(size_t min_item_bytes) {
  const uint64_t n = QUON_TRY(leb128());
  // Refuses a count the remaining input cannot hold, before a caller loops over it. Dividing
  // avoids the overflow that n * min_item_bytes could have: with 9 bytes left and 2 per item, at
  // most 4 items pass.
  if (min_item_bytes > 0 && n > remaining() / min_item_bytes) {
    return std::unexpected(eof(n, fmt::format("the {} items of a count", n)));
  }
  return n;
}

RbResult<std::span<const uint8_t>> RowBinaryReader::raw(size_t n, std::string_view what) {
  // Bounds check before the position moves, so a failed read consumes nothing.
  if (n > remaining()) return std::unexpected(eof(n, what));
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

// Must consume exactly the bytes that reading the value would, or everything after it is misread.
// Nested types recurse, and a failure can leave the position inside the value.
RbResult<void> RowBinaryReader::skip(const ColumnType& type) {
  auto step = [&](size_t n, std::string_view what) -> RbResult<void> {
    QUON_TRY(raw(n, what));
    return {};
  };
  switch (type.kind) {
    case Kind::UInt8:
    case Kind::Int8:
    case Kind::Enum8: return step(1, "a one-byte value");
    case Kind::Bool: {
      // Read rather than stepped over, so an invalid byte is reported here as well.
      QUON_TRY(boolean());
      return {};
    }
    case Kind::UInt16:
    case Kind::Int16:
    case Kind::Enum16:
    case Kind::Date: return step(2, "a two-byte value");
    case Kind::UInt32:
    case Kind::Int32:
    case Kind::Float32:
    case Kind::Date32:
    case Kind::DateTime: return step(4, "a four-byte value");
    case Kind::UInt64:
    case Kind::Int64:
    case Kind::Float64:
    case Kind::DateTime64: return step(8, "an eight-byte value");
    case Kind::UInt128:
    case Kind::Int128:
    case Kind::UUID: return step(16, "a 16-byte value");
    case Kind::FixedString: return step(type.param, "a FixedString");
    case Kind::String: {
      QUON_TRY(string());
      return {};
    }
    // RowBinary writes such a value as its inner type, with no dictionary.
    case Kind::LowCardinality: return skip(type.args[0]);
    case Kind::Nullable: {
      auto is_null = QUON_TRY(null_marker());
      return is_null ? RbResult<void>{} : skip(type.args[0]);
    }
    case Kind::Array:
    case Kind::Map: {
      // Every item but a Map's takes at least one byte; an item of a zero-size
      // type does not exist in RowBinary (FixedString(0) is rejected by parse).
      auto n = QUON_TRY(count(1));
      for (uint64_t i = 0; i < n; ++i) {
        // An Array has one type in args and a Map two, so this reads one item, or a key and then
        // its value, per count.
        for (const ColumnType& t : type.args) {
          QUON_TRY(skip(t));
        }
      }
      return {};
    }
  }
  return {};
}

}  // namespace quon::db
