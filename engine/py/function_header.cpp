/*
 * Cuts the text of one function definition down to what precedes its body's code, by parsing it
 * and slicing the parser's copy at a statement's start offset.
 */
#include "py/function_header.hpp"

#include "py/ast/parser.hpp"

namespace quon::py {

std::optional<std::string> function_header(std::string_view text, ast::Version version) {
  thread_local ast::Parser parser;
  auto tree = parser.parse_text(text, version);
  if (!tree) return std::nullopt;
  const auto& body = tree->module().body;
  if (body.size() != 1) return std::nullopt;
  const auto* def = body[0]->as<ast::FunctionDef>();
  if (def == nullptr) return std::nullopt;
  // Offsets of the tree are those of its own copy of the text.
  const std::string_view source = tree->source();
  size_t first = 0;
  if (!def->body.empty()) {
    const auto* doc = def->body[0]->as<ast::ExprStmt>();
    if (doc != nullptr && doc->value->kind == ast::ExprKind::StringLit) first = 1;
  }
  // In "def f(): return 1" the return starts at offset 9, so the header is "def f(): ", trailing
  // space included.
  const size_t end = first < def->body.size() ? def->body[first]->range.start : source.size();
  std::string header(source.substr(0, end));
  if (source.substr(end).find("yield") != std::string_view::npos) header += "\n<yield>";
  return header;
}

}  // namespace quon::py
