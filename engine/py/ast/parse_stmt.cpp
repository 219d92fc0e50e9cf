// Statements: simple statements, assignments and their targets, compound
// statements with their blocks, definitions, imports and `match`.
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <fmt/format.h>

#include "py/ast/parser_impl.hpp"

namespace quon::py::ast::detail {

// ------------------------------------------------------------------ basics

uint32_t Impl::line_of(uint32_t offset) const {
  // Lines count from 1, and a "\r\n" pair counts once: the '\r' is passed over and its '\n' adds
  // the line. For "a\r\nb" and offset 3 the result is 2. The scan starts from the top of the
  // source on every call, so keep it to error paths such as the one in block().
  uint32_t line = 1;
  for (size_t i = 0; i < offset && i < src_.size(); ++i) {
    if (src_[i] == '\n')
      ++line;
    else if (src_[i] == '\r' && !(i + 1 < src_.size() && src_[i + 1] == '\n'))
      ++line;
  }
  return line;
}

void Impl::fail(Range r, std::string message) const { throw SyntaxFail{r, std::move(message)}; }

// The max() keeps the range from ending before it starts, whatever positions the current token
// carries.
void Impl::fail_here(std::string message) const {
  const Token& t = tok();
  fail(Range{t.start, std::max(t.end, t.start)}, std::move(message));
}

// Always throws, so callers may put it where a return would otherwise be needed, as decorated()
// does. Layout tokens are tested first because a wrong indentation deserves its own message, not
// the general one.
void Impl::invalid() const {
  const Token& t = tok();
  if (t.kind == Tok::Indent) fail_here("unexpected indent");
  if (t.kind == Tok::Dedent) fail_here("unindent does not match any outer indentation level");
  fail_here("invalid syntax");
}

// On an indent or dedent the indentation is reported instead of the missing operator, since that
// is the more useful cause. The keyword overload makes no such distinction.
void Impl::expect(Op o, const char* what) {
  if (accept(o)) return;
  if (tok().kind == Tok::Indent || tok().kind == Tok::Dedent) invalid();
  fail_here(fmt::format("expected '{}'", what));
}

void Impl::expect(Kw k, const char* what) {
  if (accept(k)) return;
  fail_here(fmt::format("expected '{}'", what));
}

std::string_view Impl::nfkc(std::string_view t, Range r) {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* norm = unorm2_getNFKCInstance(&err);
  // A UTF-16 string never has more units than the UTF-8 form has bytes, so t.size() units are
  // enough for the input buffer.
  std::u16string in(t.size(), u'\0'), out(t.size() * 4 + 8, u'\0');
  int32_t in_len = 0;
  u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &in_len, t.data(), static_cast<int32_t>(t.size()), &err);
  int32_t out_len = U_SUCCESS(err)
                        ? unorm2_normalize(norm, in.data(), in_len, out.data(), static_cast<int32_t>(out.size()), &err)
                        : 0;
  // One UTF-16 unit takes at most three bytes in UTF-8, so this size cannot overflow on the way
  // back.
  std::string utf8(static_cast<size_t>(out_len) * 3 + 4, '\0');
  int32_t utf8_len = 0;
  if (U_SUCCESS(err)) u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_len, out.data(), out_len, &err);
  // ICU calls share one error code and a failure stays in it, so this single test covers the
  // lookup, both conversions and the normalisation.
  if (U_FAILURE(err)) fail(r, "invalid character in identifier");
  // The local buffers die on return, so the name must be copied into the arena for the tree to
  // refer to it.
  return arena_.copy(std::string_view(utf8.data(), static_cast<size_t>(utf8_len)));
}

std::string_view Impl::ident_text(const Token& t) {
  // NFKC leaves ASCII unchanged, so a plain ASCII name is returned as it stands in the source and
  // only a name with a byte of 0x80 or more pays for normalisation.
  std::string_view s = text(t);
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return nfkc(s, Range{t.start, t.end});
  return s;
}

Identifier Impl::ident() {
  if (!at_name()) invalid();
  const Token& t = tok();
  // Text and range are taken before advance(), while the token is still the current one.
  Identifier id{ident_text(t), Range{t.start, t.end}};
  advance();
  return id;
}

// ------------------------------------------------------------------ module

const Module* Impl::module() {
  auto* m = arena_.make<Module>();
  // The stacks in `b_` are shared by all nesting levels. A list is built by noting a mark,
  // pushing, and then taking everything above the mark into the arena. Each nested construct must
  // take or drop what it pushed before it returns, or its items end up in the list around it.
  const size_t mark = b_.stmts.mark();
  while (!at(Tok::EndMarker)) {
    if (at(Tok::Indent)) fail_here("unexpected indent");
    if (at(Tok::Newline)) {  // an empty statement line (only from a lone ";"-free blank)
      advance();
      continue;
    }
    statement();
  }
  m->body = b_.stmts.take(arena_, mark);
  return m;
}

