// The former front end: tree-sitter's concrete tree lowered into the typed
// tree of "py/ast/ast.hpp". Kept beside `Parser` for comparison until the
// hand-written parser has replaced it everywhere.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "py/ast/ast.hpp"
#include "py/ast/error.hpp"

namespace quon::py::ast {

class TsParser {
 public:
  TsParser();
  ~TsParser();
  TsParser(const TsParser&) = delete;
  TsParser& operator=(const TsParser&) = delete;

  std::expected<Tree, Error> parse_module(std::string_view source);
  /// tree-sitter's parse alone, without lowering.
  bool parse_raw(std::string_view source);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::expected<Tree, Error> ts_parse_module(std::string_view source);

}  // namespace quon::py::ast
