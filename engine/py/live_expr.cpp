#include "py/live_expr.hpp"

#include <algorithm>
#include <cstddef>

namespace quon::py {

namespace {

using K = live::Expr::Kind;
using E = ast::ExprKind;

live::Expr leaf(K kind, const ast::Expr& e) {
  live::Expr out;
  out.kind = kind;
  out.start = e.range.start;
  out.end = e.range.end;
  return out;
}

live::Expr convert(const ast::Expr& e, uint32_t depth) {
  if (depth > LIVE_EXPR_MAX_DEPTH) return leaf(K::Other, e);
  auto with = [&](K kind, std::initializer_list<const ast::Expr*> ops) {
    live::Expr out = leaf(kind, e);
    for (const ast::Expr* op : ops) out.operands.push_back(convert(*op, depth + 1));
    return out;
  };
  switch (e.kind) {
    case E::Name: {
      live::Expr out = leaf(K::Name, e);
      out.name = e.as<ast::Name>()->id;
      return out;
    }
    case E::Attribute: {
      // The chain is walked in a loop; only its base recurses. Of a longer
      // chain the innermost links are kept: what its base leads to.
      std::vector<const ast::Attribute*> chain;
      const ast::Expr* base = &e;
      while (const auto* a = base->as<ast::Attribute>()) {
        chain.push_back(a);
        base = a->value;
      }
      live::Expr out = convert(*base, depth + 1);
      const size_t kept = std::min<size_t>(chain.size(), LIVE_EXPR_MAX_DEPTH);
      for (auto it = chain.rbegin(); it != chain.rbegin() + static_cast<std::ptrdiff_t>(kept); ++it) {
        live::Expr link;
        link.kind = K::Attribute;
        link.name = (*it)->attr.id;
        link.start = (*it)->range.start;
        link.end = (*it)->range.end;
        link.operands.push_back(std::move(out));
        out = std::move(link);
      }
      return out;
    }
    case E::Lambda: return leaf(K::Lambda, e);
    case E::JoinedStr: return leaf(K::FString, e);
    case E::StringLit: return leaf(K::Str, e);
    case E::BytesLit: return leaf(K::Bytes, e);
    case E::IntLit:
    case E::FloatLit:
    case E::ComplexLit: return leaf(K::Number, e);
    case E::BoolLit: return leaf(K::Bool, e);
    case E::NoneLit: return leaf(K::None, e);
    case E::EllipsisLit: return leaf(K::Ellipsis, e);
    case E::Tuple: return leaf(K::Tuple, e);
    case E::BoolOp: {
      live::Expr out = leaf(K::BoolOp, e);
      for (const ast::Expr* v : e.as<ast::BoolOp>()->values) out.operands.push_back(convert(*v, depth + 1));
      return out;
    }
    case E::BinOp: {
      const auto* b = e.as<ast::BinOp>();
      return with(K::BinOp, {b->left, b->right});
    }
    case E::UnaryOp: return with(K::UnaryOp, {e.as<ast::UnaryOp>()->operand});
    case E::IfExp: {
      const auto* i = e.as<ast::IfExp>();
      return with(K::IfExp, {i->body, i->test, i->orelse});
    }
    case E::Compare: {
      const auto* c = e.as<ast::Compare>();
      live::Expr out = leaf(K::Compare, e);
      out.operands.push_back(convert(*c->left, depth + 1));
      for (const ast::Expr* v : c->comparators) out.operands.push_back(convert(*v, depth + 1));
      return out;
    }
    default:
      return leaf(K::Other, e);
  }
}

}  // namespace

live::Expr to_live_expr(const ast::Expr& e) { return convert(e, 0); }

}  // namespace quon::py
