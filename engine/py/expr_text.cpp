// The canonical text of expressions, with a fixed parenthesisation (every
// compound expression in parentheses; names, literals and displays bare),
// decoded string values, exact decimal integers and positional floats; the
// uses of names and attribute chains; the binding of assignment targets; the
// scopes and code objects of lambdas and comprehensions; and registries, the
// module-level dict displays whose items become units of their own.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "infra/log.hpp"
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
  static constexpr std::string_view texts[] = {" == ", " != ", " < ",      " <= ", " > ",
                                               " >= ", " is ", " is not ", " in ", " not in "};
  return texts[static_cast<size_t>(op)];
}

bool written_bare(ast::ExprKind k) {
  using E = ast::ExprKind;
  switch (k) {
    case E::Dict:
    case E::Set:
    case E::ListComp:
    case E::SetComp:
    case E::DictComp:
    case E::JoinedStr:
    case E::StringLit:
    case E::BytesLit:
    case E::IntLit:
    case E::FloatLit:
    case E::ComplexLit:
    case E::BoolLit:
    case E::NoneLit:
    case E::EllipsisLit:
    case E::Starred:
    case E::Name:
    case E::List:
    case E::Slice: return true;
    default: return false;
  }
}

// The shortest decimal text that reads back as the same double, in
// positional notation (1e-5 reads 0.00001, 1e22 reads 10000000000000000000000).
std::string positional(double v) {
  if (std::isinf(v)) return std::signbit(v) ? "-inf" : "inf";
  if (std::isnan(v)) return "nan";
  // The longest fixed form is the smallest subnormal: "0.", 323 zeros, "5".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buf, end) : fmt::format("{}", v);
}

std::string float_text(double v) {
  std::string s = positional(v);
  if (std::isfinite(v) && v - std::trunc(v) == 0.0) s += ".0";
  return s;
}

std::string complex_text(double imag) {
  return fmt::format("0{}{}j", std::signbit(imag) ? "-" : "+", positional(std::fabs(imag)));
}

}  // namespace

namespace {

// Methods that change the list, dict, set or deque they are called on, and
// the usual names of a registry object's filling methods.
bool changes_container(std::string_view method) {
  static constexpr std::string_view names[] = {
      "append",
      "extend",
      "insert",
      "remove",
      "pop",
      "clear",
      "sort",
      "reverse",  // list
      "add",
      "discard",
      "update",
      "difference_update",
      "intersection_update",  // set
      "symmetric_difference_update",
      "setdefault",
      "popitem",  // set, dict
      "appendleft",
      "extendleft",
      "popleft",
      "rotate",  // deque
      "__setitem__",
      "__delitem__",
      "__setattr__",
      "__delattr__",
      "register",
      "unregister",
  };
  return std::find(std::begin(names), std::end(names), method) != std::end(names);
}

// The name, or attribute chain on a name, whose value an expression reaches
// into: `REG` of `REG[k]`, `mod.REG` of `mod.REG[k].items`; null when there
// is none (`f().x`).
const ast::Expr* container_of(const ast::Expr& e) {
  std::vector<const ast::Expr*> path{&e};
  for (;;) {
    const ast::Expr* cur = path.back();
    if (const auto* s = cur->as<ast::Subscript>()) {
      path.push_back(s->value);
    } else if (const auto* a = cur->as<ast::Attribute>()) {
      path.push_back(a->value);
    } else {
      break;
    }
  }
  if (path.back()->kind != ast::ExprKind::Name) return nullptr;
  // Outward from the name while the links are attributes.
  size_t i = path.size() - 1;
  while (i > 0 && path[i - 1]->kind == ast::ExprKind::Attribute) --i;
  return path[i];
}

}  // namespace

void AstAnalyzer::record_use(const ast::Expr& e, UseContext use) {
  if (use.is(K::Target) && e.kind == ast::ExprKind::Name) return;
  if (binds()) hooks_.record_use(e, use, ctx());
}