/// One statement line or compound statement; pushes onto `b_.stmts`.
void Impl::statement() {
  // Compound statements are pushed only once their function has returned. By then their inner
  // blocks have been taken off `b_.stmts`, so the outer statements stay in source order.
  const Token& t = tok();
  if (t.kind == Tok::Name) {
    switch (t.kw()) {
      // The mark taken at this point stands for an empty decorator list: nothing lies above it, so
      // function_def() takes zero decorators. class_def() is called the same way.
      case Kw::Def: b_.stmts.push(function_def(t.start, b_.exprs.mark(), t.start, false)); return;
      case Kw::Class: b_.stmts.push(class_def(t.start, b_.exprs.mark())); return;
      case Kw::If: b_.stmts.push(if_stmt()); return;
      case Kw::While: b_.stmts.push(while_stmt()); return;
      case Kw::For: b_.stmts.push(for_stmt(t.start, false)); return;
      case Kw::With: b_.stmts.push(with_stmt(t.start, false)); return;
      case Kw::Try: b_.stmts.push(try_stmt()); return;
      case Kw::Async: {
        // The position of `async` is kept before advancing so that the node's range includes it.
        // The callee then starts at `def`, `for` or `with`, just as in the plain form.
        const uint32_t start = t.start;
        const Token& n = peek();
        if (is(n, Kw::Def)) {
          advance();
          b_.stmts.push(function_def(start, b_.exprs.mark(), start, true));
          return;
        }
        if (is(n, Kw::For)) {
          advance();
          b_.stmts.push(for_stmt(start, true));
          return;
        }
        if (is(n, Kw::With)) {
          advance();
          b_.stmts.push(with_stmt(start, true));
          return;
        }
        break;
      }
      case Kw::Match:
        // `match` is also an ordinary name. When the attempt returns false the cursor is back on
        // it, and `match = 1` goes on to simple_stmts() as an assignment.
        if (v_.minor >= 10 && try_match_stmt()) return;
        break;
      default: break;
    }
  } else if (at(Op::At)) {
    b_.stmts.push(decorated());
    return;
  } else if (t.kind == Tok::Indent) {
    fail_here("unexpected indent");
  }
  simple_stmts();
}

Stmt* Impl::simple_stmt_or_legacy() {
  const Token& t = tok();
  // Only suspects are picked out: `print` or `exec` followed by something that can start an
  // expression, other than `(`. That alone proves nothing, as `print -1` is a valid subtraction,
  // so the statement is parsed normally first and only a failure is reworded.
  const bool legacy = t.kind == Tok::Name && !is(peek(), Op::LPar) && starts_expression(peek()) &&
                      (text(t) == "print" || text(t) == "exec");
  if (!legacy) return simple_stmt();
  try {
    Stmt* s = simple_stmt();
    // `print x` parses without error as the bare name `print` and leaves `x` over. The leftover
    // must be refused inside the try, or simple_stmts() would report it as plain invalid syntax.
    if (!at(Op::Semi) && !at(Tok::Newline)) invalid();
    return s;
  } catch (const SyntaxFail&) {
    // `print x` of Python 2, as the interpreter words it
    fail(Range{t.start, t.end}, fmt::format("Missing parentheses in call to '{0}'. Did you mean {0}(...)?", text(t)));
  }
}

void Impl::simple_stmts() {
  while (true) {
    b_.stmts.push(simple_stmt_or_legacy());
    // A semicolon may end the line: `a; b;` pushes two statements and stops at the newline instead
    // of looking for a third.
    if (accept(Op::Semi)) {
      if (at(Tok::Newline)) break;
      continue;
    }
    if (!at(Tok::Newline)) invalid();
    break;
  }
  advance();  // NEWLINE
}

Stmt* Impl::simple_stmt() {
  const Token& t = tok();
  const uint32_t start = t.start;
  if (t.kind == Tok::Name) {
    switch (t.kw()) {
      case Kw::Pass: advance(); return mk<Pass>(from(start));
      case Kw::Break: advance(); return mk<Break>(from(start));
      case Kw::Continue: advance(); return mk<Continue>(from(start));
      case Kw::Return: {
        advance();
        // With nothing that can start an expression the value stays null, which is how a bare
        // `return` is told apart from `return None`.
        Expr* value = starts_expression(tok()) ? star_expressions() : nullptr;
        auto* s = mk<Return>(from(start));
        s->value = value;
        return s;
      }
      case Kw::Raise: {
        advance();
        Expr *exc = nullptr, *cause = nullptr;
        if (starts_expression(tok())) {
          exc = expression();
          // A cause is read only after an exception, so in `raise from x` the `from` is left over
          // and simple_stmts() refuses it.
          if (accept(Kw::From)) cause = expression();
        }
        auto* s = mk<Raise>(from(start));
        s->exc = exc;
        s->cause = cause;
        return s;
      }
      case Kw::Del: {
        advance();
        const size_t mark = b_.exprs.mark();
        while (true) {
          Expr* e = star_target();
          // The target is parsed first and judged afterwards. The `true` selects the deletion
          // rules, under which a starred target is refused at any depth.
          check_store(e, true);
          b_.exprs.push(e);
          if (!accept(Op::Comma)) break;
          // Allows a trailing comma, as in `del a, b,`.
          if (!starts_expression(tok())) break;
        }
        if (!at(Op::Semi) && !at(Tok::Newline)) invalid();
        auto* s = mk<Delete>(from(start));
        s->targets = b_.exprs.take(arena_, mark);
        return s;
      }
      case Kw::Assert: {
        advance();
        Expr* test = expression();
        Expr* msg = accept(Op::Comma) ? expression() : nullptr;
        auto* s = mk<Assert>(from(start));
        s->test = test;
        s->msg = msg;
        return s;
      }
      case Kw::Global: return global_stmt(false);
      case Kw::Nonlocal: return global_stmt(true);
      case Kw::Import: return import_stmt();
      case Kw::From: return from_stmt();
      case Kw::Type:
        // `type` is a keyword only in front of a name and then `[` or `=`; `type(x)` and `type =
        // 3` stay expressions. The hard keyword test is needed for `type in [1]`, where `in` is a
        // Name token followed by `[` and would otherwise look like an alias.
        if (v_.minor >= 12 && peek().kind == Tok::Name && !is_hard_keyword(peek().kw()) &&
            (is(peek(2), Op::LSqb) || is(peek(2), Op::Equal))) {
          return type_alias();
        }
        break;
      default: break;
    }
  }
  return expr_or_assign();
}

