#include "py/function_header.hpp"

#include "py/ast/parser.hpp"

namespace quon::py {

namespace {

// The one def statement of `text` (at the left margin, or indented as a
// class member when `members`) in `tree`, parsed from `text` or from it
// wrapped in a class; null for any other text.
const ast::FunctionDef* only_def(std::string_view text, bool members, ast::Version version, std::string& wrapped,
                                 std::optional<ast::Tree>& tree) {
  thread_local ast::Parser parser;
  const bool indented = !text.empty() && (text[0] == ' ' || text[0] == '\t');
  if (indented && !members) return nullptr;
  // A member's statement parses as the body of a class around it.
  if (indented) wrapped.assign("class _:\n").append(text);
  auto parsed = parser.parse_text(indented ? std::string_view(wrapped) : text, version);
  if (!parsed) return nullptr;
  tree.emplace(std::move(*parsed));
  const auto& body = tree->module().body;
  if (body.size() != 1) return nullptr;
  const ast::Stmt* stmt = body[0];
  if (indented) {
    const auto* cls = stmt->as<ast::ClassDef>();
    if (cls == nullptr || cls->body.size() != 1) return nullptr;
    stmt = cls->body[0];
  }
  return stmt->as<ast::FunctionDef>();
}

}  // namespace

std::optional<std::string> function_header(std::string_view text, ast::Version version, bool members) {
  std::string wrapped;
  std::optional<ast::Tree> tree;
  const ast::FunctionDef* def = only_def(text, members, version, wrapped, tree);
  if (def == nullptr) return std::nullopt;
  // Offsets of the tree are those of its own copy of the text.
  const std::string_view source = tree->source();
  size_t first = 0;
  if (!def->body.empty()) {
    const auto* doc = def->body[0]->as<ast::ExprStmt>();
    if (doc != nullptr && doc->value->kind == ast::ExprKind::StringLit) first = 1;
  }
  const size_t end = first < def->body.size() ? def->body[first]->range.start : source.size();
  std::string header(source.substr(0, end));
  if (source.substr(end).find("yield") != std::string_view::npos) header += "\n<yield>";
  return header;
}

namespace {

bool literal_constant(const ast::Expr* e) {
  switch (e->kind) {
    case ast::ExprKind::StringLit:
    case ast::ExprKind::BytesLit:
    case ast::ExprKind::IntLit:
    case ast::ExprKind::FloatLit:
    case ast::ExprKind::ComplexLit:
    case ast::ExprKind::BoolLit:
    case ast::ExprKind::NoneLit:
    case ast::ExprKind::EllipsisLit: return true;
    case ast::ExprKind::UnaryOp: {
      const auto* u = e->as<ast::UnaryOp>();
      return u->op == ast::UnaryOpKind::USub &&
             (u->operand->kind == ast::ExprKind::IntLit || u->operand->kind == ast::ExprKind::FloatLit);
    }
    default: return false;
  }
}

bool harmless_arg(const ast::Arg& a) {
  return a.annotation == nullptr && (a.default_value == nullptr || literal_constant(a.default_value));
}

}  // namespace

std::optional<std::vector<std::string>> harmless_def_decorators(std::string_view text, ast::Version version) {
  std::string wrapped;
  std::optional<ast::Tree> tree;
  const ast::FunctionDef* def = only_def(text, true, version, wrapped, tree);
  if (def == nullptr || !def->type_params.empty() || def->returns != nullptr) return std::nullopt;
  const ast::Arguments& args = *def->args;
  for (const auto* list : {&args.posonlyargs, &args.args, &args.kwonlyargs}) {
    for (const ast::Arg& a : *list) {
      if (!harmless_arg(a)) return std::nullopt;
    }
  }
  for (const ast::Arg* a : {args.vararg, args.kwarg}) {
    if (a != nullptr && !harmless_arg(*a)) return std::nullopt;
  }
  std::vector<std::string> decorators;
  for (const ast::Expr* d : def->decorator_list) {
    const auto* name = d->as<ast::Name>();
    if (name == nullptr || (name->id != "staticmethod" && name->id != "classmethod" && name->id != "property")) {
      return std::nullopt;
    }
    decorators.emplace_back(name->id);
  }
  return decorators;
}

}  // namespace quon::py
