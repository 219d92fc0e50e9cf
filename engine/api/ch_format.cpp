/*
 * Translates between C++ values and the forms ClickHouse uses for table schemas and query
 * parameters. On the schema side, a DESCRIBE result is decoded by reading its header and then its
 * rows, and the resulting columns are what a row type's fields are checked against before an
 * insert. On the query side, each bound value becomes a type and a text; the type goes into the
 * rendered SQL as a numbered placeholder, and the text stays out of it. The functions keep no
 * state between calls, and those that can fail return a ChError.
 */
#include "api/ch_format.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quon::api {
namespace {

// Escapes a parameter's text the way the server reads query parameters
// (escaped text, as in tab-separated values).
std::string escape_param_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      // The backslash itself must be escaped, or a text holding a backslash followed by the letter
      // n would be read back as a newline.
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

infra::Expected<std::vector<ChColumn>, ChError> read_header(db::RowBinaryReader& r) {
  const auto n = QUON_TRY_MAP(r.count(2), ChError::row_binary);  // a name and a type for each column
  std::vector<ChColumn> cols(n);
  // All names come before all types on the wire (for two columns: name, name, type, type), so the
  // two loops cannot be merged.
  for (auto& c : cols) {
    auto name = QUON_TRY_MAP(r.string(), ChError::row_binary);
    c.name = name;
  }
  for (auto& c : cols) {
    auto type = QUON_TRY_MAP(r.string(), ChError::row_binary);
    c.type_name = type;
    // The type is parsed from the stored spelling, which is kept so that write_header can send it
    // back unchanged. One type that does not parse fails the whole header.
    auto parsed = QUON_TRY_MAP(db::ColumnType::parse(c.type_name), ChError::row_binary);
    c.type = std::move(parsed);
  }
  return cols;
}

void write_header(db::RowBinaryWriter& w, std::span<const ChColumn> columns) {
  w.count(columns.size());
  for (const auto& c : columns) w.string(c.name);
  for (const auto& c : columns) w.string(c.type_name);
}

infra::Expected<std::vector<ChColumn>, ChError> parse_describe(std::span<const uint8_t> body) {
  db::RowBinaryReader r(body);
  auto header = QUON_TRY(read_header(r));
  // The three columns are found by name, so their order and any further columns do not matter; -1
  // means not found.
  int name_at = -1, type_at = -1, default_at = -1;
  for (size_t i = 0; i < header.size(); ++i) {
    const auto& c = header[i];
    // The row loop reads these three with `r.string()`, so a column with the right name but
    // another type is treated as absent.
    if (c.type.unwrapped().kind != db::ColumnType::Kind::String) continue;
    if (c.name == "name") name_at = static_cast<int>(i);
    if (c.name == "type") type_at = static_cast<int>(i);
    if (c.name == "default_type") default_at = static_cast<int>(i);
  }
  if (name_at < 0 || type_at < 0 || default_at < 0)
    return std::unexpected(
        ChError::schema_mismatch("the table description lacks the columns name, type and default_type"));
  std::vector<ChColumn> out;
  // A body with a header and no rows gives an empty list, not an error.
  while (!r.at_end()) {
    ChColumn col;
    for (size_t i = 0; i < header.size(); ++i) {
      if (static_cast<int>(i) != name_at && static_cast<int>(i) != type_at && static_cast<int>(i) != default_at) {
        // Rows carry no offsets, so an unwanted value must still be consumed by its type, or the
        // next read would start in the wrong place.
        QUON_TRY_MAP(r.skip(header[i].type), ChError::row_binary);
        continue;
      }
      auto v = QUON_TRY_MAP(r.string(), ChError::row_binary);
      if (static_cast<int>(i) == name_at)
        col.name = v;
      else if (static_cast<int>(i) == type_at)
        col.type_name = v;
      else
        col.default_kind = v;
    }
    // The described column's type is text inside the row, separate from the header's types, which
    // only describe the result itself.
    auto parsed = QUON_TRY_MAP(db::ColumnType::parse(col.type_name), ChError::row_binary);
    col.type = std::move(parsed);
    out.push_back(std::move(col));
  }
  return out;
}

infra::Expected<std::vector<ChColumn>, ChError> match_insert_schema(std::string_view row_name,
                                                                    std::span<const std::string_view> fields,
                                                                    std::string_view table,
                                                                    std::span<const ChColumn> columns) {
  std::vector<ChColumn> out;
  std::vector<std::string> missing, unwritable, required;
  // This pass goes from fields to columns, so `out` follows the order of the fields, not of the
  // table.
  for (const auto f : fields) {
    const ChColumn* col = nullptr;
    for (const auto& c : columns) {
      if (c.name == f) col = &c;
    }
    if (!col) {
      missing.emplace_back(f);
    } else if (col->default_kind == "MATERIALIZED" || col->default_kind == "ALIAS") {
      unwritable.emplace_back(f);
    } else {
      out.push_back(*col);
    }
  }
  for (const auto& c : columns) {
    // Any default kind lets a column be left out. With `id` (no default) and `ts` (DEFAULT), a row
    // of only `id` fits, while a row of only `ts` is reported as lacking `id`.
    if (!c.default_kind.empty()) continue;
    bool found = false;
    for (const auto f : fields) found = found || f == c.name;
    if (!found) required.push_back(c.name);
  }
  // Problems are collected over both passes before this test, so one error lists them all.
  if (missing.empty() && unwritable.empty() && required.empty()) return out;
  std::vector<std::string> problems;
  if (!missing.empty()) problems.push_back(fmt::format("fields without a column: {}", fmt::join(missing, ", ")));
  if (!unwritable.empty())
    problems.push_back(fmt::format("fields naming materialized or alias columns: {}", fmt::join(unwritable, ", ")));
  if (!required.empty())
    problems.push_back(fmt::format("columns without a default missing from the row: {}", fmt::join(required, ", ")));
  std::vector<std::string_view> all_cols;
  for (const auto& c : columns) all_cols.push_back(c.name);
  return std::unexpected(ChError::schema_mismatch(
      fmt::format("row type {} does not fit table {} ({}); fields: {}; columns: {}", row_name, table,
                  fmt::join(problems, "; "), fmt::join(fields, ", "), fmt::join(all_cols, ", "))));
}

infra::Expected<std::string, ChError> quote_identifier(std::string_view name) {
  if (name.empty()) return std::unexpected(ChError::invalid_params("empty identifier"));
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(ChError::invalid_params("identifier holds a NUL byte"));
  std::string out = "`";
  for (const char c : name) {
    // An unescaped back quote would end the identifier early: a`b becomes `a\`b`. A dot gets no
    // special treatment, so "db.t" is quoted as one name, not as a database and a table.
    if (c == '`' || c == '\\') out += '\\';
    out += c;
  }
  out += '`';
  return out;
}

BoundValue bind_value(std::string_view v) { return {"String", escape_param_text(v)}; }
BoundValue bind_value(std::span<const std::string> v) {
  std::string text = "[";
  // The texts a and it's become ['a','it\'s'], and an empty span becomes []. The quotes keep a
  // comma inside a text from splitting it in two.
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) text += ',';
    text += '\'';
    for (const char c : v[i]) {
      if (c == '\'' || c == '\\') text += '\\';
      text += c;
    }
    text += '\'';
  }
  text += ']';
  return {"Array(String)", std::move(text)};
}
// fmt prints 8-bit integers as numbers, not characters, so 65 gives "65" and not "A". The C++
// width of the argument selects the server-side type.
BoundValue bind_value(uint8_t v) { return {"UInt8", fmt::format("{}", v)}; }
BoundValue bind_value(uint16_t v) { return {"UInt16", fmt::format("{}", v)}; }
BoundValue bind_value(uint32_t v) { return {"UInt32", fmt::format("{}", v)}; }
BoundValue bind_value(uint64_t v) { return {"UInt64", fmt::format("{}", v)}; }
BoundValue bind_value(int8_t v) { return {"Int8", fmt::format("{}", v)}; }
BoundValue bind_value(int16_t v) { return {"Int16", fmt::format("{}", v)}; }
BoundValue bind_value(int32_t v) { return {"Int32", fmt::format("{}", v)}; }
BoundValue bind_value(int64_t v) { return {"Int64", fmt::format("{}", v)}; }
BoundValue bind_value(const db::Uuid& v) { return {"UUID", v.to_string()}; }