Stmt* Impl::expr_or_assign() {
  const uint32_t start = tok().start;
  // Whether this is a target or a value is not yet known, so it is read as a general expression.
  // The token after it decides: `:` for an annotation, an augmented operator, `=`, or none of them
  // for an expression statement.
  Expr* first = at(Kw::Yield) ? yield_expr() : star_expressions();
  if (at(Op::Colon)) {  // annotated assignment
    // Tuples and lists are tested before the general check only to give them a more precise
    // message; all three tests come before the colon is consumed.
    if (first->kind == ExprKind::Tuple) fail(first->range, "only single target (not tuple) can be annotated");
    if (first->kind == ExprKind::List) fail(first->range, "only single target (not list) can be annotated");
    if (first->kind != ExprKind::Name && first->kind != ExprKind::Attribute && first->kind != ExprKind::Subscript) {
      fail(first->range, "illegal target for annotation");
    }
    advance();
    Expr* annotation = expression();
    Expr* value = nullptr;
    if (accept(Op::Equal)) value = at(Kw::Yield) ? yield_expr() : star_expressions();
    auto* s = mk<AnnAssign>(from(start));
    s->target = first;
    s->annotation = annotation;
    s->value = value;
    // Parentheses make a difference: `x: int` is simple, while `(x): int` is not, although both
    // targets are Name nodes.
    s->simple = first->kind == ExprKind::Name && first->parens == 0;
    return s;
  }
  const Token& t = tok();
  // Relies on the augmented operators standing together in `Op`, from PlusEqual to
  // DoubleSlashEqual, with nothing else between them.
  if (t.kind == Tok::Op && t.code >= static_cast<uint8_t>(Op::PlusEqual) &&
      t.code <= static_cast<uint8_t>(Op::DoubleSlashEqual)) {
    if (first->kind != ExprKind::Name && first->kind != ExprKind::Attribute && first->kind != ExprKind::Subscript) {
      fail(first->range, fmt::format("'{}' is an illegal expression for augmented assignment", describe(first)));
    }
    // The offset from PlusEqual is used directly as the Operator value, so both enums must list
    // the operators in the same order. Reordering one alone would silently turn one operator into
    // another.
    const auto op = static_cast<Operator>(t.code - static_cast<uint8_t>(Op::PlusEqual));
    advance();
    Expr* value = at(Kw::Yield) ? yield_expr() : star_expressions();
    auto* s = mk<AugAssign>(from(start));
    s->target = first;
    s->op = op;
    s->value = value;
    return s;
  }
  if (at(Op::Equal)) {
    const size_t mark = b_.exprs.mark();
    // `value` always holds the newest expression, and it becomes a target only when another `=`
    // follows. For `a = b = 1`, `a` and then `b` are checked and pushed, and 1 remains as the
    // value. The last expression is never checked as a target, since it need not be one.
    Expr* value = first;
    while (accept(Op::Equal)) {
      check_store(value, false);
      b_.exprs.push(value);
      value = at(Kw::Yield) ? yield_expr() : star_expressions();
    }
    auto* s = mk<Assign>(from(start));
    s->targets = b_.exprs.take(arena_, mark);
    s->value = value;
    return s;
  }
  auto* s = mk<ExprStmt>(from(start));
  s->value = first;
  return s;
}

// Supplies the noun for messages such as "cannot assign to function call". Kinds without a case of
// their own are reported as a literal, so a new kind that is not a literal needs its own entry.
const char* Impl::describe(const Expr* e) {
  switch (e->kind) {
    case ExprKind::Attribute: return "attribute";
    case ExprKind::Subscript: return "subscript";
    case ExprKind::Starred: return "starred";
    case ExprKind::Name: return "name";
    case ExprKind::List: return "list";
    case ExprKind::Tuple: return "tuple";
    case ExprKind::Lambda: return "lambda";
    case ExprKind::Call: return "function call";
    case ExprKind::BoolOp:
    case ExprKind::BinOp:
    case ExprKind::UnaryOp: return "expression";
    case ExprKind::GeneratorExp: return "generator expression";
    case ExprKind::Yield:
    case ExprKind::YieldFrom: return "yield expression";
    case ExprKind::Await: return "await expression";
    case ExprKind::ListComp: return "list comprehension";
    case ExprKind::SetComp: return "set comprehension";
    case ExprKind::DictComp: return "dict comprehension";
    case ExprKind::Dict: return "dict literal";
    case ExprKind::Set: return "set display";
    case ExprKind::JoinedStr: return "f-string expression";
    case ExprKind::NoneLit: return "None";
    // The cast relies on `kind` matching the node's real type, as do the casts in check_store().
    case ExprKind::BoolLit: return static_cast<const BoolLit*>(e)->value ? "True" : "False";
    case ExprKind::EllipsisLit: return "ellipsis";
    case ExprKind::Compare: return "comparison";
    case ExprKind::IfExp: return "conditional expression";
    case ExprKind::NamedExpr: return "named expression";
    case ExprKind::Slice: return "slice";
    default: return "literal";
  }
}

