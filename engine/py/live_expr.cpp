/*
 * Rewrites a syntax tree expression as a live::Expr tree by recursive descent. The walk starts at
 * depth 0 and goes one level deeper for each operand, and nodes keep the source range of the
 * expression they stand for. Kinds whose parts are not needed become nodes without operands.
 */
#include "py/live_expr.hpp"

#include <algorithm>
#include <cstddef>

namespace quon::py {

namespace {

using LK = live::Expr::Kind;
using E = ast::ExprKind;

live::Expr leaf(LK kind, const ast::Expr& e) {
  live::Expr out;
  out.kind = kind;
  out.start = e.range.start;
  out.end = e.range.end;
  return out;
}

live::Expr convert(const ast::Expr& e, uint32_t depth) {
  // Depth 64 is still converted; an operand at depth 65 becomes Other, keeping its range but
  // losing its kind and operands.
  if (depth > LIVE_EXPR_MAX_DEPTH) return leaf(LK::Other, e);
  auto with = [&](LK kind, std::initializer_list<const ast::Expr*> ops) {
    live::Expr out = leaf(kind, e);
    for (const ast::Expr* op : ops) out.operands.push_back(convert(*op, depth + 1));
    return out;
  };
  switch (e.kind) {
    case E::Name: {
      live::Expr out = leaf(LK::Name, e);
      out.name = e.as<ast::Name>()->id;
      return out;
    }
    case E::Attribute: {
      // The chain is walked in a loop; only its base recurses. Of a longer
      // chain the innermost links are kept: what its base leads to.
      std::vector<const ast::Attribute*> chain;
      // For a.b.c this collects c, then b, and leaves `base` at the name a. The base is not an
      // attribute itself, so a chain costs one level of recursion whatever its length.
      const ast::Expr* base = &e;
      while (const auto* a = base->as<ast::Attribute>()) {
        chain.push_back(a);
        base = a->value;
      }
      live::Expr out = convert(*base, depth + 1);
      // Of 70 links the 64 next to the base are kept and the outer six dropped, so the result's
      // range then ends before that of `e`.
      const size_t kept = std::min<size_t>(chain.size(), LIVE_EXPR_MAX_DEPTH);
      // Runs from the innermost link outwards, each link taking the expression built so far as its
      // only operand.
      for (auto it = chain.rbegin(); it != chain.rbegin() + static_cast<std::ptrdiff_t>(kept); ++it) {
        live::Expr link;
        link.kind = LK::Attribute;
        link.name = (*it)->attr.id;
        link.start = (*it)->range.start;
        link.end = (*it)->range.end;
        link.operands.push_back(std::move(out));
        out = std::move(link);
      }
      return out;
    }
    case E::Lambda: return leaf(LK::Lambda, e);
    case E::JoinedStr: return leaf(LK::FString, e);
    case E::StringLit: return leaf(LK::Str, e);
    case E::BytesLit: return leaf(LK::Bytes, e);
    case E::IntLit:
    case E::FloatLit:
    case E::ComplexLit: return leaf(LK::Number, e);
    case E::BoolLit: return leaf(LK::Bool, e);
    case E::NoneLit: return leaf(LK::None, e);
    case E::EllipsisLit: return leaf(LK::Ellipsis, e);
    // The elements are not copied: the node says only that a tuple stands here.
    case E::Tuple: return leaf(LK::Tuple, e);
    case E::BoolOp: {
      live::Expr out = leaf(LK::BoolOp, e);
      for (const ast::Expr* v : e.as<ast::BoolOp>()->values) out.operands.push_back(convert(*v, depth + 1));
      return out;
    }
    case E::BinOp: {
      const auto* b = e.as<ast::BinOp>();
      return with(LK::BinOp, {b->left, b->right});
    }
    case E::UnaryOp: return with(LK::UnaryOp, {e.as<ast::UnaryOp>()->operand});
    case E::IfExp: {
      const auto* i = e.as<ast::IfExp>();
      return with(LK::IfExp, {i->body, i->test, i->orelse});
    }
    case E::Compare: {
      const auto* c = e.as<ast::Compare>();
      // A chained a < b < c becomes one node with three operands, left first; the operators
      // themselves are not recorded.
      live::Expr out = leaf(LK::Compare, e);
      out.operands.push_back(convert(*c->left, depth + 1));
      for (const ast::Expr* v : c->comparators) out.operands.push_back(convert(*v, depth + 1));
      return out;
    }
    default: return leaf(LK::Other, e);
  }
}

}  // namespace

live::Expr to_live_expr(const ast::Expr& e) { return convert(e, 0); }

}  // namespace quon::py