void AstAnalyzer::bind_expr(const ast::Expr& target, bool definition, bool named_expr, const ast::Expr* value) {
  if (!binds()) return;
  const ast::Expr* t = &target;
  while (const auto* st = t->as<ast::Starred>()) t = st->value;
  switch (t->kind) {
    case ast::ExprKind::Name: return hooks_.bind_target(*t, value, definition, named_expr, ctx());
    case ast::ExprKind::Attribute: {
      const auto* a = t->as<ast::Attribute>();
      return bind_attr_target(*a->value, a->attr, definition, named_expr);
    }
    case ast::ExprKind::List:
      for (const ast::Expr* el : t->as<ast::ListExpr>()->elts) bind_expr(*el, definition, named_expr, value);
      return;
    case ast::ExprKind::Tuple:
      for (const ast::Expr* el : t->as<ast::Tuple>()->elts) bind_expr(*el, definition, named_expr, value);
      return;
    case ast::ExprKind::Subscript:
      // Binds no name, but fills the container (`REG[name] = f`), or binds
      // names in a namespace (`globals()[name] = f`).
      if (binds() && record_namespace_item(*t->as<ast::Subscript>())) return;
      if (const ast::Expr* c = container_of(*t)) hooks_.record_mutation(*c, {}, ctx());
      return;
    default: return;
  }
}

namespace {

// Whether `e` is a reference to a class by the language's conventions: a
// class method's `cls` (a metaclass method's `mcs`), `type(x)`,
// `x.__class__`. (`klass` is as often a class just made, not yet seen by
// anyone.)
bool names_a_class(const ast::Expr& e) {
  if (const auto* n = e.as<ast::Name>()) return n->id == "cls" || n->id == "mcs";
  if (const auto* a = e.as<ast::Attribute>()) return a->attr.id == "__class__";
  const auto* c = e.as<ast::Call>();
  const auto* f = c != nullptr ? c->func->as<ast::Name>() : nullptr;
  return f != nullptr && f->id == "type" && c->args.size() == 1 && c->keywords.empty();
}

// A method of a logger (or of logging's root) changing what it lets through
// or where it sends it.
bool configures_logger(std::string_view method) {
  return method == "setLevel" || method == "addHandler" || method == "removeHandler" || method == "addFilter" ||
         method == "removeFilter";
}

}  // namespace

// `obj.attr = v` where `obj` leads to a class of this module or to another
// source module (or one of its classes): the attribute becomes a symbol of
// that scope. Another module's symbols are only changed from module-level
// code, never from function bodies, which may run at any time.
void AstAnalyzer::bind_attr_target(const ast::Expr& base, const ast::Identifier& attr, bool definition,
                                   bool named_expr) {
  if (stores_on_a_class(base)) hooks_.record_class_store(ctx());
  if (base.kind != ast::ExprKind::Name && base.kind != ast::ExprKind::Attribute) return;
  const AttrTargetScope target = hooks_.attr_target_scope(base, ctx());
  if (target.kind == AttrTargetScope::Kind::None) return;
  const std::string where = hooks_.format_range(ast::Range{base.range.start, attr.range.end});
  if (target.kind == AttrTargetScope::Kind::ThisModule) {
    QUON_LOG_DEBUG(ANALYZER_LOG_TARGET, "{} Assignment to module symbol via attribute", where);
  } else {
    const bool ignoring = mode_ == BodyMode::FunctionBody;
    if (hooks_.is_test_module()) {
      QUON_LOG_DEBUG(ANALYZER_LOG_TARGET, "{} Test overrides foreign symbol {}.{}, ignoring={}", where, target.name,
                     attr.id, ignoring);
    } else {
      QUON_LOG_WARN(ANALYZER_LOG_TARGET, "{} Assigning foreign symbol {}.{}, ignoring={}", where, target.name, attr.id,
                    ignoring);
    }
    if (ignoring) return;
  }
  hooks_.bind_attr(target.scope, attr, definition, named_expr, ctx());
}