// Names, attributes and subscripts pass as they are; starred items, tuples and lists pass only if
// everything inside them does. The first bad element met throws, so a normal return means the
// whole target is valid.
void Impl::check_store(Expr* e, bool del) {
  // Iterative over nested tuples and lists (their depth is bounded by the
  // bracket limit, but a flat walk costs nothing).
  std::vector<Expr*> todo{e};
  while (!todo.empty()) {
    Expr* x = todo.back();
    todo.pop_back();
    switch (x->kind) {
      case ExprKind::Name:
      case ExprKind::Attribute:
      case ExprKind::Subscript: break;
      case ExprKind::Starred:
        if (del) fail(x->range, "cannot delete starred");
        // The star itself is accepted, but its operand must be storable too, so `*f()` is refused
        // as a function call.
        todo.push_back(static_cast<Starred*>(x)->value);
        break;
      case ExprKind::Tuple:
        for (Expr* y : static_cast<Tuple*>(x)->elts) todo.push_back(y);
        break;
      case ExprKind::List:
        for (Expr* y : static_cast<ListExpr*>(x)->elts) todo.push_back(y);
        break;
      default: fail(x->range, fmt::format("cannot {} {}", del ? "delete" : "assign to", describe(x)));
    }
  }
}

// ------------------------------------------------------------------ blocks

List<Stmt*> Impl::block(const char* what, uint32_t keyword_start) {
  // Handles both forms of a body: an indented block after a newline, or simple statements on the
  // same line. `what` and `keyword_start` serve only the error message, which names the construct
  // and the line where its keyword stands.
  expect(Op::Colon, ":");
  const size_t mark = b_.stmts.mark();
  if (at(Tok::Newline)) {
    advance();
    if (!at(Tok::Indent)) {
      fail_here(fmt::format("expected an indented block after {} on line {}", what, line_of(keyword_start)));
    }
    advance();
    while (!at(Tok::Dedent) && !at(Tok::EndMarker)) statement();
    advance();
  } else {
    // In `if x: a; b` both statements belong to the body. Going through simple_stmts() rather than
    // statement() keeps a compound statement from following the colon on the same line.
    simple_stmts();
  }
  // Takes only what was pushed since the colon; the statements of the enclosing block lie below
  // the mark and stay.
  return b_.stmts.take(arena_, mark);
}

Stmt* Impl::if_stmt() {
  const uint32_t start = tok().start;
  advance();
  // An `elif` is stored as an If that is the only statement in the `orelse` of the If before it.
  // The chain is built in a loop, so a long run of `elif` does not deepen the call stack.
  std::vector<If*> chain;
  // The range is provisional: its end is known only after the last branch.
  auto* s = mk<If>(Range{start, start});
  s->test = named_expression();
  s->body = block("'if' statement", start);
  chain.push_back(s);
  while (at(Kw::Elif)) {
    const uint32_t es = tok().start;
    advance();
    auto* e = mk<If>(Range{es, es});
    // Sets `elif x:` apart from an `else:` block holding a single `if`, which would otherwise give
    // the same tree shape.
    e->is_elif = true;
    e->test = named_expression();
    e->body = block("'elif' statement", es);
    auto one = arena_.array<Stmt*>(1);
    one[0] = e;
    chain.back()->orelse = {one.data(), 1};
    chain.push_back(e);
  }
  if (at(Kw::Else)) {
    const uint32_t es = tok().start;
    advance();
    // An `else` belongs to the last link. For `if a / elif b / else`, the If of `b` receives the
    // else body, not the If of `a`.
    chain.back()->orelse = block("'else' statement", es);
  }
  // Each If contains all branches after it, so every link of the chain ends at the same place.
  for (If* x : chain) x->range.end = prev_end_;
  return s;
}

Stmt* Impl::while_stmt() {
  const uint32_t start = tok().start;
  advance();
  Expr* test = named_expression();
  List<Stmt*> body = block("'while' statement", start);
  List<Stmt*> orelse;
  if (at(Kw::Else)) {
    const uint32_t es = tok().start;
    advance();
    orelse = block("'else' statement", es);
  }
  // Created after the optional `else`, so that the range covers it.
  auto* s = mk<While>(from(start));
  s->test = test;
  s->body = body;
  s->orelse = orelse;
  return s;
}

Stmt* Impl::for_stmt(uint32_t start, bool is_async) {
  // `start` may point at `async`, whereas this is the `for` itself, the position block() reports.
  const uint32_t kw = tok().start;
  advance();  // for
  // The target has to be read by a target rule that stops before `in`. A full expression would
  // take `x in xs` as a comparison.
  Expr* target = star_targets();
  check_store(target, false);
  expect(Kw::In, "in");
  Expr* iter = star_expressions();
  List<Stmt*> body = block("'for' statement", kw);
  List<Stmt*> orelse;
  if (at(Kw::Else)) {
    const uint32_t es = tok().start;
    advance();
    orelse = block("'else' statement", es);
  }
  auto* s = mk<For>(from(start));
  s->target = target;
  s->iter = iter;
  s->body = body;
  s->orelse = orelse;
  s->is_async = is_async;
  return s;
}

