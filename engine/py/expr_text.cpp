// The canonical text of expressions: a plain rendering with a fixed
// parenthesisation (every compound expression in parentheses, names,
// literals and displays bare), decoded string values, decimal numbers, and
// the uses of names and attribute chains reported through the hooks.
//
// This visitor covers every expression kind so that any module analyses, but
// keeps comprehensions and lambdas in source order and opens no scope for
// them: nothing inside them is bound or recorded. The scoped comprehension
// text, registries of dict displays and the positional float format replace
// it as one piece.
#include <cmath>

#include <fmt/format.h>

#include "py/ast_analyzer.hpp"

namespace quon::py {

std::string_view operator_text(ast::Operator op) {
  static constexpr std::string_view texts[] = {"+", "-", "*", "@", "/", "%", "**", "<<", ">>", "|", "^", "&", "//"};
  return texts[static_cast<size_t>(op)];
}

namespace {

using K = UseContext::Kind;

std::string_view unary_op_text(ast::UnaryOpKind op) {
  static constexpr std::string_view texts[] = {"~", "not ", "+", "-"};
  return texts[static_cast<size_t>(op)];
}

std::string_view cmp_op_text(ast::CmpOp op) {
  static constexpr std::string_view texts[] = {" == ", " != ", " < ",    " <= ",     " > ",
                                               " >= ", " is ", " is not ", " in ", " not in "};
  return texts[static_cast<size_t>(op)];
}

bool written_bare(ast::ExprKind k) {
  using E = ast::ExprKind;
  switch (k) {
    case E::Dict: case E::Set: case E::ListComp: case E::SetComp: case E::DictComp: case E::JoinedStr:
    case E::StringLit: case E::BytesLit: case E::IntLit: case E::FloatLit: case E::ComplexLit: case E::BoolLit:
    case E::NoneLit: case E::EllipsisLit: case E::Starred: case E::Name: case E::List: case E::Slice:
      return true;
    default:
      return false;
  }
}

// The shortest text that reads back as the same double.
std::string float_text(double v) {
  if (std::isinf(v)) return "inf";
  std::string s = fmt::format("{}", v);
  if (std::isfinite(v) && v == std::trunc(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

void AstAnalyzer::record_use(const ast::Expr& e, UseContext use) {
  if (use.is(K::Target) && e.kind == ast::ExprKind::Name) return;
  if (binds()) hooks_.record_use(e, use, ctx());
}

void AstAnalyzer::bind_expr(const ast::Expr& target, bool definition, bool named_expr, const ast::Expr* value) {
  if (binds()) hooks_.bind_target(target, value, definition, named_expr, ctx());
}

void AstAnalyzer::visit_expr(const ast::Expr& e, UseContext ctx) {
  if (written_bare(e.kind)) return visit_expr_no_parens(e, ctx);
  w().write("(");
  visit_expr_no_parens(e, ctx);
  w().write(")");
}

bool AstAnalyzer::visit_attr(const ast::Attribute& a, UseContext ctx) {
  bool plain = false;
  if (const auto* n = a.value->as<ast::Name>()) {
    w().write(n->id);
    plain = true;
  } else if (const auto* inner = a.value->as<ast::Attribute>()) {
    plain = visit_attr(*inner, ctx);
  } else {
    visit_expr(*a.value, ctx);
  }
  w().write(".");
  w().write(a.attr.id);
  return plain;
}

void AstAnalyzer::visit_arguments(ast::List<ast::Expr*> args, ast::List<ast::Keyword> keywords) {
  bool first = true;
  for (const ast::Expr* a : args) {
    if (!first) w().write(", ");
    first = false;
    visit_expr(*a, UseContext::of(K::Value));
  }
  for (const ast::Keyword& k : keywords) {
    if (!first) w().write(", ");
    first = false;
    if (k.has_name()) {
      w().write(k.arg.id);
      w().write("=");
    } else {
      w().write("**");
    }
    visit_expr(*k.value, UseContext::of(K::Value));
  }
}

void AstAnalyzer::write_bytes_value(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      out += {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
    }
  }
  w().write(out);
}

void AstAnalyzer::visit_fstring_element(const ast::FStringElement& el) {
  if (el.kind == ast::FStringElement::Kind::Literal) {
    std::string doubled;
    for (char c : el.text) {
      doubled += c;
      if (c == '{' || c == '}') doubled += c;
    }
    w().write_escaped(doubled);
    return;
  }
  w().write("{ ");
  visit_expr(*el.value, UseContext::proto("str"));
  // The self-documenting text and the conversion change the formatted
  // result: `{x=}` prints "x=" and the repr, `{x!s}` the str.
  if (!el.debug_text.empty()) {
    w().write(" =\"");
    w().write_escaped(el.debug_text);
    w().write("\"");
  }
  if (el.conversion != 0) {
    const char conv[3] = {'!', el.conversion, 0};
    w().write(conv);
  }
  if (el.has_format_spec) {
    w().write(":");
    for (const ast::FStringElement& s : el.format_spec) visit_fstring_element(s);
  }
  w().write("}");
}

void AstAnalyzer::visit_fstring_part(const ast::StrPart& part) {
  w().write("f\"");
  for (const ast::FStringElement& el : part.elements) visit_fstring_element(el);
  w().write("\"");
}

void AstAnalyzer::visit_comprehension(std::string_view open, const ast::Expr* key, const ast::Expr& elt,
                                      ast::List<ast::Comprehension> generators, std::string_view close) {
  ++opaque_depth_;
  w().write(open);
  if (key != nullptr) {
    visit_expr(*key, UseContext::of(K::Value));
    w().write(": ");
  }
  visit_expr(elt, UseContext::of(K::Value));
  for (const ast::Comprehension& g : generators) {
    w().write(g.is_async ? " async for " : " for ");
    visit_expr(*g.target, UseContext::of(K::Target));
    w().write(" in ");
    visit_expr(*g.iter, UseContext::of(K::Value));
    for (const ast::Expr* cond : g.ifs) {
      w().write(" if ");
      visit_expr(*cond, UseContext::proto("bool"));
    }
  }
  w().write(close);
  --opaque_depth_;
}

void AstAnalyzer::visit_lambda(const ast::Lambda& l) {
  ++opaque_depth_;
  w().write("lambda ");
  visit_parameters(*l.args);
  w().write(":");
  visit_expr(*l.body, UseContext::of(K::Value));
  --opaque_depth_;
}

void AstAnalyzer::visit_expr_no_parens(const ast::Expr& e, UseContext ctx) {
  using E = ast::ExprKind;
  switch (e.kind) {
    case E::BoolOp: {
      const auto* b = e.as<ast::BoolOp>();
      bool first = true;
      for (const ast::Expr* v : b->values) {
        if (!first) w().write(b->op == ast::BoolOpKind::And ? " and " : " or ");
        first = false;
        visit_expr(*v, UseContext::proto("bool"));
      }
      return;
    }
    case E::NamedExpr: {
      const auto* n = e.as<ast::NamedExpr>();
      bind_expr(*n->target, false, true, n->value);
      visit_expr(*n->target, UseContext::of(K::Target));
      w().write(" := ");
      visit_expr(*n->value, UseContext::of(K::Value));
      return;
    }
    case E::BinOp: {
      const auto* b = e.as<ast::BinOp>();
      visit_expr(*b->left, UseContext::proto("mathop"));
      w().write(operator_text(b->op));
      visit_expr(*b->right, UseContext::proto("mathop"));
      return;
    }
    case E::UnaryOp: {
      const auto* u = e.as<ast::UnaryOp>();
      w().write(unary_op_text(u->op));
      visit_expr(*u->operand, UseContext::proto("unary"));
      return;
    }
    case E::Lambda:
      return visit_lambda(*e.as<ast::Lambda>());
    case E::IfExp: {
      const auto* i = e.as<ast::IfExp>();
      visit_expr(*i->body, ctx);
      w().write(" if ");
      visit_expr(*i->test, UseContext::proto("bool"));
      w().write(" else ");
      visit_expr(*i->orelse, ctx);
      return;
    }
    case E::Dict: {
      unit_->flags |= core::CodeUnit::DICT_DISPLAY;
      w().write("{");
      bool first = true;
      for (const ast::DictItem& item : e.as<ast::Dict>()->items) {
        if (!first) w().write(", ");
        first = false;
        if (item.key != nullptr) {
          visit_expr(*item.key, UseContext::of(K::Value));
          w().write(": ");
        } else {
          w().write("**");
        }
        visit_expr(*item.value, UseContext::of(K::Value));
      }
      w().write("}");
      return;
    }
    case E::Set: {
      w().write("{");
      bool first = true;
      for (const ast::Expr* v : e.as<ast::Set>()->elts) {
        if (!first) w().write(", ");
        first = false;
        visit_expr(*v, UseContext::of(K::Value));
      }
      w().write("}");
      return;
    }
    case E::ListComp: {
      const auto* c = e.as<ast::ListComp>();
      return visit_comprehension("[", nullptr, *c->elt, c->generators, "]");
    }
    case E::SetComp: {
      const auto* c = e.as<ast::SetComp>();
      return visit_comprehension("{", nullptr, *c->elt, c->generators, "}");
    }
    case E::DictComp: {
      const auto* c = e.as<ast::DictComp>();
      return visit_comprehension("{", c->key, *c->value, c->generators, "}");
    }
    case E::GeneratorExp: {
      const auto* c = e.as<ast::GeneratorExp>();
      return visit_comprehension("(", nullptr, *c->elt, c->generators, ")");
    }
    case E::Await:
      w().write("await ");
      return visit_expr(*e.as<ast::Await>()->value, UseContext::proto("await"));
    case E::Yield: {
      w().write("yield ");
      if (const ast::Expr* v = e.as<ast::Yield>()->value) visit_expr(*v, UseContext::of(K::Value));
      return;
    }
    case E::YieldFrom:
      w().write("yield from ");
      return visit_expr(*e.as<ast::YieldFrom>()->value, UseContext::proto("yield"));
    case E::Compare: {
      const auto* c = e.as<ast::Compare>();
      visit_expr(*c->left, UseContext::proto("cmp"));
      const size_t n = std::min(c->ops.size(), c->comparators.size());
      for (size_t i = 0; i < n; ++i) {
        w().write(cmp_op_text(c->ops[i]));
        visit_expr(*c->comparators[i], UseContext::proto("cmp"));
      }
      return;
    }
    case E::Call: {
      const auto* c = e.as<ast::Call>();
      visit_expr(*c->func, UseContext::of(ctx.is(K::Statement) ? K::StatementCall : K::Call));
      w().write("(");
      visit_arguments(c->args, c->keywords);
      w().write(")");
      return;
    }
    case E::JoinedStr: {
      bool first = true;
      for (const ast::StrPart& p : e.as<ast::JoinedStr>()->parts) {
        if (!first) w().write(" ");
        first = false;
        if (p.is_fstring) {
          visit_fstring_part(p);
        } else {
          w().write("\"");
          w().write_escaped(p.value);
          w().write("\"");
        }
      }
      return;
    }
    case E::StringLit: {
      for (const ast::StrPart& p : e.as<ast::StringLit>()->parts) {
        w().write("\"");
        w().write_escaped(p.value);
        w().write("\" ");
      }
      return;
    }
    case E::BytesLit:
      w().write("b\"");
      for (const ast::StrPart& p : e.as<ast::BytesLit>()->parts) write_bytes_value(p.value);
      w().write("\"");
      return;
    case E::IntLit:
      return w().write(e.as<ast::IntLit>()->value.to_string());
    case E::FloatLit:
      return w().write(float_text(e.as<ast::FloatLit>()->value));
    case E::ComplexLit: {
      const double im = e.as<ast::ComplexLit>()->imag;
      std::string t = fmt::format("{}", im);
      if (std::isinf(im)) t = "inf";
      return w().write(fmt::format("0{}{}j", std::signbit(im) ? "" : "+", t));
    }
    case E::BoolLit:
      return w().write(e.as<ast::BoolLit>()->value ? "True" : "False");
    case E::NoneLit:
      return w().write("None");
    case E::EllipsisLit:
      return w().write("...");
    case E::Attribute:
      if (visit_attr(*e.as<ast::Attribute>(), ctx)) record_use(e, ctx);
      return;
    case E::Subscript: {
      const auto* s = e.as<ast::Subscript>();
      visit_expr(*s->value, ctx);
      w().write("[");
      if (mode_ == BodyMode::Annotation) {
        visit_expr(*s->slice, UseContext::proto("typeParam"));
      } else {
        visit_expr_no_parens(*s->slice, UseContext::proto("index"));
      }
      w().write("]");
      return;
    }
    case E::Starred:
      w().write("*");
      return visit_expr(*e.as<ast::Starred>()->value, ctx);
    case E::Name:
      w().write(e.as<ast::Name>()->id);
      return record_use(e, ctx);
    case E::List: {
      w().write("[");
      bool first = true;
      for (const ast::Expr* v : e.as<ast::ListExpr>()->elts) {
        if (!first) w().write(", ");
        first = false;
        visit_expr(*v, ctx);
      }
      w().write("]");
      return;
    }
    case E::Tuple:
      for (const ast::Expr* v : e.as<ast::Tuple>()->elts) {
        visit_expr(*v, ctx);
        w().write(", ");
      }
      return;
    case E::Slice: {
      const auto* s = e.as<ast::Slice>();
      if (s->lower != nullptr) visit_expr(*s->lower, UseContext::proto("int"));
      w().write(":");
      if (s->upper != nullptr) visit_expr(*s->upper, UseContext::proto("int"));
      w().write(":");
      if (s->step != nullptr) visit_expr(*s->step, UseContext::proto("int"));
      return;
    }
  }
}

}  // namespace quon::py