// A call that changes a module-level container in place fills a registry as
// much as an item assignment does: `REG.append(x)`, `REG.update(...)`,
// `REG.setdefault(k, []).append(x)`, `setattr(mod, "name", v)`, and at import
// time any method of a value (`PLUGINS.add(...)`, `app.route("/")`), which is
// how registry objects are filled. In function bodies only the methods that
// change containers count at once: a function calling `log.info(...)` does
// not change what other readers of `log` see. Any other method called there
// (`BUS.subscribe(fn)`) counts where the function runs at import time.
namespace {

// `name(arg)` with exactly one positional argument and no keywords.
const ast::Expr* single_arg_of(const ast::Expr& e, std::string_view name) {
  const auto* c = e.as<ast::Call>();
  if (c == nullptr || c->args.size() != 1 || !c->keywords.empty()) return nullptr;
  const auto* f = c->func->as<ast::Name>();
  return f != nullptr && f->id == name ? c->args[0] : nullptr;
}

// The name or attribute chain on a name that `e` is, or null.
const ast::Expr* plain_target(const ast::Expr& e) {
  const ast::Expr* t = container_of(e);
  return t == &e ? t : nullptr;
}

// X of `vars(X)` or `X.__dict__`, when X is a name or an attribute chain.
const ast::Expr* namespace_of(const ast::Expr& e) {
  const ast::Expr* of = single_arg_of(e, "vars");
  if (of == nullptr) {
    const auto* a = e.as<ast::Attribute>();
    if (a != nullptr && a->attr.id == "__dict__") of = a->value;
  }
  return of != nullptr ? plain_target(*of) : nullptr;
}

}  // namespace

bool AstAnalyzer::is_own_namespace(const ast::Expr& e) const {
  if (const auto* c = e.as<ast::Call>()) {
    const auto* f = c->func->as<ast::Name>();
    if (f == nullptr || !c->args.empty() || !c->keywords.empty()) return false;
    // `vars()` is the namespace of the scope it is called in.
    return f->id == "globals" || (f->id == "vars" && scope_depth_ == 0);
  }
  const auto* s = e.as<ast::Subscript>();
  if (s == nullptr) return false;
  const auto* key = s->slice->as<ast::Name>();
  const auto* modules = s->value->as<ast::Attribute>();
  if (key == nullptr || key->id != "__name__" || modules == nullptr || modules->attr.id != "modules") return false;
  const auto* sys = modules->value->as<ast::Name>();
  return sys != nullptr && sys->id == "sys";
}

bool AstAnalyzer::stores_on_a_class(const ast::Expr& base) const {
  // A test class's attributes (what `setup_class` made) are its own tests'.
  return mode_ == BodyMode::FunctionBody && names_a_class(base) && !hooks_.is_test_module();
}

bool AstAnalyzer::record_namespace_item(const ast::Subscript& target) {
  if (is_own_namespace(*target.value)) {
    const auto* lit = target.slice->as<ast::StringLit>();
    hooks_.record_dynamic_write(nullptr, lit != nullptr ? lit->value : std::string_view{}, ctx());
    return true;
  }
  const ast::Expr* of = namespace_of(*target.value);
  if (of == nullptr) return false;
  hooks_.record_dynamic_write(of, {}, ctx());
  return true;
}

void AstAnalyzer::record_call_mutation(const ast::Call& c, bool store) {
  if (!binds()) return;
  if (const auto* a = c.func->as<ast::Attribute>()) {
    // Loggers live as long as the process, whoever holds one.
    if (mode_ == BodyMode::FunctionBody && configures_logger(a->attr.id)) hooks_.record_process_write(ctx());
    if (changes_container(a->attr.id)) {
      // `globals().update(...)`, `vars(module).update(...)`,
      // `module.__dict__.update(...)`
      if (is_own_namespace(*a->value)) return hooks_.record_dynamic_write(nullptr, {}, ctx());
      if (const ast::Expr* of = namespace_of(*a->value)) return hooks_.record_dynamic_write(of, {}, ctx());
    }
    if (const ast::Expr* target = container_of(*a->value)) {
      if (mode_ != BodyMode::FunctionBody || changes_container(a->attr.id)) {
        hooks_.record_mutation(*target, {}, ctx());
      } else {
        hooks_.record_method_call(*target, ctx());
      }
    }
    return;
  }
  const auto* n = c.func->as<ast::Name>();
  if (n == nullptr) return;
  if (c.args.empty()) {
    // The module's own namespace read as a whole (`globals()[name]`,
    // `vars().get(name)` at module level); a store into it is a binding
    // under a computed name (`record_namespace_item`).
    if (!store && &c != namespace_changed_ && is_own_namespace(c)) hooks_.record_dynamic_read(nullptr, ctx());
    return;
  }
  const auto* lit = c.args.size() > 1 ? c.args[1]->as<ast::StringLit>() : nullptr;
  if (n->id == "getattr" || n->id == "hasattr" || n->id == "vars" || n->id == "dir") {
    // Reads of names chosen at run time.
    const bool computed = n->id == "vars" || n->id == "dir" || (c.args.size() > 1 && lit == nullptr);
    if (!computed) return;
    if (is_own_namespace(*c.args[0])) {
      hooks_.record_dynamic_read(nullptr, ctx());  // `getattr(sys.modules[__name__], name)`
    } else if (const ast::Expr* of = plain_target(*c.args[0])) {
      hooks_.record_dynamic_read(of, ctx());
    }
    return;
  }
  if (n->id != "setattr" && n->id != "delattr") return;
  if (stores_on_a_class(*c.args[0])) hooks_.record_class_store(ctx());
  if (is_own_namespace(*c.args[0])) {
    return hooks_.record_dynamic_write(nullptr, lit != nullptr ? lit->value : std::string_view{}, ctx());
  }
  const ast::Expr* target = container_of(*c.args[0]);
  if (target == nullptr) return;
  if (target != c.args[0]) return hooks_.record_mutation(*target, {}, ctx());
  if (lit == nullptr) return hooks_.record_dynamic_write(target, {}, ctx());
  // `setattr(obj, "name", v)` is `obj.name = v`.
  const ast::Identifier attr{lit->value, lit->range};
  if (n->id == "setattr") bind_attr_target(*target, attr, false, false);
  hooks_.record_mutation(*target, attr.id, ctx());
}