void Impl::with_item() {
  const uint32_t start = tok().start;
  Expr* ctx = expression();
  Expr* vars = nullptr;
  if (accept(Kw::As)) {
    vars = star_target();
    check_store(vars, false);
    // `)` is accepted because with_items_parenthesized() uses this method too. Anything else after
    // the target means the item was misread, and throwing lets that caller fall back.
    if (!at(Op::Comma) && !at(Op::RPar) && !at(Op::Colon)) invalid();
  }
  b_.withitems.push(WithItem{ctx, vars, from(start)});
}

/// `with (a as b, c):` — false (and nothing consumed) when the parentheses
/// belong to an expression instead.
bool Impl::with_items_parenthesized() {
  // Everything needed to undo the attempt: the cursor, the end of the last token, and the height
  // of the item stack.
  const size_t save = i_;
  const uint32_t save_end = prev_end_;
  const size_t mark = b_.withitems.mark();
  try {
    advance();  // (
    while (true) {
      with_item();
      if (!accept(Op::Comma)) break;
      // Allows a comma before the closing parenthesis.
      if (at(Op::RPar)) break;
    }
    expect(Op::RPar, ")");
    // The colon settles it. `with (a, b):` yields two items, but in `with (a, b) as c:` the `)` is
    // followed by `as`, so the attempt is undone and `(a, b)` is read again as one tuple
    // expression.
    if (at(Op::Colon)) return true;
  } catch (const SyntaxFail&) {
  }
  i_ = save;
  prev_end_ = save_end;
  b_.withitems.drop(mark);
  return false;
}

Stmt* Impl::with_stmt(uint32_t start, bool is_async) {
  const uint32_t kw = tok().start;
  advance();  // with
  const size_t mark = b_.withitems.mark();
  // When the attempt succeeds its items are already on the stack above `mark`, so both paths meet
  // at the same take().
  if (!(at(Op::LPar) && with_items_parenthesized())) {
    while (true) {
      with_item();
      if (!accept(Op::Comma)) break;
    }
  }
  List<WithItem> items = b_.withitems.take(arena_, mark);
  List<Stmt*> body = block("'with' statement", kw);
  auto* s = mk<With>(from(start));
  s->items = items;
  s->body = body;
  s->is_async = is_async;
  return s;
}

Stmt* Impl::try_stmt() {
  const uint32_t start = tok().start;
  advance();
  List<Stmt*> body = block("'try' statement", start);
  const size_t mark = b_.handlers.mark();
  bool star = false, plain = false;
  while (at(Kw::Except)) {
    const uint32_t hs = tok().start;
    advance();
    bool is_star = false;
    if (at(Op::Star)) {
      // `except*` needs minor version 11 or later.
      if (v_.minor < 11) invalid();
      advance();
      is_star = true;
    }
    (is_star ? star : plain) = true;
    // Tested at each handler, so the error points at the first `except` that differs from those
    // before it; 6 is the length of that word.
    if (star && plain) fail(Range{hs, hs + 6}, "cannot have both 'except' and 'except*' on the same 'try'");
    ExceptHandler h{};
    if (!at(Op::Colon)) {
      h.type = expression();
      if (at(Op::Comma)) {
        // `except A, B:` needs parentheses
        fail(from(h.type->range.start), "multiple exception types must be parenthesized");
      }
      if (accept(Kw::As)) h.name = ident();
    } else if (is_star) {
      // A bare `except:` is allowed, but `except*` must name a type.
      fail_here("expected one or more exception types");
    }
    h.body = block(is_star ? "'except*' statement" : "'except' statement", hs);
    h.range = from(hs);
    // Pushed only after its body is parsed; a `try` nested in that body has by then taken its own
    // handlers off the same stack.
    b_.handlers.push(h);
  }
  List<ExceptHandler> handlers = b_.handlers.take(arena_, mark);
  List<Stmt*> orelse, finalbody;
  if (at(Kw::Else)) {
    // An `else` is valid only after at least one handler.
    if (handlers.empty()) invalid();
    const uint32_t es = tok().start;
    advance();
    orelse = block("'else' statement", es);
  }
  if (at(Kw::Finally)) {
    const uint32_t fs = tok().start;
    advance();
    finalbody = block("'finally' statement", fs);
  }
  // An empty `finalbody` reliably means there was no `finally`, because block() either yields at
  // least one statement or throws.
  if (handlers.empty() && finalbody.empty()) fail_here("expected 'except' or 'finally' block");
  auto* s = mk<Try>(from(start));
  s->body = body;
  s->handlers = handlers;
  s->orelse = orelse;
  s->finalbody = finalbody;
  // Mixed handlers were refused above, so one flag describes them all.
  s->is_star = star;
  return s;
}

// ------------------------------------------------------------------ definitions

