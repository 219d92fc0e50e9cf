// RowBinaryWithNamesAndTypes: the row format of the ClickHouse client in both
// directions. A header (LEB128 column count, then every column's name, then
// every column's type name, as RowBinary strings) precedes the rows.
//
// Also here: the table schema an insert is checked against (the columns that
// "DESCRIBE TABLE" reports), identifier quoting, and the query parameters
// that carry bound values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.hpp"
#include "db/row_codec.hpp"
#include "db/rowbinary.hpp"
#include "infra/result.hpp"

namespace quon::api {

// A column of a header or table: its name, its type as the server spells it
// and that type parsed.
struct ChColumn {
  std::string name;
  std::string type_name;
  db::ColumnType type;
  // DESCRIBE's default kind: "" (none), "DEFAULT", "MATERIALIZED", "ALIAS",
  // "EPHEMERAL".
  std::string default_kind;
};

// Reads a header; fails with the codec's error for a truncated header or an
// unknown type name.
infra::Expected<std::vector<ChColumn>, ChError> read_header(db::RowBinaryReader& r);
// Writes a header of the columns' names and type names.
void write_header(db::RowBinaryWriter& w, std::span<const ChColumn> columns);

// The columns of a "DESCRIBE TABLE" result in RowBinaryWithNamesAndTypes.
infra::Expected<std::vector<ChColumn>, ChError> parse_describe(std::span<const uint8_t> body);

// Checks a row type's fields against a table's columns: every field must be
// a column of the table, none may be a column that cannot be written
// (MATERIALIZED or ALIAS), and every column without a default must be a
// field. Returns the table's columns in the order of the fields, or a
// SchemaMismatch error naming the row type, the offending columns, the fields
// and the table's columns.
infra::Expected<std::vector<ChColumn>, ChError> match_insert_schema(std::string_view row_name,
                                                                    std::span<const std::string_view> fields,
                                                                    std::string_view table,
                                                                    std::span<const ChColumn> columns);

// An identifier in back quotes, with back quotes and backslashes escaped.
// Fails (InvalidParams) for an empty name or one holding a NUL byte, which no
// table can have.
infra::Expected<std::string, ChError> quote_identifier(std::string_view name);

// A value bound to a `?` of a query: the server-side parameter's type and the
// value in the parameter's text form.
struct BoundValue {
  std::string type;
  std::string text;
};

BoundValue bind_value(std::string_view v);
// An Array(String): each text quoted with "'" and "\\" escaped, as the server
// reads an array literal.
BoundValue bind_value(std::span<const std::string> v);
BoundValue bind_value(uint8_t v);
BoundValue bind_value(uint16_t v);
BoundValue bind_value(uint32_t v);
BoundValue bind_value(uint64_t v);
BoundValue bind_value(int8_t v);
BoundValue bind_value(int16_t v);
BoundValue bind_value(int32_t v);
BoundValue bind_value(int64_t v);
BoundValue bind_value(const db::Uuid& v);
// Dates before 1970-01-01 or after the last Date fail when the server reads them.
BoundValue bind_value(db::Date v);
BoundValue bind_value(db::UtcTime v);

// The query text with every `?fields` replaced by `fields` (the row type's
// quoted column list) and the n-th other `?` by "{pN:Type}". Placeholders
// inside quoted strings, quoted identifiers and comments are left alone.
// Fails (InvalidParams) when the number of `?` differs from the values bound.
infra::Expected<std::string, ChError> render_query(std::string_view sql, std::string_view fields,
                                                   std::span<const BoundValue> values);

// Percent-encodes a URL query component (unreserved characters kept).
std::string url_encode(std::string_view s);

}  // namespace quon::api
