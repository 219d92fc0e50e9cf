// RowBinary rows: writing and reading the plain record types of the result
// store's tables (JobStatus, Span, SubSpan, Log, Resource).
//
// A row type declares its table's columns and its fields in the same order:
//
//   struct SubSpan {
//     static constexpr std::string_view NAME = "SubSpan";
//     static constexpr std::array<std::string_view, 11> COLUMNS = {"job_id", ...};
//     Uuid job_id;
//     ...
//     QUON_ROW_FIELDS(job_id, ...)
//   };
//
// and gets, for the ClickHouse client:
//   write_row(w, row)               the fields in order (plain RowBinary)
//   write_row_checked(w, row, cols) the same, after checking each field against
//                                   the next column the server reported
//   RowLayout<Row>::from_header     which field each result column fills
//   read_row(r, row[, layout])      the fields in declared order, or in the
//                                   order of the result's header
//
// Field types and their columns: Uuid UUID, std::string String, uint8_t UInt8,
// uint32_t UInt32, uint64_t UInt64, int32_t Int32, Date Date, UtcTime
// DateTime64(9), StringMap and AttribList Map(String, String).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/rowbinary.hpp"

namespace quon::db {

// A hash map of attributes; its entries go out in no defined order.
using StringMap = std::unordered_map<std::string, std::string>;
// Attributes kept in insertion order, and written in that order.
using AttribList = std::vector<std::pair<std::string, std::string>>;

// A column of a table or of a result header.
struct Column {
  std::string name;
  ColumnType type;
};

#define QUON_ROW_FIELDS(...)                          \
  auto row_fields() { return std::tie(__VA_ARGS__); } \
  auto row_fields() const { return std::tie(__VA_ARGS__); }

// ---------------------------------------------------------------------------
// Per field type.
//
// A FieldCodec<T> gives the field type's `type`, `size(v)` (the bytes of its
// RowBinary form), `put(p, v)` (writes them at p, returns their end) and
// `read(r, v)`; a type whose column cannot hold every value also has
// `check(v)`, the error put would otherwise have to report.

template <class T>
struct FieldCodec;

template <>
struct FieldCodec<Uuid> {
  static constexpr FieldType type = FieldType::Uuid;
  static size_t size(const Uuid&) { return 16; }
  static uint8_t* put(uint8_t* p, const Uuid& v) { return rb::put_uuid(p, v); }
  static RbResult<void> read(RowBinaryReader& r, Uuid& v) {
    auto x = QUON_TRY(r.uuid());
    v = x;
    return {};
  }
};

template <>
struct FieldCodec<std::string> {
  static constexpr FieldType type = FieldType::String;
  static size_t size(const std::string& v) { return rb::string_size(v); }
  static uint8_t* put(uint8_t* p, const std::string& v) { return rb::put_string(p, v); }
  static RbResult<void> read(RowBinaryReader& r, std::string& v) {
    auto x = QUON_TRY(r.string());
    v.assign(x);
    return {};
  }
};

#define QUON_ROW_INT_CODEC(T, FT, method)                             \
  template <>                                                         \
  struct FieldCodec<T> {                                              \
    static constexpr FieldType type = FieldType::FT;                  \
    static size_t size(T) { return sizeof(T); }                       \
    static uint8_t* put(uint8_t* p, T v) { return rb::put_le(p, v); } \
    static RbResult<void> read(RowBinaryReader& r, T& v) {            \
      v = QUON_TRY(r.method());                                       \
      return {};                                                      \
    }                                                                 \
  };
QUON_ROW_INT_CODEC(uint8_t, UInt8, uint8)
QUON_ROW_INT_CODEC(uint32_t, UInt32, uint32)
QUON_ROW_INT_CODEC(uint64_t, UInt64, uint64)
QUON_ROW_INT_CODEC(int32_t, Int32, int32)
#undef QUON_ROW_INT_CODEC

template <>
struct FieldCodec<Date> {
  static constexpr FieldType type = FieldType::Date;
  static RbResult<void> check(Date v) { return RowBinaryWriter::check_date(v); }
  static size_t size(Date) { return 2; }
  static uint8_t* put(uint8_t* p, Date v) { return rb::put_le(p, static_cast<uint16_t>(v.time_since_epoch().count())); }
  static RbResult<void> read(RowBinaryReader& r, Date& v) {
    auto x = QUON_TRY(r.date());
    v = x;
    return {};
  }
};

// DateTime64(9): the nanoseconds as they are (every UtcTime fits).
template <>
struct FieldCodec<UtcTime> {
  static constexpr FieldType type = FieldType::DateTime64;
  static size_t size(UtcTime) { return 8; }
  static uint8_t* put(uint8_t* p, UtcTime v) {
    return rb::put_le(p, static_cast<int64_t>(v.time_since_epoch().count()));
  }
  static RbResult<void> read(RowBinaryReader& r, UtcTime& v) {
    auto x = QUON_TRY(r.datetime64(9));
    v = x;
    return {};
  }
};

namespace detail {
// Reads the entries of a Map(String, String); `add` takes each key and value.
template <class Add>
RbResult<void> read_string_map(RowBinaryReader& r, Add&& add) {
  const auto n = QUON_TRY(r.count(2));  // every entry holds two lengths at least
  for (uint64_t i = 0; i < n; ++i) {
    auto k = QUON_TRY(r.string());
    auto v = QUON_TRY(r.string());
    add(k, v);
  }
  return {};
}

// A Map(String, String) from any container of text pairs, in its iteration order.
template <class M>
struct StringPairsCodec {
  static constexpr FieldType type = FieldType::StringMap;
  static size_t size(const M& m) {
    size_t n = rb::leb128_size(m.size());
    for (const auto& [k, v] : m) n += rb::string_size(k) + rb::string_size(v);
    return n;
  }
  static uint8_t* put(uint8_t* p, const M& m) {
    p = rb::put_leb128(p, m.size());
    for (const auto& [k, v] : m) p = rb::put_string(rb::put_string(p, k), v);
    return p;
  }
};
}  // namespace detail

template <>
struct FieldCodec<StringMap> : detail::StringPairsCodec<StringMap> {
  static RbResult<void> read(RowBinaryReader& r, StringMap& m) {
    m.clear();
    return detail::read_string_map(
        r, [&](std::string_view k, std::string_view v) { m.insert_or_assign(std::string(k), std::string(v)); });
  }
};

template <>
struct FieldCodec<AttribList> : detail::StringPairsCodec<AttribList> {
  static RbResult<void> read(RowBinaryReader& r, AttribList& m) {
    m.clear();
    return detail::read_string_map(r, [&](std::string_view k, std::string_view v) { m.emplace_back(k, v); });
  }
};

namespace detail {
template <class T>
concept CheckedField = requires(const T& v) {
  { FieldCodec<T>::check(v) } -> std::same_as<RbResult<void>>;
};
}  // namespace detail

// ---------------------------------------------------------------------------
// Rows.

template <class Row>
concept RowType = requires(Row& row, const Row& crow) {
  { Row::NAME } -> std::convertible_to<std::string_view>;
  Row::COLUMNS;
  row.row_fields();
  crow.row_fields();
};

template <RowType Row>
inline constexpr size_t row_width = Row::COLUMNS.size();

namespace detail {
std::unexpected<RowBinaryError> field_error(std::string_view row, std::string_view column, const RowBinaryError& e);
std::unexpected<RowBinaryError> too_many_fields(std::string_view row, size_t fields, size_t columns);
std::unexpected<RowBinaryError> type_mismatch(std::string_view row, std::string_view field, const Column& column,
                                              FieldType type);
std::unexpected<RowBinaryError> column_mismatch(std::string_view row, std::span<const std::string_view> fields,
                                                std::span<const Column> header, std::string_view problem);
}  // namespace detail

namespace detail {
// Writes the fields in declared order, sized first and put into one extension
// of the buffer: no check per byte and no result per field.
template <RowType Row>
void put_row(RowBinaryWriter& w, const Row& row) {
  std::apply(
      [&](const auto&... f) {
        const size_t n = (FieldCodec<std::remove_cvref_t<decltype(f)>>::size(f) + ...);
        uint8_t* p = w.extend(n);
        ((p = FieldCodec<std::remove_cvref_t<decltype(f)>>::put(p, f)), ...);
      },
      row.row_fields());
}
}  // namespace detail

namespace detail {
// Checks the row's fields in declared order: each field's type against the
// column of its position in `schema` (WithSchema), and each value against
// what its column holds. Returns the first failure.
template <bool WithSchema, RowType Row>
RbResult<void> check_row(const Row& row, const Column* schema) {
  RbResult<void> res;
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) -> bool {
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (WithSchema) {
            if (!column_admits(schema[i].type, FieldCodec<T>::type)) {
              res = type_mismatch(Row::NAME, Row::COLUMNS[i], schema[i], FieldCodec<T>::type);
              return false;
            }
          }
          if constexpr (CheckedField<T>) {
            if (auto r = FieldCodec<T>::check(field); !r) {
              res = field_error(Row::NAME, Row::COLUMNS[i], r.error());
              return false;
            }
          }
          ++i;
          return true;
        };
        (void)(one(f) && ...);
      },
      row.row_fields());
  return res;
}
}  // namespace detail