BoundValue bind_value(db::Date v) {
  const std::chrono::year_month_day ymd(v);
  // Zero padding keeps the fixed-width form, so 5 March 2024 is written 2024-03-05.
  return {"Date", fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day()))};
}

BoundValue bind_value(db::UtcTime v) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one
  // nanosecond before the epoch gives 1969-12-31 and 23:59:59.999999999.
  const auto day = floor<days>(v);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> tod(v - day);
  // The precision 9 matches the nine padded digits of the fraction: 5 ns is written as .000000005.
  return {"DateTime64(9, 'UTC')",
          fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                      tod.minutes().count(), tod.seconds().count(), tod.subseconds().count())};
}

infra::Expected<std::string, ChError> render_query(std::string_view sql, std::string_view fields,
                                                   std::span<const BoundValue> values) {
  std::string out;
  out.reserve(sql.size() + 16 * values.size());
  size_t next = 0;
  // The loop header does not advance `i`, so each branch must move it past what it has copied or
  // replaced.
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted string or identifier: copy it through its closing quote.
      size_t j = i + 1;
      while (j < sql.size() && sql[j] != c) j += sql[j] == '\\' ? 2 : 1;
      // Steps past the closing quote. The limit covers a quote that is never closed and a final
      // backslash, whose step of 2 overshoots the end. A doubled quote, as in 'it''s', is copied
      // as two adjacent strings with the same result.
      j = std::min(j + 1, sql.size());
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // Without a newline, find returns npos and the minimum turns that into the end of the text.
      // The newline itself is left for the next pass.
      const size_t j = std::min(sql.find('\n', i), sql.size());
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      const size_t j = end == std::string_view::npos ? sql.size() : end + 2;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '?') {
      if (sql.substr(i + 1).starts_with("fields")) {
        out.append(fields);
        // Seven is the length of "?fields". It uses up no bound value and may occur more than
        // once.
        i += 7;
        continue;
      }
      if (next >= values.size())
        return std::unexpected(ChError::invalid_params(
            fmt::format("the query has more placeholders than the {} values bound", values.size())));
      // Doubled braces print as single ones. For `id = ? AND day = ?` with a UInt64 and a Date,
      // the output is `id = {p0:UInt64} AND day = {p1:Date}`, so parameter names count from p0 in
      // the order of `values`.
      out += fmt::format("{{p{}:{}}}", next, values[next].type);
      ++next;
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  // Too few values were refused inside the loop, so a difference here means that some values were
  // never used.
  if (next != values.size())
    return std::unexpected(
        ChError::invalid_params(fmt::format("{} values bound to a query with {} placeholders", values.size(), next)));
  return out;
}

std::string url_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative, and `c >> 4` would give a negative
    // index into `hex`. As unsigned, 0xE9 becomes %E9, and a space becomes %20.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace quon::api