Stmt* Impl::decorated() {
  const uint32_t start = tok().start;
  // The decorators are left on `b_.exprs` when this method ends; function_def() or class_def()
  // takes them from this mark.
  const size_t mark = b_.exprs.mark();
  while (at(Op::At)) {
    advance();
    b_.exprs.push(named_expression());
    if (!at(Tok::Newline)) invalid();
    advance();
  }
  // Position of the definition without its decorators, while `start` is that of the first `@`. For
  // an async function it is the `async` word.
  const uint32_t kw = tok().start;
  if (at(Kw::Def)) return function_def(start, mark, kw, false);
  if (at(Kw::Class)) return class_def(start, mark);
  if (at(Kw::Async) && is(peek(), Kw::Def)) {
    advance();
    return function_def(start, mark, kw, true);
  }
  invalid();
}

List<TypeParam> Impl::type_params() {
  // No bracket gives an empty list, so callers need not look ahead.
  if (!at(Op::LSqb)) return {};
  if (v_.minor < 12) invalid();
  advance();
  const size_t mark = b_.tparams.mark();
  while (!at(Op::RSqb)) {
    TypeParam p{};
    const uint32_t start = tok().start;
    if (accept(Op::Star)) {
      p.kind = TypeParam::Kind::TypeVarTuple;
    } else if (accept(Op::DoubleStar)) {
      p.kind = TypeParam::Kind::ParamSpec;
    } else {
      p.kind = TypeParam::Kind::TypeVar;
    }
    p.name = ident();
    // Only a plain type variable takes a bound; for the starred kinds the colon is left for the
    // check below.
    if (p.kind == TypeParam::Kind::TypeVar && accept(Op::Colon)) p.bound = expression();
    if (at(Op::Colon)) {
      fail_here(p.kind == TypeParam::Kind::TypeVarTuple ? "cannot use bound with TypeVarTuple"
                                                        : "cannot use bound with ParamSpec");
    }
    if (at(Op::Equal)) {
      // Defaults need minor version 13, one later than the parameter list itself.
      if (v_.minor < 13) invalid();
      advance();
      // A TypeVarTuple default may be unpacked, as in `*Ts = *tuple[int]`, hence the starred rule.
      p.default_value = p.kind == TypeParam::Kind::TypeVarTuple ? star_expression() : expression();
    }
    p.range = from(start);
    b_.tparams.push(p);
    if (!accept(Op::Comma)) break;
  }
  // `[]` skips the loop and must be refused before the closing bracket is accepted.
  if (b_.tparams.size_from(mark) == 0) fail_here("Type parameter list cannot be empty");
  expect(Op::RSqb, "]");
  // A parameter without a default after one with a default is refused only
  // when compiled: the syntax tree holds it.
  return b_.tparams.take(arena_, mark);
}

Stmt* Impl::function_def(uint32_t start, size_t decorators_mark, uint32_t keyword_start, bool is_async) {
  // Three positions are in play: `start` includes decorators and `async`, `keyword_start` leaves
  // out the decorators, and this one is the `def` itself, used for the error about a missing
  // block.
  const uint32_t def_kw = tok().start;
  advance();  // def
  Identifier name = ident();
  List<TypeParam> tps = type_params();
  expect(Op::LPar, "(");
  const Arguments* args = parameters(false);
  expect(Op::RPar, ")");
  Expr* returns = nullptr;
  if (accept(Op::Arrow)) returns = expression();
  List<Stmt*> body = block("function definition", def_kw);
  auto* s = mk<FunctionDef>(from(start));
  s->name = name;
  s->type_params = tps;
  s->args = args;
  s->body = body;
  // Parameters, return annotation and body have each cleared their own expressions by now, so only
  // the decorators remain above this mark.
  s->decorator_list = b_.exprs.take(arena_, decorators_mark);
  s->returns = returns;
  s->is_async = is_async;
  s->keyword_start = keyword_start;
  return s;
}

Stmt* Impl::class_def(uint32_t start, size_t decorators_mark) {
  const uint32_t kw = tok().start;
  advance();  // class
  Identifier name = ident();
  List<TypeParam> tps = type_params();
  auto* s = mk<ClassDef>(Range{start, start});
  // call_args() puts positional arguments and keyword arguments on two separate stacks, so each
  // needs its own mark.
  const size_t am = b_.exprs.mark(), km = b_.keywords.mark();
  if (at(Op::LPar)) {
    const uint32_t lpar = tok().start;
    advance();
    // Keeps `class A():` distinguishable from `class A:`, which have the same empty bases.
    s->has_parens = true;
    call_args(am, km, lpar, false);
    expect(Op::RPar, ")");
  }
  // The bases lie directly above the decorators on the same stack, so they must be taken first.
  // Otherwise the later take from `decorators_mark` would sweep them into the decorator list.
  s->bases = b_.exprs.take(arena_, am);
  s->keywords = b_.keywords.take(arena_, km);
  s->body = block("class definition", kw);
  // Replaces the placeholder now that the body has been read.
  s->range = from(start);
  s->name = name;
  s->type_params = tps;
  s->decorator_list = b_.exprs.take(arena_, decorators_mark);
  s->keyword_start = kw;
  return s;
}