// Writes the row's fields in declared order. Fails only for a value its
// column type cannot hold (a date before 1970-01-01); the buffer is then as
// it was.
template <RowType Row>
RbResult<void> write_row(RowBinaryWriter& w, const Row& row) {
  QUON_TRY(detail::check_row<false>(row, nullptr));
  detail::put_row(w, row);
  return {};
}

// Writes the row's fields in declared order, after checking each field's type
// against the next column of `schema` (the columns of the insert, in field
// order). Fails, and writes nothing, when the schema has fewer columns than
// the row has fields, when a column's type does not admit its field, or for
// a value the column cannot hold; the first such field in order is reported.
template <RowType Row>
RbResult<void> write_row_checked(RowBinaryWriter& w, const Row& row, std::span<const Column> schema) {
  if (schema.size() < row_width<Row>) return detail::too_many_fields(Row::NAME, row_width<Row>, schema.size());
  QUON_TRY(detail::check_row<true>(row, schema.data()));
  detail::put_row(w, row);
  return {};
}

// Which field each column of a result fills, from the result's header.
template <RowType Row>
class RowLayout {
 public:
  // The declared order.
  RowLayout() {
    for (size_t i = 0; i < row_width<Row>; ++i) field_of_column_[i] = i;
  }

  // Matches the header's columns to the fields by name, in any order; fails
  // unless every field has exactly one column and every column a field, or
  // when a column's type does not admit its field (a header without types,
  // as from RowBinaryWithNames, skips that check: pass `check_types` false).
  static RbResult<RowLayout> from_header(std::span<const Column> header, bool check_types = true);

