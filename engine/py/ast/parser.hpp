// The Python source parser: tree-sitter's concrete tree lowered into the typed
// tree of "py/ast/ast.hpp".
//
// A source that tree-sitter cannot parse (a tree with ERROR or MISSING nodes),
// and one that tree-sitter accepts but Python rejects (print and exec
// statements, the `<>` operator, `10L`, str joined with bytes, ...), is a
// syntax error with a byte range and a message, never a partial tree.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "py/ast/ast.hpp"
#include "py/ast/error.hpp"

namespace quon::py::ast {

/// The name under which this parser reports itself (for code-tree dumps).
inline constexpr std::string_view PARSER_NAME = "tree-sitter-python";

/// Parses whole modules; keeps tree-sitter's parser and scratch buffers
/// between calls. Not thread-safe: one per thread.
class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  /// Parses `source` (UTF-8) as a module. The tree holds its own copy of the source.
  std::expected<Tree, Error> parse_module(std::string_view source);

  /// tree-sitter's parse alone, without lowering (for benchmarks): true when
  /// the concrete tree has no error.
  bool parse_raw(std::string_view source);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Parses with a parser of its own.
std::expected<Tree, Error> parse_module(std::string_view source);

}  // namespace quon::py::ast