const Arguments* Impl::parameters(bool lambda) {
  auto* a = arena_.make<Arguments>();
  const Op close = lambda ? Op::Colon : Op::RPar;
  // All ordinary parameters go into one run, and two indexes remember where `/` and `*` stood. For
  // `a, /, b, *, c`, `posonly` is 1 and `kwonly_from` is 2, which gives [a], [b] and [c]. The
  // `*args` and `**kwargs` parameters are kept outside the run.
  const size_t mark = b_.args.mark();
  size_t posonly = 0;  // count of positional-only parameters
  // SIZE_MAX means that no `*` has been seen; 0 is a real position, as in `*, a`.
  size_t kwonly_from = SIZE_MAX;
  bool seen_default = false, seen_slash = false;
  Arg* vararg = nullptr;
  Arg* kwarg = nullptr;
  auto one = [&](bool allow_star_annotation) {
    Arg p{};
    const uint32_t start = tok().start;
    p.arg = ident();
    // In a lambda the colon ends the parameters, so it must never be read as an annotation.
    if (!lambda && accept(Op::Colon)) {
      p.annotation = allow_star_annotation && at(Op::Star) && v_.minor >= 11 ? star_expression() : expression();
    }
    p.range = from(start);
    return p;
  };
  while (!at(close)) {
    if (kwarg) fail_here("arguments cannot follow var-keyword argument");
    if (at(Op::Slash)) {
      if (seen_slash) fail_here("/ may appear only once");
      if (kwonly_from != SIZE_MAX) fail_here("/ must be ahead of *");
      if (b_.args.size_from(mark) == 0) fail_here("at least one argument must precede /");
      seen_slash = true;
      posonly = b_.args.size_from(mark);
      advance();
    } else if (at(Op::Star)) {
      if (kwonly_from != SIZE_MAX) fail_here("* argument may appear only once");
      const uint32_t star = tok().start;
      advance();
      kwonly_from = b_.args.size_from(mark);
      if (at_name()) {
        vararg = arena_.make<Arg>(one(true));
      } else if (at(close) || (at(Op::Comma) && (is(peek(), close)))) {
        fail(Range{star, star + 1}, "named arguments must follow bare *");
      }
    } else if (at(Op::DoubleStar)) {
      advance();
      kwarg = arena_.make<Arg>(one(false));
    } else {
      Arg p = one(false);
      if (accept(Op::Equal)) {
        p.default_value = expression();
        // The rule on order applies only before the star: `*, a=1, b` is valid because
        // keyword-only parameters are matched by name.
        if (kwonly_from == SIZE_MAX) seen_default = true;
      } else if (seen_default && kwonly_from == SIZE_MAX) {
        fail(p.range, v_.minor >= 12 ? "parameter without a default follows parameter with a default"
                                     : "non-default argument follows default argument");
      }
      b_.args.push(p);
    }
    if (!accept(Op::Comma)) break;
  }
  // Catches what the check inside the loop lets through, such as `*, **kw`, where something
  // follows the star but no named parameter does.
  if (kwonly_from != SIZE_MAX && !vararg && b_.args.size_from(mark) == kwonly_from) {
    invalid();  // `*` with nothing after it
  }
  const size_t total = b_.args.size_from(mark);
  const size_t pos_end = kwonly_from == SIZE_MAX ? total : kwonly_from;
  // Split the region: [posonly) [args) [kwonly).
  std::vector<Arg> all(total);
  for (size_t i = 0; i < total; ++i) all[i] = b_.args.at(mark + i);
  // The parameters are now in `all`, so the shared stack can return to the height at which it was
  // found.
  b_.args.drop(mark);
  auto to_list = [&](size_t from, size_t to) -> List<Arg> {
    // An empty section costs no arena space.
    if (to <= from) return {};
    std::span<Arg> out = arena_.array<Arg>(to - from);
    std::copy(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to),
              out.begin());
    return {out.data(), out.size()};
  };
  a->posonlyargs = to_list(0, posonly);
  a->args = to_list(posonly, pos_end);
  a->kwonlyargs = to_list(pos_end, total);
  a->vararg = vararg;
  a->kwarg = kwarg;
  return a;
}

// ------------------------------------------------------------------ imports and names

std::string_view Impl::dotted_name() {
  const uint32_t start = tok().start;
  // Called to check and consume the name; its result is not needed, since the text is put together
  // from the source or the tokens below.
  ident();
  bool contiguous = true;
  while (at(Op::Dot)) {
    // A token that does not start where the last one ended has white space before it. Both sides
    // of the dot are tested, so `a .b` and `a. b` are noticed too.
    if (tok().start != prev_end_) contiguous = false;
    advance();
    if (tok().start != prev_end_) contiguous = false;
    ident();
  }
  // The usual case needs no copy: a name written without gaps and in ASCII is already correct in
  // the source.
  std::string_view whole = text(Range{start, prev_end_});
  bool ascii = true;
  for (char c : whole) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (contiguous && ascii) return whole;
  // Rebuild "a.b" from the names (white space between them, or names to normalise).
  std::string out;
  // Steps back from the current token to the first one at or after `start`. The tokens in between
  // are joined, so `a . b` becomes "a.b".
  size_t j = i_;
  while (j > 0 && toks_[j - 1].start >= start) --j;
  for (size_t k = j; k < i_; ++k) {
    if (toks_[k].kind == Tok::Op)
      out += '.';
    else
      out += ident_text(toks_[k]);
  }
  return arena_.copy(out);
}

