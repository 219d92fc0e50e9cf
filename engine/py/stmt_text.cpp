// The canonical text and the bindings of every statement kind but `def` and
// `class` (whose structure is in ast_analyzer.cpp), with their headers'
// pieces: decorators, type parameters, parameters and match patterns.
//
// Every statement's text ends with a newline; a compound statement writes one
// more after its last body. Expressions are written by expr_text.cpp.
#include <optional>

#include "infra/fatal.hpp"
#include "infra/log.hpp"
#include "py/ast_analyzer.hpp"

namespace quon::py {

namespace {

using K = UseContext::Kind;

// The parser nests an `elif` as an If inside the `orelse` of the one before it. The flag tells it
// from an `else:` block that holds a lone `if`.
bool is_elif_clause(const ast::Stmt& s) { return s.kind == ast::StmtKind::If && s.as<ast::If>()->is_elif; }

// The constant text of a string literal (all parts concatenated).
std::optional<std::string_view> string_value(const ast::Expr& e) {
  // The view points into the tree node, so it is valid as long as the tree is. Any other kind of
  // expression gives nullopt, which keeps "not a string" apart from an empty string.
  if (const auto* s = e.as<ast::StringLit>()) return s->value;
  return std::nullopt;
}

bool is_name(const ast::Expr& e, std::string_view id) {
  const auto* n = e.as<ast::Name>();
  return n != nullptr && n->id == id;
}

}  // namespace

// Writes the name list of both import forms and ends the line. It binds nothing: the callers hand
// the whole statement to the import hooks afterwards.
void AstAnalyzer::write_aliases(ast::List<ast::Alias> names) {
  bool first = true;
  for (const ast::Alias& a : names) {
    if (!first) w().write(", ");
    first = false;
    w().write(a.name);
    if (!a.asname.id.empty()) {
      w().write(" as ");
      w().write(a.asname.id);
    }
  }
  w().write_nl();
}

void AstAnalyzer::visit_decorators(ast::List<ast::Expr*> decorators) {
  for (const ast::Expr* d : decorators) {
    w().write("@");
    // Python calls a decorator with the function or class it decorates, so the expression is
    // visited as a call even when it is a bare name.
    visit_expr(*d, UseContext::of(K::Call));
    w().write_nl();
  }
}

namespace {

// A type parameter's default (`T = int`, 3.13), on trees that carry it.
template <class P>
const ast::Expr* type_param_default(const P& p) {
  // The check depends on the template parameter, so the branch not taken is never instantiated and
  // a tree without the field still compiles. In a plain function the missing member would be an
  // error.
  if constexpr (requires { p.default_value; }) {
    return p.default_value;
  } else {
    return nullptr;
  }
}

}  // namespace

// An example of the result is `[T: int = str, *Ts, **P]`. An empty list writes nothing at all, not
// even the brackets.
void AstAnalyzer::visit_type_params(ast::List<ast::TypeParam> params) {
  // Written, unlike a plain rendering would need: a bound is checked by type
  // checkers only, but the parameters exist at run time (`__type_params__`).
  if (params.empty()) return;
  w().write("[");
  bool first = true;
  for (const ast::TypeParam& p : params) {
    if (!first) w().write(", ");
    first = false;
    switch (p.kind) {
      case ast::TypeParam::Kind::TypeVar:
        w().write(p.name.id);
        if (p.bound != nullptr) {
          w().write(": ");
          visit_annotation(*p.bound);
        }
        break;
      case ast::TypeParam::Kind::TypeVarTuple:
        w().write("*");
        w().write(p.name.id);
        break;
      case ast::TypeParam::Kind::ParamSpec:
        w().write("**");
        w().write(p.name.id);
        break;
    }
    // Placed after the switch because all three kinds may carry a default; it follows the bound
    // when there is one.
    if (const ast::Expr* d = type_param_default(p)) {
      w().write(" = ");
      visit_annotation(*d);
    }
  }
  w().write("]");
}

// The prefix is "", "*" or "**". The separating comma is written here, before the parameter, so
// callers must pass `first` as true only while nothing precedes it in the list.
void AstAnalyzer::visit_param(const ast::Arg& arg, bool first, std::string_view prefix) {
  if (!first) w().write(", ");
  w().write(prefix);
  w().write(arg.arg.id);
  if (arg.annotation != nullptr) {
    w().write(": ");
    visit_annotation(*arg.annotation);
  }
}

void AstAnalyzer::visit_param_with_default(const ast::Arg& arg, bool first) {
  visit_param(arg, first, "");
  if (arg.default_value != nullptr) {
    w().write(" = ");
    visit_expr(*arg.default_value, UseContext::of(K::Value));
  }
}

// Writes text and binds no parameter name; bind_parameters does that. For `(a, /, b, *, c=1,
// **kw)` the result is `a, /, b, *, c = 1, **kw`, with `first` carried through all the groups so
// that commas fall only between entries.
void AstAnalyzer::visit_parameters(const ast::Arguments& args) {
  bool first = true;
  for (const ast::Arg& a : args.posonlyargs) {
    visit_param_with_default(a, first);
    first = false;
  }
  // The slash follows at least one parameter here, so its comma needs no check of `first`.
  if (!args.posonlyargs.empty()) w().write(", /");
  for (const ast::Arg& a : args.args) {
    visit_param_with_default(a, first);
    first = false;
  }
  if (args.vararg != nullptr) {
    visit_param(*args.vararg, first, "*");
    first = false;
  } else if (!args.kwonlyargs.empty()) {
    // Without a `*args`, a bare star must mark where the keyword-only parameters start, or they
    // would read as ordinary ones. For `(*, a)` nothing precedes the star and it gets no comma.
    w().write(first ? "*" : ", *");
    first = false;
  }
  for (const ast::Arg& a : args.kwonlyargs) {
    visit_param_with_default(a, first);
    first = false;
  }
  if (args.kwarg != nullptr) visit_param(*args.kwarg, first, "**");
}

// Does nothing where the current mode does not bind. Otherwise the name is interned first, and the
// hook is told that the binding is unconditional only when the mode is TopLevel.
void AstAnalyzer::bind_handler_or_local(std::string_view name, uint32_t offset) {
  if (!binds()) return;
  hooks_.bind_local(arena_.intern_str(name), offset, mode_ == BodyMode::TopLevel, ctx());
}

// Reports only the names, each at its own offset; defaults and annotations are not looked at. The
// starred parameters come last, so the order differs from the written one when there are
// keyword-only parameters.
void AstAnalyzer::bind_parameters(const ast::Arguments& args) {
  for (const ast::Arg& a : args.posonlyargs) bind_handler_or_local(a.arg.id, a.arg.range.start);
  for (const ast::Arg& a : args.args) bind_handler_or_local(a.arg.id, a.arg.range.start);
  for (const ast::Arg& a : args.kwonlyargs) bind_handler_or_local(a.arg.id, a.arg.range.start);
  if (args.vararg != nullptr) bind_handler_or_local(args.vararg->arg.id, args.vararg->arg.range.start);
  if (args.kwarg != nullptr) bind_handler_or_local(args.kwarg->arg.id, args.kwarg->arg.range.start);
}

void AstAnalyzer::bind_capture(const ast::Identifier& name) {
  // An empty name stands for the wildcard, in `_`, `*_` or a mapping without `**rest`, and the
  // wildcard binds nothing.
  if (!name.id.empty()) bind_handler_or_local(name.id, name.range.start);
}

// Patterns are written with their whole structure: the arity of a sequence,
// the singleton, the keyword of a class pattern and every capture name decide
// whether and how a case matches.
void AstAnalyzer::visit_pattern(const ast::Pattern& p) {
  // Value patterns and mapping keys are compared by equality, which can run an `__eq__` method, so
  // their uses are recorded under that protocol. Class references share this context.
  const auto eq = UseContext::proto("eq");
  // Writes patterns separated by commas and returns whether the list is still empty. The class
  // pattern needs this to decide on a comma before its first keyword: `C(a, k=b)` against
  // `C(k=b)`.
  auto list = [&](ast::List<ast::Pattern*> ps, bool first) {
    for (const ast::Pattern* sub : ps) {
      if (!first) w().write(", ");
      first = false;
      visit_pattern(*sub);
    }
    return first;
  };
  switch (p.kind) {
    case ast::PatternKind::MatchValue: visit_expr(*p.as<ast::MatchValue>()->value, eq); break;
    case ast::PatternKind::MatchSingleton:
      // `None`, `True` and `False` are matched by identity, not equality, so they are visited as
      // plain values and not with `eq`.
      visit_expr_no_parens(*p.as<ast::MatchSingleton>()->value, UseContext::of(K::Value));
      break;
    case ast::PatternKind::MatchSequence:
      // `case a, b`, `case (a, b)` and `case [a, b]` match the same subjects, so all of them get
      // the bracketed form.
      w().write("[");
      list(p.as<ast::MatchSequence>()->patterns, true);
      w().write("]");
      break;
    case ast::PatternKind::MatchMapping: {
      const auto* m = p.as<ast::MatchMapping>();
      w().write("{");
      for (size_t i = 0; i < m->keys.size(); ++i) {
        if (i != 0) w().write(", ");
        visit_expr(*m->keys[i], eq);
        w().write(": ");
        // Keys and patterns are parallel lists. The bound check keeps a shorter pattern list from
        // being read past its end.
        if (i < m->patterns.size()) visit_pattern(*m->patterns[i]);
      }
      if (!m->rest.id.empty()) {
        w().write(m->keys.empty() ? "**" : ", **");
        w().write(m->rest.id);
        bind_capture(m->rest);
      }
      w().write("}");
      break;
    }
    case ast::PatternKind::MatchClass: {
      const auto* c = p.as<ast::MatchClass>();
      visit_expr(*c->cls, eq);
      w().write("(");
      bool first = list(c->patterns, true);
      for (size_t i = 0; i < c->kwd_patterns.size(); ++i) {
        if (!first) w().write(", ");
        first = false;
        if (i < c->kwd_attrs.size()) w().write(c->kwd_attrs[i].id);
        w().write("=");
        visit_pattern(*c->kwd_patterns[i]);
      }
      w().write(")");
      break;
    }
    case ast::PatternKind::MatchStar: {
      const auto* s = p.as<ast::MatchStar>();
      w().write("*");
      w().write(s->name.id.empty() ? "_" : s->name.id);
      bind_capture(s->name);
      break;
    }
    case ast::PatternKind::MatchAs: {
      const auto* a = p.as<ast::MatchAs>();
      // The outer name is bound before the walk goes inside, so `[a, b] as c` reports c, then a,
      // then b.
      bind_capture(a->name);
      if (a->pattern != nullptr) {
        // The parentheses show how far the `as` reaches: `(A | B as x)` names the whole choice,
        // while `A | (B as x)` names only its last alternative.
        w().write("(");
        visit_pattern(*a->pattern);
        w().write(" as ");
        w().write(a->name.id);
        w().write(")");
      } else {
        w().write(a->name.id.empty() ? "_" : a->name.id);
      }
      break;
    }
    case ast::PatternKind::MatchOr: {
      bool first = true;
      for (const ast::Pattern* alt : p.as<ast::MatchOr>()->patterns) {
        if (!first) w().write(" | ");
        first = false;
        visit_pattern(*alt);
      }
      break;
    }
  }
}

bool AstAnalyzer::is_main_test(const ast::Expr& test) const {
  // One matching operand is enough, whether the operator is `and` or `or`, and nested boolean
  // expressions are searched too: `__name__ == "__main__" and DEBUG` counts as a main test.
  if (const auto* b = test.as<ast::BoolOp>()) {
    for (const ast::Expr* v : b->values)
      if (is_main_test(*v)) return true;
    return false;
  }
  const auto* c = test.as<ast::Compare>();
  if (c == nullptr || c->ops.empty() || c->comparators.empty()) return false;
  // Only the first comparison of a chain is examined, and only `==` and `is` count.
  if (c->ops[0] != ast::CmpOp::Eq && c->ops[0] != ast::CmpOp::Is) return false;
  const ast::Expr& l = *c->left;
  const ast::Expr& r = *c->comparators[0];
  const auto main = [](const ast::Expr& e) { return string_value(e) == std::optional<std::string_view>("__main__"); };
  // Both orders are accepted, `__name__ == "__main__"` and `"__main__" == __name__`. An operand
  // that is no string gives nullopt, which never equals the wanted text.
  return (is_name(l, "__name__") && main(r)) || (main(l) && is_name(r, "__name__"));
}

bool AstAnalyzer::is_typechecking_test(const ast::Expr& test) {
  if (is_name(test, "TYPE_CHECKING")) return true;
  // `typing.TYPE_CHECKING`, and the same through an alias of the module
  // (`import typing as t`) or typing_extensions: any module name will do.
  const auto* a = test.as<ast::Attribute>();
  // The part before the dot must be a plain name, so `a.b.TYPE_CHECKING` is not recognised, and
  // neither is `not TYPE_CHECKING`.
  return a != nullptr && a->attr.id == "TYPE_CHECKING" && a->value->kind == ast::ExprKind::Name;
}

void AstAnalyzer::visit_try(const ast::Try& t) {
  w().write("try:");
  w().write_nl();
  visit_body(t.body, BodyMode::TryBody);
  // Code objects made in the handlers come after those of the else body.
  std::optional<std::vector<CodeObject*>> outer = std::move(pending_objects_);
  // Moving from an optional leaves it engaged, so a new empty list is made explicitly. Until the
  // old one is put back, objects queued here belong to the handlers alone.
  pending_objects_.emplace();
  for (const ast::ExceptHandler& h : t.handlers) {
    // `except*` splits exception groups; `except` does not.
    w().write(t.is_star ? "except* " : "except ");
    // A bare `except:` has no type and comes out as `except :`, since the space belongs to the
    // keyword's text.
    if (h.type != nullptr) visit_expr(*h.type, UseContext::proto("trycheck"));
    if (!h.name.id.empty()) {
      w().write(" as ");
      w().write(h.name.id);
    }
    w().write(":");
    w().write_nl();
    // The name is bound only when the handler runs: never unconditionally.
    if (!h.name.id.empty() && binds()) {
      // The hook is called directly because bind_handler_or_local takes the flag from the mode,
      // which can be TopLevel around the try statement.
      hooks_.bind_local(arena_.intern_str(h.name.id), h.name.range.start, false, ctx());
    }
    visit_body(h.body, BodyMode::Branch);
  }
  std::vector<CodeObject*> handler_objects = std::move(*pending_objects_);
  // The outer list must be back before the else body is visited, so that the objects of that body
  // are not mixed with those of the handlers. The saved ones are attached after it, and before the
  // finally body. This also lets try statements nest.
  pending_objects_ = std::move(outer);
  if (!t.orelse.empty()) {
    w().write("else:");
    w().write_nl();
    visit_body(t.orelse, BodyMode::Branch);
  }
  for (CodeObject* obj : handler_objects) attach(obj);
  if (!t.finalbody.empty()) {
    w().write("finally:");
    w().write_nl();
    // A finally body runs on every path out of the statement, so it is visited as TopLevel, unlike
    // the handlers and the else body, which are branches.
    visit_body(t.finalbody, BodyMode::TopLevel);
  }
  w().write_nl();
}

// Handles compound statements too, apart from `def` and `class`. Each case returns once its text
// is written and its names are bound; only the two excluded kinds leave the switch and reach the
// fatal call at the end.
void AstAnalyzer::visit_simple_stmt(const ast::Stmt& stmt) {
  switch (stmt.kind) {
    case ast::StmtKind::Expr:
      visit_expr_no_parens(*stmt.as<ast::ExprStmt>()->value, UseContext::of(K::Statement));
      w().write_nl();
      return;
    case ast::StmtKind::Pass:
      w().write("pass");
      w().write_nl();
      return;
    case ast::StmtKind::Break:
      w().write("break");
      w().write_nl();
      return;
    case ast::StmtKind::Continue:
      w().write("continue");
      w().write_nl();
      return;
    case ast::StmtKind::Return: {
      const auto* r = stmt.as<ast::Return>();
      // A bare `return` keeps the trailing space, and `return None` is a different text although
      // both return the same value.
      w().write("return ");
      if (r->value != nullptr) visit_expr(*r->value, UseContext::of(K::Value));
      w().write_nl();
      return;
    }
    case ast::StmtKind::Delete: {
      w().write("del ");
      bool first = true;
      for (const ast::Expr* t : stmt.as<ast::Delete>()->targets) {
        if (!first) w().write(", ");
        first = false;
        visit_expr(*t, UseContext::of(K::Store));
        // `del x` makes x a local name of its scope just as an assignment does, so the target is
        // bound, with no value to pass on.
        bind_expr(*t, false, false, nullptr);
      }
      w().write_nl();
      return;
    }
    case ast::StmtKind::Assign: {
      const auto* a = stmt.as<ast::Assign>();
      for (const ast::Expr* t : a->targets) {
        visit_expr(*t, UseContext::of(K::Store));
        w().write(" = ");
      }
      visit_expr(*a->value, UseContext::of(K::Value));
      w().write_nl();
      // Binding waits until the value has been visited, which is the order Python uses: in `x =
      // f(x)` the argument is the old x. Every target of `a = b = v` gets the same value node.
      for (const ast::Expr* t : a->targets) bind_expr(*t, false, false, a->value);
      // Records the module's export list, only from live analysed code and only when `__all__` is
      // the first target.
      if (!skip_analysis_ && !dead_ && mode_ != BodyMode::TypeCheckingOnly && mode_ != BodyMode::Annotation &&
          !a->targets.empty() && is_name(*a->targets[0], "__all__")) {
        const ast::Expr& v = *a->value;
        ast::List<ast::Expr*> elts;
        bool display = false;
        // Only a list or tuple display can be read statically. For any other value `display` stays
        // false and the names recorded earlier are left alone.
        if (const auto* l = v.as<ast::ListExpr>()) elts = l->elts, display = true;
        if (const auto* t = v.as<ast::Tuple>()) elts = t->elts, display = true;
        std::vector<std::string_view> names;
        for (const ast::Expr* e : elts) {
          const auto s = string_value(*e);
          // A single element that is not a string literal makes the whole list unknown, so no
          // partial list is stored.
          if (!s) {
            display = false;
            break;
          }
          names.push_back(arena_.intern_str(*s));
        }
        if (display) {
          // A later assignment replaces the earlier names. An empty display also sets the flag,
          // which keeps `__all__ = []` apart from a module that has no `__all__`.
          all_names_ = std::move(names);
          has_all_ = true;
        }
      }
      return;
    }
    case ast::StmtKind::AugAssign: {
      const auto* a = stmt.as<ast::AugAssign>();
      visit_expr(*a->target, UseContext::of(K::Store));
      w().write(" ");
      w().write(operator_text(a->op));
      w().write("= ");
      visit_expr(*a->value, UseContext::of(K::Value));
      w().write_nl();
      bind_expr(*a->target, false, false, a->value);
      return;
    }
    case ast::StmtKind::AnnAssign: {
      const auto* a = stmt.as<ast::AnnAssign>();
      // `(x): int` stores no annotation, `x: int` does: keep them apart.
      if (!a->simple && a->target->kind == ast::ExprKind::Name) w().write("(");
      visit_expr(*a->target, UseContext::of(K::Store));
      if (!a->simple && a->target->kind == ast::ExprKind::Name) w().write(")");
      w().write(": ");
      visit_annotation(*a->annotation);
      if (a->value != nullptr) {
        w().write(" = ");
        visit_expr(*a->value, UseContext::of(K::Value));
      }
      w().write_nl();
      // The target is bound even without a value: `x: int` alone already makes x a name of its
      // scope. The value passed on is then null.
      bind_expr(*a->target, false, false, a->value);
      return;
    }
    case ast::StmtKind::TypeAlias: {
      const auto* t = stmt.as<ast::TypeAlias>();
      w().write("type ");
      visit_expr(*t->name, UseContext::of(K::Store));
      visit_type_params(t->type_params);
      w().write(" = ");
      visit_expr(*t->value, UseContext::of(K::Value));
      w().write_nl();
      bind_expr(*t->name, true, false, t->value);
      return;
    }
    case ast::StmtKind::For: {
      const auto* f = stmt.as<ast::For>();
      // The mode changes before the header, so the target is bound in the loop's mode, as an empty
      // iterable would never assign it. The previous mode has to be restored at the end of the
      // case.
      const BodyMode prev = enter_mode(BodyMode::Loop);
      w().write(f->is_async ? "async for " : "for ");
      visit_expr(*f->target, UseContext::of(K::Target));
      w().write(" in ");
      visit_expr(*f->iter, UseContext::of(K::Iter));
      w().write(":");
      w().write_nl();
      // Comes after the iterable, which is evaluated before the target is first assigned, and
      // before the body, which reads the target.
      bind_expr(*f->target, false, false, f->iter);
      visit_body(f->body, BodyMode::TopLevel);
      if (!f->orelse.empty()) {
        w().write("else:");
        w().write_nl();
        visit_body(f->orelse, BodyMode::Branch);
      }
      w().write_nl();
      mode_ = prev;
      return;
    }
    case ast::StmtKind::While: {
      const auto* wh = stmt.as<ast::While>();
      const BodyMode prev = enter_mode(BodyMode::Loop);
      w().write("while ");
      // The condition is tested for truth, which can run a `__bool__` method, so the use is
      // recorded under that protocol. The tests of `if`, `assert` and case guards do the same.
      visit_expr(*wh->test, UseContext::proto("bool"));
      w().write(":");
      w().write_nl();
      visit_body(wh->body, BodyMode::TopLevel);
      if (!wh->orelse.empty()) {
        w().write("else:");
        w().write_nl();
        visit_body(wh->orelse, BodyMode::Branch);
      }
      w().write_nl();
      mode_ = prev;
      return;
    }
    case ast::StmtKind::If: {
      const auto* i = stmt.as<ast::If>();
      BodyMode body_mode = BodyMode::Branch;
      // Inside a function the body stays a function body, and the main and type-checking tests are
      // not tried at all.
      if (mode_ == BodyMode::FunctionBody) {
        body_mode = BodyMode::FunctionBody;
      } else if (is_main_test(*i->test)) {
        body_mode = BodyMode::MainBlock;
        QUON_LOG_DEBUG(ANALYZER_LOG_TARGET, "{} detected main block in module; is_entrypoint={}",
                       hooks_.format_range(i->test->range), (module_.inner->flags & core::ModuleCore::ENTRYPOINT) != 0);
        hooks_.main_block(i->test->range);
      } else if (is_typechecking_test(*i->test)) {
        body_mode = BodyMode::TypeCheckingOnly;
      }
      w().write("if ");
      visit_expr(*i->test, UseContext::proto("bool"));
      w().write(":");
      w().write_nl();
      visit_body(i->body, body_mode);
      // The chain is followed in a loop instead of by recursion, so it gets one closing newline as
      // a whole. For `if a / elif b / else`, the first round writes `elif b:` and moves on to its
      // `orelse`; the second writes `else:` and stops.
      ast::List<ast::Stmt*> orelse = i->orelse;
      while (!orelse.empty()) {
        if (orelse.size() == 1 && is_elif_clause(*orelse[0])) {
          const auto* elif = orelse[0]->as<ast::If>();
          w().write("elif ");
          visit_expr(*elif->test, UseContext::proto("bool"));
          w().write(":");
          w().write_nl();
          visit_body(elif->body, BodyMode::Branch);
          orelse = elif->orelse;
          continue;
        }
        w().write("else:");
        w().write_nl();
        visit_body(orelse, BodyMode::Branch);
        break;
      }
      w().write_nl();
      return;
    }
    case ast::StmtKind::With: {
      const auto* wi = stmt.as<ast::With>();
      w().write(wi->is_async ? "async with " : "with ");
      bool first = true;
      for (const ast::WithItem& item : wi->items) {
        if (!first) w().write(", ");
        first = false;
        visit_expr(*item.context_expr, UseContext::proto("enter"));
        if (item.optional_vars != nullptr) {
          w().write(" as ");
          visit_expr(*item.optional_vars, UseContext::of(K::Target));
        }
      }
      w().write(":");
      w().write_nl();
      // The names are bound in a second pass, once the header is complete and before the body that
      // reads them.
      for (const ast::WithItem& item : wi->items) {
        if (item.optional_vars != nullptr) bind_expr(*item.optional_vars, false, false, item.context_expr);
      }
      visit_body(wi->body, BodyMode::TopLevel);
      w().write_nl();
      return;
    }
    case ast::StmtKind::Match: {
      const auto* m = stmt.as<ast::Match>();
      w().write("match ");
      visit_expr(*m->subject, UseContext::of(K::Value));
      w().write(":");
      w().write_nl();
      // Cases sit one level deeper than `match`, and this indentation is kept by hand, so it must
      // be undone after the last case.
      w().indent_in();
      for (const ast::MatchCase& c : m->cases) {
        w().write("case ");
        // The captures are bound while the pattern is written, so they come before the guard and
        // the body that read them.
        visit_pattern(*c.pattern);
        if (c.guard != nullptr) {
          w().write(" if ");
          visit_expr(*c.guard, UseContext::proto("bool"));
        }
        w().write(":");
        w().write_nl();
        visit_body(c.body, BodyMode::Branch);
      }
      w().indent_out();
      w().write_nl();
      return;
    }
    case ast::StmtKind::Raise: {
      const auto* r = stmt.as<ast::Raise>();
      w().write("raise ");
      // Raising a class creates an instance of it, so the expression is visited as a call. A bare
      // `raise` has neither part.
      if (r->exc != nullptr) visit_expr(*r->exc, UseContext::of(K::Call));
      if (r->cause != nullptr) {
        w().write(" from ");
        visit_expr(*r->cause, UseContext::of(K::Value));
      }
      w().write_nl();
      return;
    }
    case ast::StmtKind::Try: return visit_try(*stmt.as<ast::Try>());
    case ast::StmtKind::Assert: {
      const auto* a = stmt.as<ast::Assert>();
      w().write("assert ");
      visit_expr(*a->test, UseContext::proto("bool"));
      if (a->msg != nullptr) {
        w().write(", ");
        visit_expr(*a->msg, UseContext::proto("str"));
      }
      w().write_nl();
      return;
    }
    case ast::StmtKind::Import: {
      const auto* im = stmt.as<ast::Import>();
      w().write("import ");
      write_aliases(im->names);
      if (binds()) {
        // The second argument is true for imports that do not run when the module is merely
        // loaded: those in functions and in the main block.
        hooks_.handle_import(*im, mode_ == BodyMode::FunctionBody || mode_ == BodyMode::MainBlock, ctx());
      }
      return;
    }
    case ast::StmtKind::ImportFrom: {
      const auto* im = stmt.as<ast::ImportFrom>();
      w().write("from ");
      // One dot per level: level 2 with module `pkg` gives `from ..pkg import`, and level 1 with
      // an empty module gives `from . import`.
      for (uint32_t i = 0; i < im->level; ++i) w().write(".");
      w().write(im->module);
      w().write(" import ");
      write_aliases(im->names);
      // Does not ask binds(): an import under a TYPE_CHECKING test still goes to the hook, as a
      // deferred one.
      if (dead_ || mode_ == BodyMode::Annotation) return;
      const bool deferred =
          mode_ == BodyMode::FunctionBody || mode_ == BodyMode::MainBlock || mode_ == BodyMode::TypeCheckingOnly;
      // With analysis skipped, deferred imports are dropped, but those that run at load time still
      // reach the hook.
      if (deferred && skip_analysis_) return;
      hooks_.handle_import_from(*im, deferred, ctx());
      return;
    }
    case ast::StmtKind::Global: {
      w().write("global ");
      bool first = true;
      for (const ast::Identifier& n : stmt.as<ast::Global>()->names) {
        if (!first) w().write(", ");
        first = false;
        w().write(n.id);
      }
      w().write_nl();
      // A declaration: it holds for the whole scope, whatever the mode.
      for (const ast::Identifier& n : stmt.as<ast::Global>()->names) {
        // Legal but without effect at module level, so it is only logged and the name is bound all
        // the same.
        if (scope_module_level_) {
          QUON_LOG_WARN(ANALYZER_LOG_TARGET, "{}: Unneeded global binding of symbol {} in global scope",
                        hooks_.format_range(n.range), n.id);
        }
        hooks_.bind_global(n, ctx());
      }
      return;
    }
    case ast::StmtKind::Nonlocal: {
      w().write("nonlocal ");
      bool first = true;
      for (const ast::Identifier& n : stmt.as<ast::Nonlocal>()->names) {
        if (!first) w().write(", ");
        first = false;
        w().write(n.id);
      }
      w().write_nl();
      // Every name is reported at the start of the statement, not at its own position, and only
      // where the mode binds.
      for (const ast::Identifier& n : stmt.as<ast::Nonlocal>()->names) bind_handler_or_local(n.id, stmt.range.start);
      return;
    }
    // Listed by name instead of under a `default`, so a compiler that checks enum switches can
    // point out a kind added later.
    case ast::StmtKind::FunctionDef:
    case ast::StmtKind::ClassDef: break;
  }
  infra::fatal("canonical text: def and class reached the simple statement writer");
}

}  // namespace quon::py
