// The error type of the YAML component.
//
// Every operation of the reader and writer returns `Result<T>`: a value or an
// `Error`. The tokenizer and the parser report `Syntax` (with a 1-based line and
// a 0-based column counted in characters), `UnexpectedEof` and `Unsupported`;
// typed reading and writing report `InvalidValue` and `Serialization`; `InFile`
// wraps any of them with the file it concerns:
//
//   Error e = Error::in_file("config.yaml", Error::syntax("Expected scalar", 3, 4));
//   e.to_string();  // "config.yaml: Syntax error at line 3, column 4: Expected scalar"
//   e.source();     // the Syntax error
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "infra/result.hpp"

namespace quon::yaml {

enum class ErrorKind {
  Syntax,
  UnexpectedEof,
  Unsupported,
  InvalidValue,
  Serialization,
  InFile,
};

class Error {
 public:
  // "Syntax error at line {line}, column {column}: {message}"
  static Error syntax(std::string message, std::size_t line, std::size_t column);
  // "Unexpected end of input while parsing {context}"
  static Error unexpected_eof(std::string context);
  // "Unsupported YAML feature: {feature}"
  static Error unsupported(std::string feature);
  // "Invalid value: {message}"
  static Error invalid_value(std::string message);
  // "Serialization error: {message}"
  static Error serialization(std::string message);
  // "{path}: {source}"
  static Error in_file(std::filesystem::path path, Error source);

  ErrorKind kind() const { return kind_; }
  // The message of Syntax, InvalidValue and Serialization, the context of
  // UnexpectedEof, the feature of Unsupported; empty for InFile.
  const std::string& text() const { return text_; }
  // Position of a Syntax error (0 for the other kinds).
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // The file of an InFile error (empty for the other kinds).
  const std::filesystem::path& path() const { return path_; }

  // The wrapped error of InFile; nullptr for every other kind.
  const Error* source() const { return source_.get(); }

  // The display text.
  std::string to_string() const;
  // The diagnostic form: the kind's name and its fields in braces, as in
  // `Syntax { message: "Expected scalar", line: 3, column: 4 }`.
  std::string debug_string() const;

  bool operator==(const Error& other) const;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::filesystem::path path_;
  // Immutable once built, so copies of an InFile error may share it.
  std::shared_ptr<const Error> source_;
};

// The name of a kind as the diagnostic form shows it ("Syntax", "InFile", ...).
std::string_view error_kind_name(ErrorKind kind);

template <class T>
using Result = infra::Expected<T, Error>;

}  // namespace quon::yaml

template <>
struct fmt::formatter<quon::yaml::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quon::yaml::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