  bool is_declared_order() const {
    for (size_t i = 0; i < row_width<Row>; ++i) {
      if (field_of_column_[i] != i) return false;
    }
    return true;
  }
  size_t field_of_column(size_t column) const { return field_of_column_[column]; }

 private:
  std::array<size_t, row_width<Row>> field_of_column_{};
};

namespace detail {
template <RowType Row, size_t I>
RbResult<void> read_field(RowBinaryReader& r, Row& row) {
  auto& field = std::get<I>(row.row_fields());
  return FieldCodec<std::remove_cvref_t<decltype(field)>>::read(r, field);
}

template <RowType Row, size_t... I>
constexpr auto field_readers(std::index_sequence<I...>) {
  using Reader = RbResult<void> (*)(RowBinaryReader&, Row&);
  return std::array<Reader, sizeof...(I)>{&read_field<Row, I>...};
}

template <RowType Row, size_t... I>
constexpr std::array<FieldType, sizeof...(I)> field_types(std::index_sequence<I...>) {
  using Fields = decltype(std::declval<Row&>().row_fields());
  return {FieldCodec<std::remove_cvref_t<std::tuple_element_t<I, Fields>>>::type...};
}
}  // namespace detail

template <RowType Row>
RbResult<RowLayout<Row>> RowLayout<Row>::from_header(std::span<const Column> header, bool check_types) {
  constexpr size_t N = row_width<Row>;
  static constexpr auto types = detail::field_types<Row>(std::make_index_sequence<N>());
  if (header.size() != N) {
    return detail::column_mismatch(Row::NAME, Row::COLUMNS, header,
                                   fmt::format("{} columns for {} fields", header.size(), N));
  }
  RowLayout layout;
  std::array<bool, N> seen{};
  for (size_t c = 0; c < N; ++c) {
    size_t f = 0;
    while (f < N && Row::COLUMNS[f] != header[c].name) ++f;
    if (f == N) {
      return detail::column_mismatch(Row::NAME, Row::COLUMNS, header,
                                     fmt::format("column `{}` is no field", header[c].name));
    }
    if (seen[f]) {
      return detail::column_mismatch(Row::NAME, Row::COLUMNS, header,
                                     fmt::format("column `{}` appears twice", header[c].name));
    }
    if (check_types && !column_admits(header[c].type, types[f])) {
      return detail::type_mismatch(Row::NAME, Row::COLUMNS[f], header[c], types[f]);
    }
    seen[f] = true;
    layout.field_of_column_[c] = f;
  }
  return layout;
}

// Reads one row, its fields in declared order or in the layout's order.
template <RowType Row>
RbResult<void> read_row(RowBinaryReader& r, Row& row, const RowLayout<Row>& layout = RowLayout<Row>()) {
  constexpr size_t N = row_width<Row>;
  static constexpr auto readers = detail::field_readers<Row>(std::make_index_sequence<N>());
  for (size_t c = 0; c < N; ++c) {
    const size_t f = layout.field_of_column(c);
    if (auto res = readers[f](r, row); !res) return detail::field_error(Row::NAME, Row::COLUMNS[f], res.error());
  }
  return {};
}

template <RowType Row>
RbResult<Row> read_row(RowBinaryReader& r, const RowLayout<Row>& layout = RowLayout<Row>()) {
  Row row{};
  QUON_TRY(read_row(r, row, layout));
  return row;
}

}  // namespace quon::db