void AstAnalyzer::visit_expr(const ast::Expr& e, UseContext ctx) {
  if (expr_depth_ >= MAX_VISIT_DEPTH) return visit_deep_expr(e);
  ++expr_depth_;
  if (written_bare(e.kind)) {
    visit_expr_no_parens(e, ctx);
  } else {
    w().write("(");
    visit_expr_no_parens(e, ctx);
    w().write(")");
  }
  --expr_depth_;
}

// An expression nested deeper than the walk goes (a generated file's
// thousands-long operator chain): its source text stands for it, so that any
// edit changes the hash, and the names in it are recorded as values, those
// inside displays, f-strings, slices, lambdas and comprehensions too (less
// the names a lambda's parameters or a comprehension's targets bind). The
// walk over it keeps its own stack.
void AstAnalyzer::visit_deep_expr(const ast::Expr& root) {
  w().write("<<");
  w().write_escaped(tree_.text(root.range));
  w().write(">>");
  // The names a lambda's parameters or a comprehension's targets bind, for
  // the expressions inside it: those are not uses of outer names.
  struct Bound {
    std::vector<std::string_view> names;
    const Bound* outer;
    bool has(std::string_view n) const {
      for (const Bound* b = this; b; b = b->outer)
        if (std::find(b->names.begin(), b->names.end(), n) != b->names.end()) return true;
      return false;
    }
  };
  std::deque<Bound> scopes;  // stable addresses
  auto bind_target = [](Bound& b, const ast::Expr* target) {
    std::vector<const ast::Expr*> parts{target};
    while (!parts.empty()) {
      const ast::Expr* t = parts.back();
      parts.pop_back();
      if (const auto* n = t->as<ast::Name>())
        b.names.push_back(n->id);
      else if (const auto* s = t->as<ast::Starred>())
        parts.push_back(s->value);
      else if (const auto* tu = t->as<ast::Tuple>())
        parts.insert(parts.end(), tu->elts.begin(), tu->elts.end());
      else if (const auto* l = t->as<ast::ListExpr>())
        parts.insert(parts.end(), l->elts.begin(), l->elts.end());
      // attribute and subscript targets read their base: visited as values below
    }
  };
  std::vector<std::pair<const ast::Expr*, const Bound*>> todo{{&root, nullptr}};
  auto push = [&](const ast::Expr* e, const Bound* b) {
    if (e) todo.emplace_back(e, b);
  };
  // Interpolations and format specs of f-string elements, nested specs included.
  auto push_elements = [&](const ast::List<ast::FStringElement>& elements, const Bound* b) {
    std::vector<const ast::List<ast::FStringElement>*> lists{&elements};
    while (!lists.empty()) {
      const ast::List<ast::FStringElement>* els = lists.back();
      lists.pop_back();
      for (const ast::FStringElement& el : *els) {
        if (el.kind != ast::FStringElement::Kind::Interpolation) continue;
        push(el.value, b);
        if (el.has_format_spec) lists.push_back(&el.format_spec);
      }
    }
  };
  // A comprehension: the first iterable in the enclosing scope, the rest (and
  // the element) where the clauses' targets are bound.
  auto push_comprehension = [&](const ast::List<ast::Comprehension>& gens, std::initializer_list<const ast::Expr*> elts,
                                const Bound* b) {
    Bound& inner = scopes.emplace_back(Bound{{}, b});
    for (const ast::Comprehension& g : gens) bind_target(inner, g.target);
    bool first = true;
    for (const ast::Comprehension& g : gens) {
      push(g.iter, first ? b : &inner);
      first = false;
      for (const ast::Expr* cond : g.ifs) push(cond, &inner);
      // Subscript and attribute targets read their bases.
      if (g.target->kind != ast::ExprKind::Name) push(g.target, &inner);
    }
    for (const ast::Expr* elt : elts) push(elt, &inner);
  };
  while (!todo.empty()) {
    const auto [ep, bound] = todo.back();
    const ast::Expr& e = *ep;
    todo.pop_back();
    switch (e.kind) {
      case ast::ExprKind::Name:
        if (!bound || !bound->has(e.as<ast::Name>()->id)) record_use(e, UseContext::of(K::Value));
        break;
      case ast::ExprKind::Attribute: {
        const ast::Expr* base = e.as<ast::Attribute>()->value;
        while (const auto* a = base->as<ast::Attribute>()) base = a->value;
        if (base->kind == ast::ExprKind::Name) {
          if (!bound || !bound->has(base->as<ast::Name>()->id)) record_use(e, UseContext::of(K::Value));
        } else {
          push(base, bound);
        }
        break;
      }
      case ast::ExprKind::BinOp:
        push(e.as<ast::BinOp>()->right, bound);
        push(e.as<ast::BinOp>()->left, bound);
        break;
      case ast::ExprKind::BoolOp:
        for (const ast::Expr* v : e.as<ast::BoolOp>()->values) push(v, bound);
        break;
      case ast::ExprKind::UnaryOp: push(e.as<ast::UnaryOp>()->operand, bound); break;
      case ast::ExprKind::Compare:
        for (const ast::Expr* v : e.as<ast::Compare>()->comparators) push(v, bound);
        push(e.as<ast::Compare>()->left, bound);
        break;
      case ast::ExprKind::Call:
        for (const ast::Expr* a : e.as<ast::Call>()->args) push(a, bound);
        for (const ast::Keyword& k : e.as<ast::Call>()->keywords) push(k.value, bound);
        push(e.as<ast::Call>()->func, bound);
        break;
      case ast::ExprKind::Subscript:
        push(e.as<ast::Subscript>()->slice, bound);
        push(e.as<ast::Subscript>()->value, bound);
        break;
      case ast::ExprKind::Slice:
        push(e.as<ast::Slice>()->step, bound);
        push(e.as<ast::Slice>()->upper, bound);
        push(e.as<ast::Slice>()->lower, bound);
        break;
      case ast::ExprKind::Starred: push(e.as<ast::Starred>()->value, bound); break;
      case ast::ExprKind::Await: push(e.as<ast::Await>()->value, bound); break;
      case ast::ExprKind::Yield: push(e.as<ast::Yield>()->value, bound); break;
      case ast::ExprKind::YieldFrom: push(e.as<ast::YieldFrom>()->value, bound); break;
      case ast::ExprKind::Tuple:
        for (const ast::Expr* v : e.as<ast::Tuple>()->elts) push(v, bound);
        break;
      case ast::ExprKind::List:
        for (const ast::Expr* v : e.as<ast::ListExpr>()->elts) push(v, bound);
        break;
      case ast::ExprKind::Set:
        for (const ast::Expr* v : e.as<ast::Set>()->elts) push(v, bound);
        break;
      case ast::ExprKind::Dict:
        for (const ast::DictItem& item : e.as<ast::Dict>()->items) {
          push(item.value, bound);
          push(item.key, bound);
        }
        break;
      case ast::ExprKind::IfExp:
        push(e.as<ast::IfExp>()->orelse, bound);
        push(e.as<ast::IfExp>()->test, bound);
        push(e.as<ast::IfExp>()->body, bound);
        break;
      case ast::ExprKind::NamedExpr:
        // The target is assigned, not read.
        push(e.as<ast::NamedExpr>()->value, bound);
        break;
      case ast::ExprKind::JoinedStr:
        for (const ast::StrPart& p : e.as<ast::JoinedStr>()->parts)
          if (p.is_fstring) push_elements(p.elements, bound);
        break;
      case ast::ExprKind::Lambda: {
        const ast::Lambda& l = *e.as<ast::Lambda>();
        Bound& inner = scopes.emplace_back(Bound{{}, bound});
        const ast::Arguments& a = *l.args;
        for (const ast::List<ast::Arg>* list : {&a.posonlyargs, &a.args, &a.kwonlyargs})
          for (const ast::Arg& arg : *list) {
            inner.names.push_back(arg.arg.id);
            push(arg.default_value, bound);  // defaults are read where the lambda is made
          }
        if (a.vararg) inner.names.push_back(a.vararg->arg.id);
        if (a.kwarg) inner.names.push_back(a.kwarg->arg.id);
        push(l.body, &inner);
        break;
      }
      case ast::ExprKind::ListComp: {
        const auto* c = e.as<ast::ListComp>();
        push_comprehension(c->generators, {c->elt}, bound);
        break;
      }
      case ast::ExprKind::SetComp: {
        const auto* c = e.as<ast::SetComp>();
        push_comprehension(c->generators, {c->elt}, bound);
        break;
      }
      case ast::ExprKind::GeneratorExp: {
        const auto* c = e.as<ast::GeneratorExp>();
        push_comprehension(c->generators, {c->elt}, bound);
        break;
      }
      case ast::ExprKind::DictComp: {
        const auto* c = e.as<ast::DictComp>();
        push_comprehension(c->generators, {c->key, c->value}, bound);
        break;
      }
      default: break;  // literals
    }
  }
}