Stmt* Impl::import_stmt() {
  const uint32_t start = tok().start;
  advance();
  const size_t mark = b_.aliases.mark();
  while (true) {
    const uint32_t as = tok().start;
    Alias a{};
    a.name = dotted_name();
    if (accept(Kw::As)) a.asname = ident();
    a.range = from(as);
    b_.aliases.push(a);
    if (!accept(Op::Comma)) break;
  }
  auto* s = mk<Import>(from(start));
  s->names = b_.aliases.take(arena_, mark);
  return s;
}

Stmt* Impl::from_stmt() {
  const uint32_t start = tok().start;
  advance();
  uint32_t level = 0;
  while (at(Op::Dot) || at(Op::Ellipsis)) {
    // Three dots may arrive as a single Ellipsis token, so `from ....a` counts 3 + 1 = 4 levels.
    level += at(Op::Dot) ? 1 : 3;
    advance();
  }
  std::string_view module;
  // The module may be left out only after dots. `from . import x` gives level 1 and an empty name,
  // while `from import x` is refused.
  if (!at(Kw::Import))
    module = dotted_name();
  else if (level == 0)
    invalid();
  expect(Kw::Import, "import");
  const size_t mark = b_.aliases.mark();
  if (at(Op::Star)) {
    Alias a{};
    a.name = "*";
    a.range = Range{tok().start, tok().end};
    advance();
    b_.aliases.push(a);
  } else {
    const bool parens = accept(Op::LPar);
    while (true) {
      const uint32_t as = tok().start;
      Alias a{};
      Identifier n = ident();
      a.name = n.id;
      if (accept(Kw::As)) a.asname = ident();
      a.range = from(as);
      b_.aliases.push(a);
      if (!accept(Op::Comma)) break;
      if (parens && at(Op::RPar)) break;
      // `from a import b,` is an error, but the same comma is fine inside parentheses, where the
      // check above ends the list.
      if (!parens && !at_name()) fail(from(start), "trailing comma not allowed without surrounding parentheses");
    }
    if (parens) expect(Op::RPar, ")");
  }
  auto* s = mk<ImportFrom>(from(start));
  s->module = module;
  s->names = b_.aliases.take(arena_, mark);
  s->level = level;
  return s;
}

// Both statements have the same syntax, so one method reads the names and the flag only picks the
// node type.
Stmt* Impl::global_stmt(bool nonlocal) {
  const uint32_t start = tok().start;
  advance();
  const size_t mark = b_.idents.mark();
  while (true) {
    b_.idents.push(ident());
    if (!accept(Op::Comma)) break;
  }
  List<Identifier> names = b_.idents.take(arena_, mark);
  if (nonlocal) {
    auto* s = mk<Nonlocal>(from(start));
    s->names = names;
    return s;
  }
  auto* s = mk<Global>(from(start));
  s->names = names;
  return s;
}

Stmt* Impl::type_alias() {
  const uint32_t start = tok().start;
  // simple_stmt() has already looked ahead to the name and the `[` or `=`, so `type` can be
  // consumed without a way back.
  advance();  // type
  const Token& nt = tok();
  // The alias name is stored as a Name expression; its range is read from the token before ident()
  // moves on.
  auto* name = mk<Name>(Range{nt.start, nt.end});
  name->id = ident().id;
  List<TypeParam> tps = type_params();
  expect(Op::Equal, "=");
  Expr* value = expression();
  auto* s = mk<TypeAlias>(from(start));
  s->name = name;
  s->type_params = tps;
  s->value = value;
  return s;
}

// ------------------------------------------------------------------ match

bool Impl::try_match_stmt() {
  const size_t save = i_;
  const uint32_t save_end = prev_end_;
  const uint32_t start = tok().start;
  // Subject elements of a failed attempt may be left above this mark and must be dropped, or an
  // enclosing expression list would pick them up.
  const size_t emark = b_.exprs.mark();
  Expr* subject = nullptr;
  try {
    advance();  // match
    const uint32_t ss = tok().start;
    Expr* first = star_named_expression();
    if (at(Op::Comma)) {
      b_.exprs.push(first);
      while (accept(Op::Comma)) {
        // Allows a trailing comma: `match a,:` has a tuple of one element as its subject.
        if (!starts_expression(tok())) break;
        b_.exprs.push(star_named_expression());
      }
      auto* t = mk<Tuple>(from(ss));
      t->elts = b_.exprs.take(arena_, emark);
      subject = t;
    } else {
      // A starred subject makes sense only as part of a tuple, so `match *a:` is refused while
      // `match *a, b:` is accepted.
      if (first->kind == ExprKind::Starred) invalid();
      subject = first;
    }
    // A colon alone does not prove a match statement, since `match[x]: int` is an annotated
    // subscript. Only a newline, an indent and `case` after it settle the question.
    if (!at(Op::Colon) || !(peek().kind == Tok::Newline) || peek(2).kind != Tok::Indent || !is(peek(3), Kw::Case)) {
      invalid();
    }
  } catch (const SyntaxFail&) {
    i_ = save;
    prev_end_ = save_end;
    b_.exprs.drop(emark);
    return false;
  }
  // Kept outside the try on purpose of control flow: from here on this is certainly a match
  // statement, so a syntax error in a case must reach the caller instead of being swallowed and
  // the text parsed again as an expression.
  b_.stmts.push(match_body(start, subject));
  return true;
}

}  // namespace quon::py::ast::detail
