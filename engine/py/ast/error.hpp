// Errors of the Python parser.
#pragma once

#include <cstdint>
#include <string>

#include "py/ast/ast.hpp"

namespace quon::py::ast {

enum class ErrorKind : uint8_t {
  /// The source is not valid Python: `range` says where, `message` why.
  Syntax,
  /// The source is larger than the 32-bit offsets of the tree allow.
  TooLarge,
};

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  Range range;
  std::string message;

  /// The display text: the message alone (callers format the range).
  const std::string& display() const { return message; }
};

}  // namespace quon::py::ast
