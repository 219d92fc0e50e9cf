// Expressions: the precedence levels from `lambda` down to atoms, displays
// and comprehensions, calls, subscripts and slices, targets.
#include <fmt/format.h>

#include "py/ast/literals.hpp"
#include "py/ast/parser_impl.hpp"

namespace quon::py::ast::detail {

// Recursive descent over the token stream: each precedence level parses its operands through the
// next tighter one, down to atom(), and leaves the first token it cannot use for its caller. Nodes
// are allocated in the arena, with a range that begins at a `start` saved before the first token
// is consumed. Lists of unknown length collect on the shared stacks in b_: a method records a
// mark, pushes, then takes everything above the mark. Nested parses must take back what they
// pushed before returning, or the outer list would absorb their items. fail() and invalid() end
// the parse instead of returning.
bool Impl::starts_expression(const Token& t) const {
  switch (t.kind) {
    case Tok::Name: {
      const Kw k = t.kw();
      // Soft keywords count as plain names here, so a variable called `match` can begin an
      // expression.
      if (!is_hard_keyword(k)) return true;
      // `yield` is accepted here although it cannot be a tuple element, so star_expressions() and
      // yield_expr() rule it out with a test of their own.
      return k == Kw::NoneKw || k == Kw::True || k == Kw::False || k == Kw::Not || k == Kw::Lambda || k == Kw::Await ||
             k == Kw::Yield;
    }
    case Tok::Number:
    case Tok::String:
    case Tok::FStringStart: return true;
    case Tok::Op:
      switch (t.op()) {
        case Op::LPar:
        case Op::LSqb:
        case Op::LBrace:
        case Op::Minus:
        case Op::Plus:
        case Op::Tilde:
        case Op::Star:
        case Op::Ellipsis: return true;
        default: return false;
      }
    default: return false;
  }
}

// ------------------------------------------------------------------ top levels

Expr* Impl::star_expressions() {
  const uint32_t start = tok().start;
  Expr* first = star_expression();
  if (!at(Op::Comma)) return first;
  const size_t mark = b_.exprs.mark();
  b_.exprs.push(first);
  while (accept(Op::Comma)) {
    // The comma is already consumed, so stopping here accepts a trailing one: `a,` becomes a
    // one-element tuple, while `a` alone was returned above without a wrapper.
    if (!starts_expression(tok()) || at(Kw::Yield)) break;
    b_.exprs.push(star_expression());
  }
  auto* t = mk<Tuple>(from(start));
  t->elts = b_.exprs.take(arena_, mark);
  return t;
}

Expr* Impl::star_expression() { return at(Op::Star) ? starred_operand() : expression(); }
Expr* Impl::star_named_expression() { return at(Op::Star) ? starred_operand() : named_expression(); }

/// `*` and a bitwise-or operand, as in displays and assignments.
Expr* Impl::starred_operand() {
  const uint32_t start = tok().start;
  advance();
  // The operand stops at bitwise-or level: in `*a or b` the star covers `a`, and `or` is left for
  // the caller to reject. Subscripts and call arguments parse their starred values separately
  // because they take a full expression.
  Expr* v = binary(0);
  auto* s = mk<Starred>(from(start));
  s->value = v;
  return s;
}

Expr* Impl::named_expression() {
  // One token of lookahead separates `x := 1` from an ordinary expression beginning with a name.
  // Keywords have the Name kind too, so `None := 1` also enters this branch and is refused by
  // at_name().
  if (tok().kind == Tok::Name && is(peek(), Op::ColonEqual)) {
    const uint32_t start = tok().start;
    if (!at_name()) fail_here(fmt::format("cannot use assignment expressions with {}", text(tok())));
    const Token& nt = tok();
    auto* target = mk<Name>(Range{nt.start, nt.end});
    target->id = ident().id;
    advance();  // :=
    // The value is a plain expression, so a second `:=` in `a := b := c` is not consumed here;
    // nesting needs parentheses.
    Expr* value = expression();
    auto* n = mk<NamedExpr>(from(start));
    n->target = target;
    n->value = value;
    return n;
  }
  Expr* e = expression();
  // Reached when the left side is more than a bare name, as in `a.b := 1`. The expression is
  // parsed first so that the error can cover and describe all of it.
  if (at(Op::ColonEqual)) fail(e->range, fmt::format("cannot use assignment expressions with {}", describe(e)));
  return e;
}

Expr* Impl::expression() {
  // Lambda bodies, `else` branches, subscripts and call arguments all re-enter through this
  // method, so the guard held during the body covers their nesting.
  DepthGuard guard(*this);
  return expression_body();
}

Expr* Impl::expression_body() {
  if (at(Kw::Lambda)) return lambda();
  const uint32_t start = tok().start;
  Expr* body = disjunction();
  if (!at(Kw::If)) return body;
  advance();
  // The condition is a disjunction, so a conditional inside it needs parentheses. The `else`
  // branch below is a full expression, which makes chains nest to the right: `a if b else c if d
  // else e` is `a if b else (c if d else e)`.
  Expr* test = disjunction();
  if (!at(Kw::Else)) fail_here("expected 'else' after 'if' expression");
  advance();
  Expr* orelse = expression();
  auto* e = mk<IfExp>(from(start));
  e->test = test;
  e->body = body;
  e->orelse = orelse;
  return e;
}

Expr* Impl::lambda() {
  const uint32_t start = tok().start;
  advance();
  const Arguments* args = parameters(true);
  expect(Op::Colon, ":");
  // The body extends as far as one expression goes, so in `lambda: a, b` the comma ends the lambda
  // and the caller builds a tuple from it and `b`.
  Expr* body = expression();
  auto* l = mk<Lambda>(from(start));
  l->args = args;
  l->body = body;
  return l;
}

Expr* Impl::yield_expr() {
  const uint32_t start = tok().start;
  advance();
  if (accept(Kw::From)) {
    Expr* v = expression();
    auto* y = mk<YieldFrom>(from(start));
    y->value = v;
    return y;
  }
  // A bare `yield`, as in `(yield)`, keeps a null value. Otherwise the operand may be an
  // unparenthesized tuple: `yield a, b` yields one Tuple node.
  Expr* v = starts_expression(tok()) && !at(Kw::Yield) ? star_expressions() : nullptr;
  auto* y = mk<Yield>(from(start));
  y->value = v;
  return y;
}

Expr* Impl::disjunction() { return bool_chain(Kw::Or); }
Expr* Impl::conjunction() { return bool_chain(Kw::And); }

/// `a or b or c` (operands: `and` chains), `a and b and c` (operands:
/// inversions): one flat BoolOp, as the interpreter builds it.
Expr* Impl::bool_chain(Kw kw) {
  const uint32_t start = tok().start;
  // An `or` chain takes whole `and` chains as operands, and those take inversions, so this
  // recursion is two levels deep at most. `a or b and c or d` gives Or[a, And[b, c], d].
  auto operand = [&] { return kw == Kw::Or ? bool_chain(Kw::And) : inversion(); };
  Expr* first = operand();
  if (!at(kw)) return first;
  const size_t mark = b_.exprs.mark();
  b_.exprs.push(first);
  while (accept(kw)) b_.exprs.push(operand());
  auto* b = mk<BoolOp>(from(start));
  b->op = kw == Kw::Or ? BoolOpKind::Or : BoolOpKind::And;
  b->values = b_.exprs.take(arena_, mark);
  return b;
}

Expr* Impl::inversion() {
  if (!at(Kw::Not)) return comparison();
  // The prefixes are gathered in a loop so that a long run of `not` does not deepen the call
  // stack. The nodes are then built from the innermost outwards, each starting at its own `not`.
  std::vector<uint32_t> starts;
  while (at(Kw::Not)) {
    starts.push_back(tok().start);
    advance();
  }
  // The operand is a whole comparison, so `not a == b` negates the result of `a == b`.
  Expr* e = comparison();
  for (size_t k = starts.size(); k-- > 0;) {
    auto* u = mk<UnaryOp>(from(starts[k]));
    u->op = UnaryOpKind::Not;
    u->operand = e;
    e = u;
  }
  return e;
}

Expr* Impl::comparison() {
  const uint32_t start = tok().start;
  Expr* left = binary(0);
  // Looks at the operator without consuming it; the caller advances by the returned count. `op` is
  // left untouched when the result is 0.
  auto cmp_at = [&](CmpOp& op) -> int {  // number of tokens of the operator, 0 when none
    const Token& t = tok();
    if (t.kind == Tok::Op) {
      switch (t.op()) {
        case Op::EqEqual: op = CmpOp::Eq; return 1;
        case Op::NotEqual: op = CmpOp::NotEq; return 1;
        case Op::Less: op = CmpOp::Lt; return 1;
        case Op::LessEqual: op = CmpOp::LtE; return 1;
        case Op::Greater: op = CmpOp::Gt; return 1;
        case Op::GreaterEqual: op = CmpOp::GtE; return 1;
        default: return 0;
      }
    }
    if (t.kind != Tok::Name) return 0;
    if (t.kw() == Kw::In) {
      op = CmpOp::In;
      return 1;
    }
    if (t.kw() == Kw::Is) {
      // `is not` is checked before plain `is`, otherwise the `not` would be left where a
      // bitwise-or operand is required and the parse would fail.
      if (is(peek(), Kw::Not)) {
        op = CmpOp::IsNot;
        return 2;
      }
      op = CmpOp::Is;
      return 1;
    }
    // `not` belongs to a comparison only when `in` follows; in `a not b` the comparison ends after
    // `a`.
    if (t.kw() == Kw::Not && is(peek(), Kw::In)) {
      op = CmpOp::NotIn;
      return 2;
    }
    return 0;
  };
  CmpOp op;
  int n = cmp_at(op);
  if (!n) return left;
  // A chain stays flat, with ops[i] standing before comparators[i]: `a < b not in c` has left `a`,
  // ops [Lt, NotIn] and comparators [b, c]. A comparison nested in an operand's parentheses takes
  // its entries off both stacks before returning, so the pairs stay aligned.
  const size_t om = b_.cmpops.mark(), em = b_.exprs.mark();
  while (n) {
    for (int k = 0; k < n; ++k) advance();
    b_.cmpops.push(op);
    b_.exprs.push(binary(0));
    n = cmp_at(op);
  }
  auto* c = mk<Compare>(from(start));
  c->left = left;
  c->ops = b_.cmpops.take(arena_, om);
  c->comparators = b_.exprs.take(arena_, em);
  return c;
}

namespace {

/// The binary operator at a token and its precedence (1 = `|` ... 6 = `*`), 0 if none.
int binop(const Token& t, Operator& op) {
  if (t.kind != Tok::Op) return 0;
  switch (t.op()) {
    case Op::VBar: op = Operator::BitOr; return 1;
    case Op::Circumflex: op = Operator::BitXor; return 2;
    case Op::Amper: op = Operator::BitAnd; return 3;
    case Op::LeftShift: op = Operator::LShift; return 4;
    case Op::RightShift: op = Operator::RShift; return 4;
    case Op::Plus: op = Operator::Add; return 5;
    case Op::Minus: op = Operator::Sub; return 5;
    case Op::Star: op = Operator::Mult; return 6;
    case Op::Slash: op = Operator::Div; return 6;
    case Op::DoubleSlash: op = Operator::FloorDiv; return 6;
    case Op::Percent: op = Operator::Mod; return 6;
    case Op::At: op = Operator::MatMult; return 6;
    default: return 0;
  }
}

}  // namespace

/// Precedence climbing over the left-associative binary operators: a chain
/// of one level is built in the loop; recursion only goes up a level.
Expr* Impl::binary(int min_prec) {
  const uint32_t start = tok().start;
  Expr* left = factor();
  Operator op;
  int prec;
  // The strict `>` gives left associativity. In `a - b - c * d`, the first `-` (5) calls
  // binary(5), which returns `b` at the second `-` because 5 is not above 5. The loop then builds
  // `a - b`, and the next binary(5) takes `c * d` because 6 is above 5, giving `(a - b) - (c *
  // d)`.
  while ((prec = binop(tok(), op)) > min_prec) {
    advance();
    // No operator in the table binds tighter than level 6, so binary(6) would parse one factor and
    // return; calling factor() directly gives the same operand.
    Expr* right = prec == 6 ? factor() : binary(prec);
    auto* b = mk<BinOp>(from(start));
    b->left = left;
    b->op = op;
    b->right = right;
    left = b;
  }
  return left;
}

/// Unary prefixes, then a power: `-a ** -b` is `-(a ** (-b))`. Both the
/// prefixes and the right-associative `**` chain are built in loops.
Expr* Impl::factor() {
  struct Seg {
    uint32_t operand_start;  // where the operand (with its parentheses) starts
    size_t prefixes;         // index into `pre`
    size_t nprefixes;
    Expr* operand;
  };
  // These scratch vectors are shared by nested factor() calls on the thread, for instance through
  // parentheses. Each call works above the sizes it found on entry and shrinks back to them at the
  // end, leaving the outer call's entries intact.
  thread_local std::vector<std::pair<uint32_t, UnaryOpKind>> pre;
  thread_local std::vector<Seg> segs;
  const size_t pre_base = pre.size(), seg_base = segs.size();
  while (true) {
    // The segment refers to its prefixes by index because a nested call may grow `pre` and move
    // its storage.
    Seg s{0, pre.size(), 0, nullptr};
    while (true) {
      const Token& t = tok();
      UnaryOpKind k;
      if (is(t, Op::Minus))
        k = UnaryOpKind::USub;
      else if (is(t, Op::Plus))
        k = UnaryOpKind::UAdd;
      else if (is(t, Op::Tilde))
        k = UnaryOpKind::Invert;
      else
        break;
      pre.push_back({t.start, k});
      advance();
    }
    s.nprefixes = pre.size() - s.prefixes;
    // Recorded apart from the operand's own range, which leaves out grouping parentheses: in `(a)
    // ** b` the power must start at the `(`.
    s.operand_start = tok().start;
    s.operand = power_operand();
    // Pushed after the operand is parsed, when nested calls have removed their own segments, so
    // this call's segments are contiguous from seg_base.
    segs.push_back(s);
    if (!at(Op::DoubleStar)) break;
    advance();
  }
  // Fold from the right: operand_n with its prefixes, then
  // prefixes_i(operand_i ** value) for i = n-1 .. 0.
  Expr* value = nullptr;
  // For `2 ** -x ** 3` the segments are `2`, `-x` and `3`. The fold starts with 3, makes `x ** 3`,
  // applies the minus, then makes `2 ** (-(x ** 3))`.
  for (size_t k = segs.size(); k-- > seg_base;) {
    const Seg& s = segs[k];
    if (!value) {
      value = s.operand;
    } else {
      auto* b = mk<BinOp>(from(s.operand_start));
      b->left = s.operand;
      b->op = Operator::Pow;
      b->right = value;
      value = b;
    }
    // Prefixes are applied from last to first because the one nearest the operand binds first:
    // `-~a` becomes USub(Invert(a)).
    for (size_t p = s.prefixes + s.nprefixes; p-- > s.prefixes;) {
      auto* u = mk<UnaryOp>(from(pre[p].first));
      u->op = pre[p].second;
      u->operand = value;
      value = u;
    }
  }
  pre.resize(pre_base);
  segs.resize(seg_base);
  return value;
}

/// `await` primary, or a primary.
Expr* Impl::power_operand() {
  if (at(Kw::Await)) {
    const uint32_t start = tok().start;
    advance();
    // `await` covers the whole chain of attributes, calls and subscripts but not a power: `await
    // a.b() ** 2` is `(await a.b()) ** 2`.
    Expr* v = primary();
    auto* a = mk<Await>(from(start));
    a->value = v;
    return a;
  }
  return primary();
}

Expr* Impl::primary() {
  const uint32_t start = tok().start;
  Expr* e = atom();
  // Each trailer wraps what has been built so far and keeps the same start, so `a.b(c)[d]` becomes
  // Subscript(Call(Attribute(a, b), c), d) without recursion over the trailers.
  while (true) {
    const Token& t = tok();
    if (t.kind != Tok::Op) return e;
    switch (t.op()) {
      case Op::Dot: {
        advance();
        Identifier attr = ident();
        auto* a = mk<Attribute>(from(start));
        a->value = e;
        a->attr = attr;
        e = a;
        break;
      }
      case Op::LPar: {
        const uint32_t lpar = t.start;
        advance();
        // call_args() returns nothing: it leaves its results on these two stacks, so the marks
        // must be taken before the call and the lists taken after it.
        const size_t am = b_.exprs.mark(), km = b_.keywords.mark();
        call_args(am, km, lpar, true);
        expect(Op::RPar, ")");
        auto* c = mk<Call>(from(start));
        c->func = e;
        c->args = b_.exprs.take(arena_, am);
        c->keywords = b_.keywords.take(arena_, km);
        e = c;
        break;
      }
      case Op::LSqb: {
        advance();
        Expr* index = slices();
        expect(Op::RSqb, "]");
        auto* s = mk<Subscript>(from(start));
        s->value = e;
        s->slice = index;
        e = s;
        break;
      }
      default: return e;
    }
  }
}

Expr* Impl::slices() {
  const uint32_t start = tok().start;
  Expr* first = slice();
  const size_t mark = b_.exprs.mark();
  if (!at(Op::Comma)) {
    // A single index is returned as it is, so `a[b]` has no tuple, while `a[b,]` gets one with a
    // single element from the loop below.
    if (first->kind != ExprKind::Starred) return first;
    b_.exprs.push(first);  // `a[*b]` indexes with a tuple
    auto* t = mk<Tuple>(from(start));
    t->elts = b_.exprs.take(arena_, mark);
    return t;
  }
  b_.exprs.push(first);
  while (accept(Op::Comma)) {
    if (at(Op::RSqb)) break;
    b_.exprs.push(slice());
  }
  auto* t = mk<Tuple>(from(start));
  t->elts = b_.exprs.take(arena_, mark);
  return t;
}

Expr* Impl::slice() {
  const uint32_t start = tok().start;
  if (at(Op::Star)) {  // `a[*b or c]`: a starred expression, not just an operand
    // Starred subscripts are accepted from minor version 11 on.
    if (v_.minor < 11) invalid();
    advance();
    Expr* v = expression();
    auto* s = mk<Starred>(from(start));
    s->value = v;
    return s;
  }
  Expr* lower = nullptr;
  if (!at(Op::Colon)) {
    lower = named_expression();
    if (!at(Op::Colon)) return lower;
    // `a[x := 1]` is a valid index, but as a lower bound the assignment must be parenthesized:
    // `a[(x := 1):2]` passes because its `parens` count is not zero.
    if (lower->kind == ExprKind::NamedExpr && lower->parens == 0) invalid();
  }
  advance();  // :
  Expr *upper = nullptr, *step = nullptr;
  // An omitted bound stays null: `a[::2]` has a null lower and upper and a step of 2. `a[1:2:]`
  // also has a null step, and differs from `a[1:2]` just in its range.
  if (!at(Op::Colon) && !at(Op::Comma) && !at(Op::RSqb)) upper = expression();
  if (accept(Op::Colon)) {
    if (!at(Op::Comma) && !at(Op::RSqb)) step = expression();
  }
  auto* s = mk<Slice>(from(start));
  s->lower = lower;
  s->upper = upper;
  s->step = step;
  return s;
}

void Impl::call_args(size_t args_mark, size_t kw_mark, uint32_t lpar_start, bool allow_genexp) {
  // These flags enforce argument order. After `k=v`, a plain positional is refused but `*x` is
  // allowed; after `**x`, both are refused, while further keywords and `**` remain allowed.
  bool seen_kw = false, seen_kwunpack = false;
  while (!at(Op::RPar)) {
    const uint32_t start = tok().start;
    if (at(Op::DoubleStar)) {
      advance();
      Expr* v = expression();
      // An unpacked mapping shares the keyword list and is recognized by its empty name.
      b_.keywords.push(Keyword{Identifier{}, v, from(start)});
      seen_kwunpack = true;
    } else if (at(Op::Star)) {
      advance();
      Expr* v = expression();
      if (seen_kwunpack) fail(from(start), "iterable argument unpacking follows keyword argument unpacking");
      auto* s = mk<Starred>(from(start));
      s->value = v;
      b_.exprs.push(s);
    } else if (tok().kind == Tok::Name && is(peek(), Op::Equal)) {
      // Keywords reach this branch as well, so `f(None=1)` is refused here. Targets longer than
      // one token, such as `f(a.b=1)`, get past the lookahead and are caught at the `=` check
      // further down.
      if (!at_name()) fail_here(fmt::format("cannot assign to {}", text(tok())));
      Identifier name = ident();
      advance();  // =
      Expr* v = expression();
      b_.keywords.push(Keyword{name, v, from(start)});
      seen_kw = true;
    } else {
      Expr* v = named_expression();
      if (at(Kw::For) || at(Kw::Async)) {
        // a generator expression as the sole argument: its range is the call's parentheses
        if (!allow_genexp) invalid();
        List<Comprehension> gens = generators();
        // The argument is the sole one when nothing lies above either mark and `)` comes next.
        // `f(1, x for x in y)` fails on the first test, and `f(x for x in y, 1)` on the last, as
        // does even a trailing comma.
        if (b_.exprs.size_from(args_mark) != 0 || b_.keywords.size_from(kw_mark) != 0 || !at(Op::RPar)) {
          fail(from(start), "Generator expression must be parenthesized");
        }
        // The current token is the `)`, still unconsumed because the caller expects it. In `f(x
        // for x in y)` starting at offset 0, the range is 1 to 15.
        auto* g = mk<GeneratorExp>(Range{lpar_start, tok().end});
        g->elt = v;
        g->generators = gens;
        b_.exprs.push(g);
        break;
      }
      if (at(Op::Equal)) {
        fail(Range{start, tok().end}, "expression cannot contain assignment, perhaps you meant \"==\"?");
      }
      // Tested before seen_kw, so that when both kinds came earlier the message mentions the
      // unpacking.
      if (seen_kwunpack) fail(v->range, "positional argument follows keyword argument unpacking");
      if (seen_kw) fail(v->range, "positional argument follows keyword argument");
      b_.exprs.push(v);
    }
    if (!accept(Op::Comma)) break;
  }
}

List<Comprehension> Impl::generators() {
  const size_t mark = b_.comps.mark();
  // `async` counts only when `for` follows. Callers enter on `async` alone, so otherwise they get
  // an empty list and then fail because their closing bracket is not next.
  while (at(Kw::For) || (at(Kw::Async) && is(peek(), Kw::For))) {
    const uint32_t start = tok().start;
    Comprehension c{};
    c.is_async = accept(Kw::Async);
    advance();  // for
    c.target = star_targets();
    check_store(c.target, false);
    expect(Kw::In, "in");
    // A disjunction, not a full expression: otherwise the `if` of `x for x in a if b` would be
    // read as the start of a conditional expression. The filters are parsed the same way, so `if b
    // if c` gives two entries in `ifs`.
    c.iter = disjunction();
    const size_t im = b_.exprs.mark();
    while (accept(Kw::If)) b_.exprs.push(disjunction());
    c.ifs = b_.exprs.take(arena_, im);
    c.range = from(start);
    b_.comps.push(c);
  }
  return b_.comps.take(arena_, mark);
}

/// Targets of `for` and comprehensions: bitwise-or operands (so that `in`
/// ends them), starred or not, as a tuple when there is a comma.
Expr* Impl::star_targets() {
  const uint32_t start = tok().start;
  Expr* first = star_target();
  if (!at(Op::Comma)) return first;
  const size_t mark = b_.exprs.mark();
  b_.exprs.push(first);
  while (accept(Op::Comma)) {
    // In `for x, in y` the token after the comma is `in`, which cannot start an expression, so the
    // target is a one-element tuple.
    if (!starts_expression(tok())) break;
    b_.exprs.push(star_target());
  }
  auto* t = mk<Tuple>(from(start));
  t->elts = b_.exprs.take(arena_, mark);
  return t;
}

Expr* Impl::star_target() {
  if (at(Op::Star)) {
    const uint32_t start = tok().start;
    advance();
    // Refusing a second star also limits the recursion below to one level.
    if (at(Op::Star)) invalid();
    Expr* v = star_target();
    auto* s = mk<Starred>(from(start));
    s->value = v;
    return s;
  }
  return binary(0);
}

// ------------------------------------------------------------------ atoms

Expr* Impl::atom() {
  // Several branches read `t` after advance(), so a token must stay in place and unchanged when
  // the parser moves past it.
  const Token& t = tok();
  switch (t.kind) {
    case Tok::Name: {
      switch (t.kw()) {
        case Kw::NoneKw: advance(); return mk<NoneLit>(from(t.start));
        case Kw::True:
        case Kw::False: {
          advance();
          auto* b = mk<BoolLit>(from(t.start));
          b->value = t.kw() == Kw::True;
          return b;
        }
        default: break;
      }
      // Soft keywords pass this test and become Name nodes; a hard keyword without a literal
      // meaning cannot be an atom.
      if (is_hard_keyword(t.kw())) invalid();
      auto* n = mk<Name>(Range{t.start, t.end});
      n->id = ident_text(t);
      advance();
      return n;
    }
    case Tok::Number: {
      advance();
      return number(t);
    }
    case Tok::String:
    case Tok::FStringStart: return strings();
    case Tok::Op:
      switch (t.op()) {
        case Op::LPar: return paren_atom();
        case Op::LSqb: return list_atom();
        case Op::LBrace: return brace_atom();
        case Op::Ellipsis: advance(); return mk<EllipsisLit>(from(t.start));
        default: break;
      }
      break;
    default: break;
  }
  invalid();
}

Expr* Impl::paren_atom() {
  DepthGuard guard(*this);
  const uint32_t start = tok().start;
  advance();
  if (at(Op::RPar)) {
    advance();
    return mk<Tuple>(from(start));
  }
  if (at(Kw::Yield)) {
    Expr* y = yield_expr();
    expect(Op::RPar, ")");
    // Grouping adds no node: it is counted on the inner one, so that `(x := 1)` can be told from
    // `x := 1`. The count stops at 255, which is enough because the checks here compare it with
    // zero.
    if (y->parens < 255) ++y->parens;
    return y;
  }
  Expr* first = star_named_expression();
  if (at(Kw::For) || at(Kw::Async)) {
    if (first->kind == ExprKind::Starred) fail(first->range, "iterable unpacking cannot be used in comprehension");
    List<Comprehension> gens = generators();
    expect(Op::RPar, ")");
    auto* g = mk<GeneratorExp>(from(start));
    g->elt = first;
    g->generators = gens;
    return g;
  }
  if (at(Op::Comma)) {
    const size_t mark = b_.exprs.mark();
    b_.exprs.push(first);
    while (accept(Op::Comma)) {
      if (at(Op::RPar)) break;
      b_.exprs.push(star_named_expression());
    }
    expect(Op::RPar, ")");
    auto* t = mk<Tuple>(from(start));
    t->elts = b_.exprs.take(arena_, mark);
    return t;
  }
  expect(Op::RPar, ")");
  // `(*a)` is refused because parentheses without a comma only group; `(*a,)` was returned above
  // as a tuple.
  if (first->kind == ExprKind::Starred) fail(first->range, "cannot use starred expression here");
  if (first->parens < 255) ++first->parens;
  return first;
}

Expr* Impl::list_atom() {
  DepthGuard guard(*this);
  const uint32_t start = tok().start;
  advance();
  const size_t mark = b_.exprs.mark();
  if (!at(Op::RSqb)) {
    Expr* first = star_named_expression();
    if (at(Kw::For) || at(Kw::Async)) {
      if (first->kind == ExprKind::Starred) fail(first->range, "iterable unpacking cannot be used in comprehension");
      List<Comprehension> gens = generators();
      expect(Op::RSqb, "]");
      auto* l = mk<ListComp>(from(start));
      l->elt = first;
      l->generators = gens;
      return l;
    }
    b_.exprs.push(first);
    while (accept(Op::Comma)) {
      if (at(Op::RSqb)) break;
      b_.exprs.push(star_named_expression());
    }
  }
  expect(Op::RSqb, "]");
  auto* l = mk<ListExpr>(from(start));
  l->elts = b_.exprs.take(arena_, mark);
  return l;
}

Expr* Impl::brace_atom() {
  DepthGuard guard(*this);
  const uint32_t start = tok().start;
  advance();
  if (at(Op::RBrace)) {
    advance();
    return mk<Dict>(from(start));
  }
  // A dict starts with `**` or `key:`; anything else is a set.
  const uint32_t is0 = tok().start;
  Expr* first_key = nullptr;
  Expr* first_value = nullptr;
  if (at(Op::DoubleStar)) {
    advance();
    // Unpacking in a display takes a bitwise-or operand, unlike `**` in a call, so `{**a or b}`
    // stops at `or` and fails on the missing brace.
    first_value = binary(0);
  } else {
    // The first element is parsed before it is known whether this is a dict or a set; the `:`
    // after it decides. A starred element cannot be a key, so it goes to the set branch, where a
    // `:` is then refused.
    Expr* e = star_named_expression();
    if (at(Op::Colon) && e->kind != ExprKind::Starred) {
      if (e->kind == ExprKind::NamedExpr && e->parens == 0) invalid();  // `{a := 1: 2}`: a key is an expression
      advance();
      first_key = e;
      first_value = expression();
    } else {
      // a set display or comprehension
      if (at(Kw::For) || at(Kw::Async)) {
        if (e->kind == ExprKind::Starred) fail(e->range, "iterable unpacking cannot be used in comprehension");
        List<Comprehension> gens = generators();
        expect(Op::RBrace, "}");
        auto* s = mk<SetComp>(from(start));
        s->elt = e;
        s->generators = gens;
        return s;
      }
      const size_t mark = b_.exprs.mark();
      b_.exprs.push(e);
      while (accept(Op::Comma)) {
        if (at(Op::RBrace)) break;
        b_.exprs.push(star_named_expression());
      }
      expect(Op::RBrace, "}");
      auto* s = mk<Set>(from(start));
      s->elts = b_.exprs.take(arena_, mark);
      return s;
    }
  }
  // A leading `**` leaves first_key null, so `{**a for ...}` is not taken as a comprehension and
  // fails at the closing brace instead.
  if (first_key && (at(Kw::For) || at(Kw::Async))) {
    List<Comprehension> gens = generators();
    expect(Op::RBrace, "}");
    auto* d = mk<DictComp>(from(start));
    d->key = first_key;
    d->value = first_value;
    d->generators = gens;
    return d;
  }
  const size_t mark = b_.items.mark();
  b_.items.push(DictItem{first_key, first_value, from(is0)});
  while (accept(Op::Comma)) {
    if (at(Op::RBrace)) break;
    const uint32_t s = tok().start;
    if (accept(Op::DoubleStar)) {
      Expr* v = binary(0);
      b_.items.push(DictItem{nullptr, v, from(s)});
      // Returns to the loop condition, which consumes the next comma; an unpacking has no `:` or
      // value to parse.
      continue;
    }
    Expr* k = expression();
    expect(Op::Colon, ":");
    Expr* v = expression();
    b_.items.push(DictItem{k, v, from(s)});
  }
  expect(Op::RBrace, "}");
  auto* d = mk<Dict>(from(start));
  d->items = b_.items.take(arena_, mark);
  return d;
}

Expr* Impl::number(const Token& t) {
  // The callers have already advanced past `t`, so everything here works from its text and range
  // and consumes nothing.
  std::string_view s = text(t);
  const Range r{t.start, t.end};
  const char last = static_cast<char>(s.back() | 0x20);
  bool is_hex = s.size() > 1 && s[0] == '0' && (s[1] | 0x20) == 'x';
  if (last == 'j' && !is_hex) {
    auto v = decode_float(s.substr(0, s.size() - 1));
    if (!v) fail(r, "invalid imaginary literal");
    auto* c = mk<ComplexLit>(r);
    c->imag = *v;
    return c;
  }
  bool is_float = false;
  // Prefixed literals are kept out of the float scan because `e` is a hexadecimal digit: `0x1e` is
  // an integer, `1e5` a float.
  if (!(s.size() > 1 && s[0] == '0' && ((s[1] | 0x20) == 'x' || (s[1] | 0x20) == 'o' || (s[1] | 0x20) == 'b'))) {
    for (char c : s)
      if (c == '.' || c == 'e' || c == 'E') is_float = true;
  }
  if (is_float) {
    auto v = decode_float(s);
    if (!v) fail(r, v.error().message);
    auto* f = mk<FloatLit>(r);
    f->value = *v;
    return f;
  }
  auto* n = mk<IntLit>(r);
  // The common case: a short run of decimal digits.
  if (s.size() <= 18 && (s[0] != '0' || s.size() == 1)) {
    // At most 18 digits arrive here, so the largest value, 999999999999999999, fits in 64 bits and
    // the loop needs no overflow check.
    uint64_t v = 0;
    bool plain = true;
    for (char c : s) {
      if (c < '0' || c > '9') {
        // Something like `1_000` ends up here; the partial value is dropped and decode_int()
        // starts again from the full text.
        plain = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (plain) {
      n->value.small = v;
      return n;
    }
  }
  auto v = decode_int(s);
  // The error's offset is relative to the literal, so r.start is added to get source positions,
  // and a zero length is widened to 1 to keep the range from being empty.
  if (!v)
    fail(Range{r.start + v.error().offset, r.start + v.error().offset + std::max<uint32_t>(v.error().length, 1)},
         v.error().message);
  if (v->digits.empty()) {
    n->value.small = v->small;
  } else {
    n->value.big = true;
    // The digits are copied into the arena because `v` is a local that ends with this call, while
    // the node lives on.
    n->value.digits = arena_.copy(v->digits);
  }
  return n;
}

}  // namespace quon::py::ast::detail
