/*
 * Builds each kind of error through a named factory and renders it for display or diagnosis. One
 * string, text_, serves as message, context or feature depending on the kind, while position, path
 * and source keep their defaults unless the kind's factory sets them. An InFile error has no text
 * of its own: both renderings and the comparison recurse into the error it wraps, so nested files
 * are followed to the innermost error.
 */
#include "yaml/error.hpp"

#include <utility>

#include "infra/debug_quote.hpp"

namespace quon::yaml {

Error Error::syntax(std::string message, std::size_t line, std::size_t column) {
  Error e(ErrorKind::Syntax, std::move(message));
  e.line_ = line;
  e.column_ = column;
  return e;
}

// The braced return works only while the private two-argument constructor is not explicit; the
// next three factories rely on this too.
Error Error::unexpected_eof(std::string context) { return {ErrorKind::UnexpectedEof, std::move(context)}; }

Error Error::unsupported(std::string feature) { return {ErrorKind::Unsupported, std::move(feature)}; }

Error Error::invalid_value(std::string message) { return {ErrorKind::InvalidValue, std::move(message)}; }

Error Error::serialization(std::string message) { return {ErrorKind::Serialization, std::move(message)}; }

Error Error::in_file(std::filesystem::path path, Error source) {
  Error e(ErrorKind::InFile, {});
  e.path_ = std::move(path);
  e.source_ = std::make_shared<const Error>(std::move(source));
  return e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Syntax: return fmt::format("Syntax error at line {}, column {}: {}", line_, column_, text_);
    case ErrorKind::UnexpectedEof: return fmt::format("Unexpected end of input while parsing {}", text_);
    case ErrorKind::Unsupported: return fmt::format("Unsupported YAML feature: {}", text_);
    case ErrorKind::InvalidValue: return fmt::format("Invalid value: {}", text_);
    case ErrorKind::Serialization: return fmt::format("Serialization error: {}", text_);
    // Dereferences source_ without a check, relying on in_file being the one factory for this kind
    // and setting it.
    case ErrorKind::InFile: return fmt::format("{}: {}", path_.string(), source_->to_string());
  }
  // Reached only if kind_ holds a value outside the enumeration, since each case above returns.
  return text_;
}

std::string Error::debug_string() const {
  switch (kind_) {
    case ErrorKind::Syntax:
      // Doubled braces are fmt's escape for a single literal brace. The kind names are spelled out
      // here, so a renamed kind must be changed here and in error_kind_name.
      return fmt::format("Syntax {{ message: {}, line: {}, column: {} }}", infra::debug_quote(text_), line_, column_);
    case ErrorKind::UnexpectedEof: return fmt::format("UnexpectedEof {{ context: {} }}", infra::debug_quote(text_));
    case ErrorKind::Unsupported: return fmt::format("Unsupported {{ feature: {} }}", infra::debug_quote(text_));
    case ErrorKind::InvalidValue: return fmt::format("InvalidValue {{ message: {} }}", infra::debug_quote(text_));
    case ErrorKind::Serialization: return fmt::format("Serialization {{ message: {} }}", infra::debug_quote(text_));
    case ErrorKind::InFile:
      return fmt::format("InFile {{ path: {}, source: {} }}", infra::debug_quote(path_.string()),
                         source_->debug_string());
  }
  return {};
}

bool Error::operator==(const Error& other) const {
  if (kind_ != other.kind_ || text_ != other.text_ || line_ != other.line_ || column_ != other.column_ ||
      path_ != other.path_) {
    return false;
  }
  // If either source is missing, the pointers are equal only when both are null. Two present
  // sources are compared by content, so separately built errors with equal parts are equal.
  if (!source_ || !other.source_) return source_ == other.source_;
  return *source_ == *other.source_;
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Syntax: return "Syntax";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::InvalidValue: return "InvalidValue";
    case ErrorKind::Serialization: return "Serialization";
    case ErrorKind::InFile: return "InFile";
  }
  return "?";
}

}  // namespace quon::yaml
