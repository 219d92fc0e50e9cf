/*
 * Builds the errors of the row templates in row_codec.hpp, which call these functions when a
 * check, a header match or a field read fails. Each returns a std::unexpected that the caller can
 * return as its own result, and each message starts with the row type's name.
 */
#include "db/row_codec.hpp"

namespace quon::db::detail {

using Kind = RowBinaryError::Kind;

// Keeps the kind of `e`, so callers can still tell the causes apart, and only puts row and column
// before its text.
std::unexpected<RowBinaryError> field_error(std::string_view row, std::string_view column, const RowBinaryError& e) {
  return std::unexpected(RowBinaryError(e.kind(), fmt::format("{}.{}: {}", row, column, e.to_string())));
}

std::unexpected<RowBinaryError> too_many_fields(std::string_view row, size_t fields, size_t columns) {
  return std::unexpected(
      RowBinaryError(Kind::TooManyFields,
                     fmt::format("{} has {} fields but the insert's schema has {} columns", row, fields, columns)));
}

// Names both the field and the column, since write_row_checked pairs them by position and their
// names may differ.
std::unexpected<RowBinaryError> type_mismatch(std::string_view row, std::string_view field, const Column& column,
                                              FieldType type) {
  return std::unexpected(RowBinaryError(
      Kind::TypeMismatch, fmt::format("{}.{}: column `{}` of type {} does not admit the field's type {}", row, field,
                                      column.name, column.type.to_string(), field_type_name(type))));
}

std::unexpected<RowBinaryError> column_mismatch(std::string_view row, std::span<const std::string_view> fields,
                                                std::span<const Column> header, std::string_view problem) {
  std::string columns;
  for (const Column& c : header) {
    if (!columns.empty()) columns += ", ";
    columns += c.name;
  }
  return std::unexpected(RowBinaryError(
      Kind::ColumnMismatch, fmt::format("{}: the result's columns do not match the row's fields ({}); columns: [{}], "
                                        "fields: [{}]",
                                        row, problem, columns, fmt::join(fields, ", "))));
}

}  // namespace quon::db::detail