bool AstAnalyzer::visit_attr(const ast::Attribute& a, UseContext ctx) {
  // The chain is written in a loop: it can be as long as the source.
  std::vector<const ast::Attribute*> chain;
  const ast::Expr* base = &a;
  while (const auto* at = base->as<ast::Attribute>()) {
    chain.push_back(at);
    base = at->value;
  }
  bool plain = false;
  if (const auto* n = base->as<ast::Name>()) {
    w().write(n->id);
    plain = true;
  } else {
    visit_expr(*base, ctx);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    w().write(".");
    w().write((*it)->attr.id);
  }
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

void AstAnalyzer::visit_comprehension(const Comprehension& c, UseContext ctx) {
  const bool statement = ctx.is(K::Statement);
  if (!statement) {
    w().write(" \\");
    w().write_nl();
    w().indent_in();
  }
  push_writer();
  visit_generators(c, 0, ctx);
  if (!statement) {
    w().write(" \\");
    w().write_nl();
    w().indent_out();
  }
}

// The first iterable is visited in the enclosing scope, each further iterable
// in the scope of the clause before it, the element and the conditions in the
// innermost scope; the pieces are written into child writers in that order
// and pasted into source-like order: iterable, clause, next clause ... element.
void AstAnalyzer::visit_generators(const Comprehension& c, size_t index, UseContext use) {
  const ast::Comprehension& g = c.generators[index];
  w().write(g.is_async ? " async for " : " for ");
  visit_expr(*g.target, UseContext::of(K::Target));
  w().write(" in ");
  push_writer();

  std::optional<CodeObjectState> prev_code;
  if (index == 0 && c.code_object) prev_code = enter_code_object(g.iter->range, mode_ == BodyMode::FunctionBody);

  const bool prev_module_level = scope_module_level_;
  if (makes_scopes()) hooks_.enter_scope(ScopeKind::Comprehension, c.scope_name, g.range, false, ctx());
  ++scope_depth_;
  ++comprehension_depth_;
  scope_module_level_ = false;
  const BodyMode outer_mode = mode_;
  enter_mode(BodyMode::Loop);
  for (const ast::Expr* cond : g.ifs) {
    w().write(" if ");
    visit_expr(*cond, UseContext::proto("bool"));
  }
  mode_ = outer_mode;
  bind_expr(*g.target, false, false, nullptr);
  enter_mode(BodyMode::Loop);
  if (index + 1 == c.generators.size()) {
    std::unique_ptr<BufAstWriter> conditions = pop_writer();
    w().write(c.open);
    if (c.key != nullptr) {
      visit_expr(*c.key, UseContext::of(K::Value));
      w().write(": ");
    }
    visit_expr(c.elt, UseContext::of(K::Value));
    w().paste(*conditions);
    w().write(c.close);
  } else {
    visit_generators(c, index + 1, use);
  }
  mode_ = outer_mode;
  scope_module_level_ = prev_module_level;
  --comprehension_depth_;
  --scope_depth_;
  if (makes_scopes()) hooks_.exit_scope();
  if (prev_code) leave_code_object(std::move(*prev_code));

  std::unique_ptr<BufAstWriter> clause = pop_writer();
  visit_expr(*g.iter, use);
  w().paste(*clause);
}

void AstAnalyzer::visit_lambda(const ast::Lambda& l) {
  w().write(" \\");
  w().write_nl();
  w().indent_in();
  w().write("lambda ");
  const BodyMode prev_mode = enter_mode(BodyMode::FunctionBody);
  CodeObjectState prev_code = enter_code_object(l.range, mode_ == BodyMode::FunctionBody);
  const bool prev_module_level = scope_module_level_;
  const uint32_t prev_comprehensions = comprehension_depth_;
  const bool scoped = makes_scopes();
  if (scoped) hooks_.enter_scope(ScopeKind::Lambda, "<lambda>", l.range, false, ctx());
  ++scope_depth_;
  scope_module_level_ = false;
  comprehension_depth_ = 0;
  // Unlike a function's, a lambda's defaults are visited inside its scope.
  if (!l.args->empty()) {
    bind_parameters(*l.args);
    visit_parameters(*l.args);
  }
  w().write(":");
  visit_expr(*l.body, UseContext::of(K::Value));
  comprehension_depth_ = prev_comprehensions;
  scope_module_level_ = prev_module_level;
  --scope_depth_;
  if (scoped) hooks_.exit_scope();
  leave_code_object(std::move(prev_code));
  w().write(" \\");
  w().write_nl();
  w().indent_out();
  mode_ = prev_mode;
}

// A module-level dict display of at least three items keyed by expressions
// (not literals), one item per line: its items become units of their own, so
// that a test is tied only to the entries it reads.
bool AstAnalyzer::is_registry(const ast::Dict& d) const {
  // Only while the root writer is current: the units of a registry start in
  // the root writer's text, which a child writer's text does not reach yet.
  if (writers_.size() != 1) return false;
  if (mode_ == BodyMode::FunctionBody || mode_ == BodyMode::Loop) return false;
  if (d.items.size() < 3) return false;
  using E = ast::ExprKind;
  const std::string_view src = tree_.source();
  uint32_t prev = d.range.start;
  for (const ast::DictItem& item : d.items) {
    if (item.key != nullptr) {
      switch (item.key->kind) {
        case E::StringLit:
        case E::BytesLit:
        case E::IntLit:
        case E::FloatLit:
        case E::ComplexLit:
        case E::BoolLit:
        case E::NoneLit:
        case E::EllipsisLit: return false;
        default: break;
      }
    }
    const uint32_t start = std::min<uint32_t>(item.range.start, static_cast<uint32_t>(src.size()));
    if (start < prev || src.substr(prev, start - prev).find('\n') == std::string_view::npos) return false;
    prev = start;
  }
  return true;
}

void AstAnalyzer::visit_dict(const ast::Dict& d) {
  w().write("{");
  const bool registry = is_registry(d);
  core::CodeUnit* const holder = unit_;
  if (registry && last_object_unit_ != nullptr) last_object_unit_->flags |= core::CodeUnit::REGISTRY_SPLIT;
  holder->flags |= core::CodeUnit::DICT_DISPLAY;
  bool first = true;
  for (const ast::DictItem& item : d.items) {
    if (!first) w().write(", ");
    first = false;
    if (registry) {
      core::CodeUnit* element = start_code_unit(item.range.start, core::CodeUnit::REGISTRY_MEMBER, false);
      holder->child_units.borrow_mut()->push_back(element);
      hooks_.registry_element(element, holder, item.range.start);
    }
    if (item.key != nullptr) {
      visit_expr(*item.key, UseContext::of(K::Value));
      w().write(": ");
    } else {
      w().write("**");
    }
    visit_expr(*item.value, UseContext::of(K::Value));
  }
  w().write("}");
  if (registry) {
    // The rest of the statement continues in a unit of its own, which the
    // holder needs whenever it runs.
    core::CodeUnit* rest = start_code_unit(d.range.end, 0, false);
    holder->static_deps.borrow_mut()->push_back(rest);
  }
}

void AstAnalyzer::visit_expr_no_parens(const ast::Expr& e, UseContext ctx) {
  using E = ast::ExprKind;
  // List, set and dict comprehensions are inlined from 3.12 on.
  const bool comprehension_code_object = python_version_[0] < 3 || (python_version_[0] == 3 && python_version_[1] < 12);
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
    case E::Lambda: return visit_lambda(*e.as<ast::Lambda>());
    case E::IfExp: {
      const auto* i = e.as<ast::IfExp>();
      visit_expr(*i->body, ctx);
      w().write(" if ");
      visit_expr(*i->test, UseContext::proto("bool"));
      w().write(" else ");
      visit_expr(*i->orelse, ctx);
      return;
    }
    case E::Dict: return visit_dict(*e.as<ast::Dict>());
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
      return visit_comprehension({"[", "]", "<listcomp>", nullptr, *c->elt, c->generators, comprehension_code_object},
                                 ctx);
    }
    case E::SetComp: {
      const auto* c = e.as<ast::SetComp>();
      return visit_comprehension({"{", "}", "<setcomp>", nullptr, *c->elt, c->generators, comprehension_code_object},
                                 ctx);
    }
    case E::DictComp: {
      const auto* c = e.as<ast::DictComp>();
      return visit_comprehension({"{", "}", "<dictcomp>", c->key, *c->value, c->generators, comprehension_code_object},
                                 ctx);
    }
    case E::GeneratorExp: {
      const auto* c = e.as<ast::GeneratorExp>();
      return visit_comprehension({"(", ")", "<genexpr>", nullptr, *c->elt, c->generators, true}, ctx);
    }
    case E::Await: w().write("await "); return visit_expr(*e.as<ast::Await>()->value, UseContext::proto("await"));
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
      // `globals().update(...)` changes the module's namespace without
      // reading it (`record_call_mutation` of this call records the change).
      if (const auto* fa = c->func->as<ast::Attribute>(); fa != nullptr && changes_container(fa->attr.id)) {
        namespace_changed_ = fa->value;
      }
      visit_expr(*c->func, UseContext::of(ctx.is(K::Statement) ? K::StatementCall : K::Call));
      w().write("(");
      visit_arguments(c->args, c->keywords);
      w().write(")");
      record_call_mutation(*c, ctx.is(K::Store));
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
    case E::IntLit: return w().write(e.as<ast::IntLit>()->value.to_string());
    case E::FloatLit: return w().write(float_text(e.as<ast::FloatLit>()->value));
    case E::ComplexLit: return w().write(complex_text(e.as<ast::ComplexLit>()->imag));
    case E::BoolLit: return w().write(e.as<ast::BoolLit>()->value ? "True" : "False");
    case E::NoneLit: return w().write("None");
    case E::EllipsisLit: return w().write("...");
    case E::Attribute: {
      const auto* a = e.as<ast::Attribute>();
      if (visit_attr(*a, ctx)) record_use(e, ctx);
      // `module.__dict__[name]`: any of its names, as `vars(module)` reads
      // them; `module.__dict__.update(...)` binds names instead.
      if (a->attr.id == "__dict__" && binds() && !ctx.is(K::Store) && &e != namespace_changed_) {
        if (const ast::Expr* of = plain_target(*a->value)) hooks_.record_dynamic_read(of, this->ctx());
      }
      return;
    }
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
    case E::Starred: w().write("*"); return visit_expr(*e.as<ast::Starred>()->value, ctx);
    case E::Name: w().write(e.as<ast::Name>()->id); return record_use(e, ctx);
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
