// The `match` statement's cases and patterns.
#include <fmt/format.h>

#include "py/ast/parser_impl.hpp"

namespace quon::py::ast::detail {

// Parses the body of a `match` statement once the caller has read its subject, turning each case
// into a pattern, an optional guard and a block. Patterns descend from comma sequences through
// `as` and `|` to closed patterns, which recurse for nested sequences, mappings and class
// arguments. Literals, names and keys are built as expression nodes with the expression parser's
// own helpers. Lists use the same mark, push and take order on the b_ stacks, and most pattern
// nodes are created with an empty range that is filled in once their last token is consumed.
Stmt* Impl::match_body(uint32_t start, Expr* subject) {
  expect(Op::Colon, ":");
  // Both tokens are skipped without a test, so this method relies on the colon being followed by a
  // line end and an indented block.
  advance();  // NEWLINE
  advance();  // INDENT
  const size_t mark = b_.cases.mark();
  while (at(Kw::Case)) {
    const uint32_t cs = tok().start;
    advance();
    MatchCase c{};
    c.pattern = patterns();
    if (accept(Kw::If)) c.guard = named_expression();
    c.body = block("'case' statement", cs);
    c.range = from(cs);
    b_.cases.push(c);
  }
  // Anything other than `case` at this level is refused, including a body without a single case,
  // since the loop then stops at a token that is neither of these.
  if (!at(Tok::Dedent) && !at(Tok::EndMarker)) invalid();
  advance();
  auto* s = mk<Match>(from(start));
  s->subject = subject;
  s->cases = b_.cases.take(arena_, mark);
  return s;
}

Pattern* Impl::patterns() {
  const uint32_t start = tok().start;
  Pattern* first = maybe_star_pattern();
  if (!at(Op::Comma)) {
    // A star pattern needs a sequence around it: `case *a:` is refused, while `case *a,:` makes a
    // sequence of one.
    if (first->kind == PatternKind::MatchStar) invalid();
    return first;
  }
  const size_t mark = b_.patterns.mark();
  b_.patterns.push(first);
  while (accept(Op::Comma)) {
    // A trailing comma may be followed by the colon or by the guard's `if`.
    if (at(Op::Colon) || at(Kw::If)) break;
    b_.patterns.push(maybe_star_pattern());
  }
  auto* s = mk<MatchSequence>(Range{});
  s->range = from(start);
  s->patterns = b_.patterns.take(arena_, mark);
  return s;
}

Pattern* Impl::maybe_star_pattern() {
  if (!at(Op::Star)) return pattern();
  const uint32_t start = tok().start;
  advance();
  auto* s = mk<MatchStar>(Range{});
  // `*_` matches the rest without binding it, which is recorded by leaving the name unset.
  if (at(Kw::Underscore))
    advance();
  else
    s->name = ident();
  s->range = from(start);
  return s;
}

Pattern* Impl::pattern() {
  DepthGuard guard(*this);
  const uint32_t start = tok().start;
  // `as` binds looser than `|`, so `1 | 2 as x` captures whichever alternative matched:
  // MatchAs(MatchOr(1, 2), x).
  Pattern* p = or_pattern();
  if (!at(Kw::As)) return p;
  advance();
  // `_` would pass at_name(), so it needs its own test first.
  if (at(Kw::Underscore)) fail_here("cannot use '_' as a target");
  if (!at_name()) invalid();
  auto* a = mk<MatchAs>(Range{});
  a->pattern = p;
  a->name = ident();
  a->range = from(start);
  return a;
}

Pattern* Impl::or_pattern() {
  const uint32_t start = tok().start;
  Pattern* first = closed_pattern();
  if (!at(Op::VBar)) return first;
  const size_t mark = b_.patterns.mark();
  b_.patterns.push(first);
  while (accept(Op::VBar)) b_.patterns.push(closed_pattern());
  auto* o = mk<MatchOr>(Range{});
  o->patterns = b_.patterns.take(arena_, mark);
  o->range = from(start);
  return o;
}

Expr* Impl::signed_number() {
  const uint32_t start = tok().start;
  // One minus at most is taken, and a leading plus is not. `-3` becomes UnaryOp(USub, 3), the same
  // shape the expression parser gives it.
  const bool neg = accept(Op::Minus);
  if (!at(Tok::Number)) invalid();
  const Token& t = tok();
  advance();
  Expr* e = number(t);
  if (neg) {
    auto* u = mk<UnaryOp>(from(start));
    u->op = UnaryOpKind::USub;
    u->operand = e;
    e = u;
  }
  return e;
}

/// A literal of a value pattern or mapping key: numbers (signed, and
/// `real +/- imag`), strings (no f-strings), None, True and False.
Expr* Impl::literal_expr(bool allow_strings) {
  const uint32_t start = tok().start;
  if (at(Tok::String) || at(Tok::FStringStart)) {
    if (!allow_strings) invalid();
    Expr* s = strings();
    // An f-string is refused only when compiled ("patterns may only match
    // literals and attribute lookups"); the syntax tree holds it.
    return s;
  }
  // The sign belongs to the real part, so `-1 + 2j` becomes BinOp(USub(1), Add, 2j). The imaginary
  // part must be an unsigned number token.
  Expr* real = signed_number();
  if (at(Op::Plus) || at(Op::Minus)) {
    const Operator op = at(Op::Plus) ? Operator::Add : Operator::Sub;
    advance();
    if (!at(Tok::Number)) invalid();
    const Token& t = tok();
    advance();
    Expr* imag = number(t);
    if (imag->kind != ExprKind::ComplexLit) fail(imag->range, "imaginary number required in complex literal");
    if (real->kind == ExprKind::ComplexLit) fail(real->range, "real number required in complex literal");
    auto* b = mk<BinOp>(from(start));
    b->left = real;
    b->op = op;
    b->right = imag;
    return b;
  }
  return real;
}

Expr* Impl::name_or_attr() {
  const uint32_t start = tok().start;
  const Token& t = tok();
  auto* n = mk<Name>(Range{t.start, t.end});
  n->id = ident().id;
  Expr* e = n;
  while (accept(Op::Dot)) {
    Identifier attr = ident();
    auto* a = mk<Attribute>(from(start));
    a->value = e;
    a->attr = attr;
    e = a;
  }
  return e;
}

Pattern* Impl::closed_pattern() {
  const Token& t = tok();
  const uint32_t start = t.start;
  auto value_pattern = [&](Expr* v) -> Pattern* {
    auto* m = mk<MatchValue>(Range{});
    m->value = v;
    m->range = v->range;
    return m;
  };
  if (t.kind == Tok::Number || is(t, Op::Minus) || t.kind == Tok::String || t.kind == Tok::FStringStart) {
    return value_pattern(literal_expr(true));
  }
  if (t.kind == Tok::Name) {
    // These three are hard keywords, so they must be handled before at_name() rejects them.
    switch (t.kw()) {
      case Kw::NoneKw:
      case Kw::True:
      case Kw::False: {
        Expr* v = atom();
        auto* m = mk<MatchSingleton>(Range{});
        m->value = v;
        m->range = v->range;
        return m;
      }
      default: break;
    }
    if (!at_name()) invalid();
    const Token& nx = peek();
    // The token after the name decides: a dot or parenthesis means an existing value or class is
    // looked up, anything else means the name is bound. `Color.RED` is a value pattern, `Point(x)`
    // a class pattern, and `x` a capture.
    if (is(nx, Op::Dot) || is(nx, Op::LPar)) {
      Expr* v = name_or_attr();
      if (at(Op::LPar)) return class_pattern(start, v);
      return value_pattern(v);
    }
    if (t.kw() == Kw::Underscore) {
      advance();
      // The wildcard is a MatchAs with neither name nor pattern; a capture, below, has just the
      // name.
      auto* w = mk<MatchAs>(Range{});
      w->range = from(start);
      return w;
    }
    auto* c = mk<MatchAs>(Range{});
    c->name = ident();
    c->range = from(start);
    return c;
  }
  if (is(t, Op::LPar)) {
    advance();
    if (at(Op::RPar)) {
      advance();
      auto* s = mk<MatchSequence>(Range{});
      s->range = from(start);
      return s;
    }
    Pattern* first = maybe_star_pattern();
    if (at(Op::RPar)) {  // a group; "(*a)" is none, and no sequence without a comma
      if (first->kind == PatternKind::MatchStar) invalid();
      advance();
      // A group leaves no trace: the inner pattern is returned with its own range, without the
      // parentheses.
      return first;
    }
    const size_t mark = b_.patterns.mark();
    b_.patterns.push(first);
    while (accept(Op::Comma)) {
      if (at(Op::RPar)) break;
      b_.patterns.push(maybe_star_pattern());
    }
    expect(Op::RPar, ")");
    auto* s = mk<MatchSequence>(Range{});
    s->patterns = b_.patterns.take(arena_, mark);
    s->range = from(start);
    return s;
  }
  if (is(t, Op::LSqb)) {
    advance();
    const size_t mark = b_.patterns.mark();
    // Brackets make a sequence even without a comma, so `[a]` and `[*a]` are sequences where `(a)`
    // is a mere group.
    while (!at(Op::RSqb)) {
      b_.patterns.push(maybe_star_pattern());
      if (!accept(Op::Comma)) break;
    }
    expect(Op::RSqb, "]");
    auto* s = mk<MatchSequence>(Range{});
    s->patterns = b_.patterns.take(arena_, mark);
    s->range = from(start);
    return s;
  }
  if (is(t, Op::LBrace)) return mapping_pattern();
  invalid();
}

Pattern* Impl::mapping_pattern() {
  const uint32_t start = tok().start;
  advance();  // {
  const size_t km = b_.exprs.mark(), pm = b_.patterns.mark();
  Identifier rest{};
  while (!at(Op::RBrace)) {
    if (at(Op::DoubleStar)) {
      advance();
      if (at_name() && text(tok()) == "_") invalid();  // "**_" captures nothing: refused
      rest = ident();
      // One comma may follow `**rest`, then the closing brace must come, which keeps `**rest` the
      // last entry.
      accept(Op::Comma);
      break;
    }
    Expr* key;
    const Token& t = tok();
    if (t.kind == Tok::Name && (t.kw() == Kw::NoneKw || t.kw() == Kw::True || t.kw() == Kw::False)) {
      key = atom();
    } else if (t.kind == Tok::Name) {
      key = name_or_attr();
      // A bare name would read as a capture, so a key must be dotted: `{m.k: v}` is accepted and
      // `{k: v}` refused.
      if (key->kind != ExprKind::Attribute) invalid();
    } else {
      key = literal_expr(true);
    }
    expect(Op::Colon, ":");
    // Keys and patterns go to separate stacks, one each per entry, so keys[i] belongs to
    // patterns[i]. A mapping nested in the value takes its own keys back before returning.
    b_.exprs.push(key);
    b_.patterns.push(pattern());
    if (!accept(Op::Comma)) break;
  }
  expect(Op::RBrace, "}");
  auto* m = mk<MatchMapping>(Range{});
  m->keys = b_.exprs.take(arena_, km);
  m->patterns = b_.patterns.take(arena_, pm);
  m->rest = rest;
  m->range = from(start);
  return m;
}

Pattern* Impl::class_pattern(uint32_t start, Expr* cls) {
  advance();  // (
  const size_t pm = b_.patterns.mark();
  size_t npos = 0;
  bool keywords = false;
  const size_t im = b_.idents.mark();
  // Keyword patterns wait in a local vector because the positional ones occupy b_.patterns, and a
  // single take would merge the two.
  std::vector<Pattern*> kwd;
  while (!at(Op::RPar)) {
    if (at_name() && is(peek(), Op::Equal)) {
      keywords = true;
      b_.idents.push(ident());
      advance();  // =
      kwd.push_back(pattern());
    } else {
      Pattern* p = pattern();
      // Checked after the pattern is parsed, so the error for `C(x=1, 2)` can cover the whole
      // offending pattern.
      if (keywords) fail(p->range, "positional patterns follow keyword patterns");
      b_.patterns.push(p);
      ++npos;
    }
    if (!accept(Op::Comma)) break;
  }
  expect(Op::RPar, ")");
  auto* c = mk<MatchClass>(Range{});
  c->cls = cls;
  c->patterns = b_.patterns.take(arena_, pm);
  c->kwd_attrs = b_.idents.take(arena_, im);
  if (!kwd.empty()) {
    // The vector ends with this call, so its pointers are copied into the arena. The order matches
    // kwd_attrs: `C(a, x=1)` gives patterns [a], kwd_attrs [x] and kwd_patterns [1].
    std::span<Pattern*> out = arena_.array<Pattern*>(kwd.size());
    std::copy(kwd.begin(), kwd.end(), out.begin());
    c->kwd_patterns = {out.data(), out.size()};
  }
  c->range = from(start);
  (void)npos;
  return c;
}

}  // namespace quon::py::ast::detail
