/*
 * Finds the names in a Python module that are used in ways that could change what they refer to,
 * erring towards reporting a use. The source is parsed, then a recursive walk hands down three
 * things with each expression: whether it belongs to a function, whether it is loaded, stored or
 * deleted, and its role in the node around it. At a name or attribute these decide whether the use
 * is dropped as a mere read or recorded. Arguments of reading builtins stay undecided until the
 * walk ends, because a binding of the builtin's name may come later in the source. Nothing is
 * returned for source that does not parse or nests too deeply.
 */
#include "py/module_uses.hpp"

#include <algorithm>
#include <array>

#include "py/ast/parser.hpp"

namespace quon::py {

namespace {

using namespace std::string_view_literals;

// Methods of list, set and dict that change nothing and hand out contents only.
constexpr std::array READING_METHODS = {"get"sv,          "keys"sv,
                                        "values"sv,       "items"sv,
                                        "copy"sv,         "count"sv,
                                        "index"sv,        "issubset"sv,
                                        "issuperset"sv,   "isdisjoint"sv,
                                        "union"sv,        "intersection"sv,
                                        "difference"sv,   "symmetric_difference"sv,
                                        "__contains__"sv, "__getitem__"sv,
                                        "__len__"sv,      "__iter__"sv};
// Builtins that read the object they are given and keep nothing of it that
// could change it.
constexpr std::array READING_BUILTINS = {"len"sv,       "sorted"sv,     "list"sv, "tuple"sv, "set"sv, "frozenset"sv,
                                         "dict"sv,      "min"sv,        "max"sv,  "sum"sv,   "any"sv, "all"sv,
                                         "enumerate"sv, "reversed"sv,   "iter"sv, "bool"sv,  "zip"sv, "map"sv,
                                         "filter"sv,    "isinstance"sv, "str"sv,  "repr"sv};

bool one_of(std::string_view name, const auto& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Handed down unchanged through starred, list and tuple expressions, so in `a, *b = v` both `a`
// and `b` are stores.
enum class Ctx : uint8_t { Load, Store, Del };

// Where an expression stands in the node that holds it, as far as a use of
// what it names is concerned.
enum class Role : uint8_t {
  // The cautious case: the value may go anywhere from here, so the use is recorded.
  Other,
  SubscriptValue,  // `x[...]`, read (not a target)
  InOperand,       // right of `in` or `not in`
  MethodReceiver,  // `x.get(...)`: a reading method, called
  Iter,            // what a `for` or a comprehension clause iterates
  Test,            // the test of `if`, `while`, a conditional expression, `assert`
  NotOperand,      // `not x`
  BuiltinArg,      // a positional argument of a call of a reading builtin
  // Not a read for a plain name, so `f()` records `f`; for an attribute it is, so `o.f()` does not
  // record `f`.
  CallFunc,        // what a call calls
  // Kept apart from a plain store because `o.a += v` may change the object `a` already holds,
  // where `o.a = v` only replaces it.
  AugTarget,       // the target of an augmented assignment
};

// Roles not listed fall to false, so a newly added role counts as a change until it is listed
// here.
bool only_reads(Role role) {
  switch (role) {
    case Role::SubscriptValue:
    case Role::InOperand:
    case Role::MethodReceiver:
    case Role::Iter:
    case Role::Test:
    case Role::NotOperand:
    case Role::BuiltinArg: return true;
    default: return false;
  }
}

// One walk serves one module: `run` first, then `result` once if `run` returned true. The
// collected names are views, so the source and its tree must live until `result` has copied them
// into strings.
class Walk {
 public:
  // False means the depth limit was passed and the lists are incomplete, so they must not be used.
  bool run(const ast::Module& module) {
    stmts(module.body, false);
    return !too_deep_;
  }

  ModuleUses result() {
    std::sort(bound_.begin(), bound_.end());
    // Settles the postponed arguments. For `len(x)` in a module that also defines `len`, `x` is
    // added to its list; otherwise it is forgotten. This has to come before the lists are sorted
    // and copied in the return below.
    for (const Handed& h : handed_) {
      if (std::binary_search(bound_.begin(), bound_.end(), h.builtin)) h.uses->push_back(h.name);
    }
    return {sorted(in_functions_), sorted(at_module_level_), sorted(attributes_), sorted(declared_global_)};
  }

 private:
  // A use handed to a reading builtin: a change when the module binds the
  // builtin's name, which only the whole walk tells.
  struct Handed {
    // Points at one of the walk's own list members, which stay in place however much the lists
    // grow.
    std::vector<std::string_view>* uses;
    std::string_view name;
    std::string_view builtin;
  };

  // Sorts the given list in place and drops duplicates: b, a, b becomes a, b. `unique` removes
  // only neighbours, hence the sort first.
  static std::vector<std::string> sorted(std::vector<std::string_view>& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return {names.begin(), names.end()};
  }

  // Depth guard for the recursive descent.
  struct Level {
    // Statements, patterns and expressions share one counter, raised here and lowered on every way
    // out of the scope.
    explicit Level(Walk& w) : w_(w) { ++w_.depth_; }
    ~Level() { --w_.depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    bool too_deep() const {
      // The flag is never cleared. Once set, each further statement, pattern or expression returns
      // at once and the walk unwinds quickly.
      if (w_.depth_ > MODULE_USES_MAX_DEPTH) w_.too_deep_ = true;
      return w_.too_deep_;
    }
    Walk& w_;
  };

  // Notes a bound name without its scope: a parameter called `len` in one function makes each
  // `len(x)` of the module count as a change. Duplicates do no harm to the later binary search.
  void bind(std::string_view name) { bound_.push_back(name); }

  void stmts(ast::List<ast::Stmt*> body, bool inside) {
    for (const ast::Stmt* s : body) stmt(*s, inside);
  }

  // An expression whose value is used otherwise than to read it.
  void load(const ast::Expr* e, bool inside) { expr(e, inside, Ctx::Load, Role::Other); }

  void exprs(ast::List<ast::Expr*> list, bool inside, Ctx ctx = Ctx::Load) {
    for (const ast::Expr* e : list) expr(e, inside, ctx, Role::Other);
  }

  void arguments(const ast::Arguments* args, bool inside) {
    // A parameter list may be absent, and then there is nothing to bind or visit.
    if (args == nullptr) return;
    auto one = [&](const ast::Arg& a) {
      bind(a.arg.id);
      load(a.annotation, inside);
      load(a.default_value, inside);
    };
    for (const ast::Arg& a : args->posonlyargs) one(a);
    for (const ast::Arg& a : args->args) one(a);
    if (args->vararg != nullptr) one(*args->vararg);
    for (const ast::Arg& a : args->kwonlyargs) one(a);
    if (args->kwarg != nullptr) one(*args->kwarg);
  }

  void type_params(ast::List<ast::TypeParam> params, bool inside) {
    for (const ast::TypeParam& p : params) {
      load(p.bound, inside);
      load(p.default_value, inside);
    }
  }

  void keywords(ast::List<ast::Keyword> list, bool inside) {
    for (const ast::Keyword& k : list) load(k.value, inside);
  }

  void generators(ast::List<ast::Comprehension> list, bool inside) {
    for (const ast::Comprehension& c : list) {
      // Comprehension variables are stores like other targets, so they are both bound and
      // recorded.
      expr(c.target, inside, Ctx::Store, Role::Other);
      expr(c.iter, inside, Ctx::Load, Role::Iter);
      // Conditions get the role `Other`, not `Test`: in `[y for y in z if x]`, `x` is recorded
      // while `z` is only read.
      exprs(c.ifs, inside);
    }
  }

  void alias(const ast::Alias& a) {
    // `import a.b.c` binds `a`, and `import a.b as c` binds `c`. A name without a dot is kept
    // whole, since `substr` accepts the `npos` that `find` returns.
    std::string_view name = a.asname.id.empty() ? a.name : a.asname.id;
    bind(name.substr(0, name.find('.')));
  }

  // `inside` tells whether the statement belongs to a function. It is passed on as it came, except
  // by function definitions and lambdas, which set it to true for all they hold.
  void stmt(const ast::Stmt& s, bool inside) {
    Level level(*this);
    if (level.too_deep()) return;
    switch (s.kind) {
      case ast::StmtKind::FunctionDef: {
        const auto& f = static_cast<const ast::FunctionDef&>(s);
        bind(f.name.id);
        // Everything the statement holds is the function's: its decorators,
        // defaults and annotations too.
        exprs(f.decorator_list, true);
        type_params(f.type_params, true);
        arguments(f.args, true);
        load(f.returns, true);
        stmts(f.body, true);
        break;
      }
      // The body keeps the class's own `inside`, since a class body runs where the class statement
      // stands. For a class at module level its statements count as module level, and only its
      // methods switch to function level.
      case ast::StmtKind::ClassDef: {
        const auto& c = static_cast<const ast::ClassDef&>(s);
        bind(c.name.id);
        exprs(c.decorator_list, inside);
        type_params(c.type_params, inside);
        exprs(c.bases, inside);
        keywords(c.keywords, inside);
        stmts(c.body, inside);
        break;
      }
      case ast::StmtKind::Return: load(static_cast<const ast::Return&>(s).value, inside); break;
      // `del x` binds and records `x`. `del x[k]` records `x` as well, because the subscript hands
      // its value on with the role `Other`.
      case ast::StmtKind::Delete: exprs(static_cast<const ast::Delete&>(s).targets, inside, Ctx::Del); break;
      case ast::StmtKind::Assign: {
        const auto& a = static_cast<const ast::Assign&>(s);
        // `x = v` records `x` as a store and `x[k] = v` records it as a changed container. `x.a =
        // v` records `x` but not `a`.
        exprs(a.targets, inside, Ctx::Store);
        // In `y = x` the right side is recorded too: `y` now names the same object and could be
        // used to change it.
        load(a.value, inside);
        break;
      }
      case ast::StmtKind::TypeAlias: {
        const auto& a = static_cast<const ast::TypeAlias&>(s);
        expr(a.name, inside, Ctx::Store, Role::Other);
        type_params(a.type_params, inside);
        load(a.value, inside);
        break;
      }
      case ast::StmtKind::AugAssign: {
        const auto& a = static_cast<const ast::AugAssign&>(s);
        // The role matters only when the target is an attribute; names and subscripts are recorded
        // under a store anyway.
        expr(a.target, inside, Ctx::Store, Role::AugTarget);
        load(a.value, inside);
        break;
      }
      case ast::StmtKind::AnnAssign: {
        const auto& a = static_cast<const ast::AnnAssign&>(s);
        expr(a.target, inside, Ctx::Store, Role::Other);
        load(a.annotation, inside);
        // In `x: int` there is no value; the null check in `expr` covers that, and `x` still
        // counts as stored.
        load(a.value, inside);
        break;
      }
      case ast::StmtKind::For: {
        const auto& f = static_cast<const ast::For&>(s);
        expr(f.target, inside, Ctx::Store, Role::Other);
        expr(f.iter, inside, Ctx::Load, Role::Iter);
        stmts(f.body, inside);
        stmts(f.orelse, inside);
        break;
      }
      case ast::StmtKind::While: {
        const auto& w = static_cast<const ast::While&>(s);
        expr(w.test, inside, Ctx::Load, Role::Test);
        stmts(w.body, inside);
        stmts(w.orelse, inside);
        break;
      }
      case ast::StmtKind::If: {
        const auto& i = static_cast<const ast::If&>(s);
        expr(i.test, inside, Ctx::Load, Role::Test);
        stmts(i.body, inside);
        stmts(i.orelse, inside);
        break;
      }
      case ast::StmtKind::With: {
        const auto& w = static_cast<const ast::With&>(s);
        for (const ast::WithItem& item : w.items) {
          load(item.context_expr, inside);
          // Without an `as` part this is null, and `expr` returns at once.
          expr(item.optional_vars, inside, Ctx::Store, Role::Other);
        }
        stmts(w.body, inside);
        break;
      }
      case ast::StmtKind::Match: {
        const auto& m = static_cast<const ast::Match&>(s);
        load(m.subject, inside);
        for (const ast::MatchCase& c : m.cases) {
          pattern(c.pattern, inside);
          load(c.guard, inside);
          stmts(c.body, inside);
        }
        break;
      }
      case ast::StmtKind::Raise: {
        const auto& r = static_cast<const ast::Raise&>(s);
        load(r.exc, inside);
        load(r.cause, inside);
        break;
      }
      case ast::StmtKind::Try: {
        const auto& t = static_cast<const ast::Try&>(s);
        stmts(t.body, inside);
        for (const ast::ExceptHandler& h : t.handlers) {
          load(h.type, inside);
          stmts(h.body, inside);
        }
        stmts(t.orelse, inside);
        stmts(t.finalbody, inside);
        break;
      }
      case ast::StmtKind::Assert: {
        const auto& a = static_cast<const ast::Assert&>(s);
        expr(a.test, inside, Ctx::Load, Role::Test);
        load(a.msg, inside);
        break;
      }
      case ast::StmtKind::Import:
        for (const ast::Alias& a : static_cast<const ast::Import&>(s).names) alias(a);
        break;
      case ast::StmtKind::ImportFrom:
        for (const ast::Alias& a : static_cast<const ast::ImportFrom&>(s).names) alias(a);
        break;
      case ast::StmtKind::Global:
        for (const ast::Identifier& n : static_cast<const ast::Global&>(s).names) {
          // A `global` name is bound and also kept in a list of its own; a `nonlocal` name, below,
          // is bound only.
          bind(n.id);
          declared_global_.push_back(n.id);
        }
        break;
      case ast::StmtKind::Nonlocal:
        for (const ast::Identifier& n : static_cast<const ast::Nonlocal&>(s).names) bind(n.id);
        break;
      case ast::StmtKind::Expr: load(static_cast<const ast::ExprStmt&>(s).value, inside); break;
      case ast::StmtKind::Pass:
      case ast::StmtKind::Break:
      case ast::StmtKind::Continue: break;
    }
  }

  void pattern(const ast::Pattern* p, bool inside) {
    // An `as` pattern may have no inner pattern, as in `case _:`, and then passes null here.
    if (p == nullptr) return;
    Level level(*this);
    if (level.too_deep()) return;
    switch (p->kind) {
      case ast::PatternKind::MatchValue: load(static_cast<const ast::MatchValue*>(p)->value, inside); break;
      case ast::PatternKind::MatchSingleton:
      case ast::PatternKind::MatchStar: break;
      case ast::PatternKind::MatchSequence:
        for (const ast::Pattern* q : static_cast<const ast::MatchSequence*>(p)->patterns) pattern(q, inside);
        break;
      case ast::PatternKind::MatchMapping: {
        const auto* m = static_cast<const ast::MatchMapping*>(p);
        exprs(m->keys, inside);
        for (const ast::Pattern* q : m->patterns) pattern(q, inside);
        break;
      }
      case ast::PatternKind::MatchClass: {
        const auto* m = static_cast<const ast::MatchClass*>(p);
        load(m->cls, inside);
        for (const ast::Pattern* q : m->patterns) pattern(q, inside);
        for (const ast::Pattern* q : m->kwd_patterns) pattern(q, inside);
        break;
      }
      case ast::PatternKind::MatchAs: pattern(static_cast<const ast::MatchAs*>(p)->pattern, inside); break;
      case ast::PatternKind::MatchOr:
        for (const ast::Pattern* q : static_cast<const ast::MatchOr*>(p)->patterns) pattern(q, inside);
        break;
    }
  }

  void fstring_elements(ast::List<ast::FStringElement> elements, bool inside) {
    for (const ast::FStringElement& e : elements) {
      if (e.kind != ast::FStringElement::Kind::Interpolation) continue;
      load(e.value, inside);
      // Format specs can hold interpolations themselves: `f"{x:{w}}"` visits `x`, then `w`.
      fstring_elements(e.format_spec, inside);
    }
  }

  // A use of a global name, or of an attribute name (`attribute`).
  void judge(std::string_view name, bool attribute, bool inside, Ctx ctx, Role role, std::string_view builtin) {
    // For attributes, `o.a = v` and `o.a()` pass as reads of `a`, while `o.a += v` does not.
    // Everything else must be loaded in one of the reading roles, so `f(o.a)` records `a` and
    // `o.a[0]` does not.
    bool reads;
    if (attribute && ctx == Ctx::Store) {
      reads = role != Role::AugTarget;
    } else if (attribute && role == Role::CallFunc) {
      reads = true;
    } else {
      reads = ctx == Ctx::Load && only_reads(role);
    }
    // Attribute names share one list wherever they stand; only plain names are split by `inside`.
    std::vector<std::string_view>& uses = attribute ? attributes_ : inside ? in_functions_ : at_module_level_;
    if (!reads) {
      uses.push_back(name);
    } else if (role == Role::BuiltinArg) {
      handed_.push_back({&uses, name, builtin});
    }
  }

  // `builtin`: the reading builtin called, for `Role::BuiltinArg`.
  void expr(const ast::Expr* e, bool inside, Ctx ctx, Role role, std::string_view builtin = {}) {
    if (e == nullptr) return;
    Level level(*this);
    if (level.too_deep()) return;
    switch (e->kind) {
      case ast::ExprKind::Name: {
        const auto* n = e->as<ast::Name>();
        // Both a store and a `del` bind the name.
        if (ctx != Ctx::Load) bind(n->id);
        judge(n->id, false, inside, ctx, role, builtin);
        break;
      }
      case ast::ExprKind::Attribute: {
        const auto* a = e->as<ast::Attribute>();
        judge(a->attr.id, true, inside, ctx, role, builtin);
        // `x.get(k)` leaves `x` a mere read, while `x.append(v)` records it. So does `x.get`
        // without a call, since the bound method could be handed on.
        const bool method = role == Role::CallFunc && one_of(a->attr.id, READING_METHODS);
        expr(a->value, inside, Ctx::Load, method ? Role::MethodReceiver : Role::Other);
        break;
      }
      case ast::ExprKind::Subscript: {
        const auto* s = e->as<ast::Subscript>();
        // `x[0]` as a value only reads `x`; as the target of a store or `del` it changes `x`,
        // which the role `Other` records.
        expr(s->value, inside, Ctx::Load, ctx == Ctx::Load ? Role::SubscriptValue : Role::Other);
        load(s->slice, inside);
        break;
      }
      // The role is dropped but the context kept: `sorted(*x)` records `x`, and `*rest` in a
      // target is still a store.
      case ast::ExprKind::Starred: expr(e->as<ast::Starred>()->value, inside, ctx, Role::Other); break;
      case ast::ExprKind::List: exprs(e->as<ast::ListExpr>()->elts, inside, ctx); break;
      case ast::ExprKind::Tuple: exprs(e->as<ast::Tuple>()->elts, inside, ctx); break;
      // `x or y` gives back one of its operands, so these are recorded even when the whole
      // expression is a test.
      case ast::ExprKind::BoolOp: exprs(e->as<ast::BoolOp>()->values, inside); break;
      case ast::ExprKind::NamedExpr: {
        const auto* n = e->as<ast::NamedExpr>();
        expr(n->target, inside, Ctx::Store, Role::Other);
        load(n->value, inside);
        break;
      }
      case ast::ExprKind::BinOp: {
        const auto* b = e->as<ast::BinOp>();
        load(b->left, inside);
        load(b->right, inside);
        break;
      }
      case ast::ExprKind::UnaryOp: {
        const auto* u = e->as<ast::UnaryOp>();
        // `not x` yields a plain bool, whereas the operand of another operator, as in `-x`, is
        // recorded.
        expr(u->operand, inside, Ctx::Load, u->op == ast::UnaryOpKind::Not ? Role::NotOperand : Role::Other);
        break;
      }
      case ast::ExprKind::Lambda: {
        const auto* l = e->as<ast::Lambda>();
        // Defaults of a lambda count as function level, in line with those of a function
        // definition.
        arguments(l->args, true);
        load(l->body, true);
        break;
      }
      case ast::ExprKind::IfExp: {
        const auto* i = e->as<ast::IfExp>();
        expr(i->test, inside, Ctx::Load, Role::Test);
        // Either branch may become the value of the whole expression, so both are loaded as
        // `Other`; only the test is a read.
        load(i->body, inside);
        load(i->orelse, inside);
        break;
      }
      case ast::ExprKind::Dict:
        for (const ast::DictItem& item : e->as<ast::Dict>()->items) {
          load(item.key, inside);
          load(item.value, inside);
        }
        break;
      case ast::ExprKind::Set: exprs(e->as<ast::Set>()->elts, inside); break;
      case ast::ExprKind::ListComp: {
        const auto* c = e->as<ast::ListComp>();
        load(c->elt, inside);
        generators(c->generators, inside);
        break;
      }
      case ast::ExprKind::SetComp: {
        const auto* c = e->as<ast::SetComp>();
        load(c->elt, inside);
        generators(c->generators, inside);
        break;
      }
      case ast::ExprKind::GeneratorExp: {
        const auto* c = e->as<ast::GeneratorExp>();
        load(c->elt, inside);
        generators(c->generators, inside);
        break;
      }
      case ast::ExprKind::DictComp: {
        const auto* c = e->as<ast::DictComp>();
        load(c->key, inside);
        load(c->value, inside);
        generators(c->generators, inside);
        break;
      }
      case ast::ExprKind::Await: load(e->as<ast::Await>()->value, inside); break;
      case ast::ExprKind::Yield: load(e->as<ast::Yield>()->value, inside); break;
      case ast::ExprKind::YieldFrom: load(e->as<ast::YieldFrom>()->value, inside); break;
      case ast::ExprKind::Compare: {
        const auto* c = e->as<ast::Compare>();
        load(c->left, inside);
        for (size_t i = 0; i < c->comparators.size(); ++i) {
          // Operator `i` stands left of comparator `i`. In `a < b in c` the operators are `<` and
          // `in`, so `b` is recorded and `c` only read. The leftmost operand is loaded as `Other`
          // in each comparison.
          const bool in = i < c->ops.size() && (c->ops[i] == ast::CmpOp::In || c->ops[i] == ast::CmpOp::NotIn);
          expr(c->comparators[i], inside, Ctx::Load, in ? Role::InOperand : Role::Other);
        }
        break;
      }
      case ast::ExprKind::Call: {
        const auto* c = e->as<ast::Call>();
        expr(c->func, inside, Ctx::Load, Role::CallFunc);
        // Null when the callee is not a plain name, so `o.len(x)` is not taken for the builtin and
        // records `x`.
        const auto* f = c->func->as<ast::Name>();
        const bool reading = f != nullptr && one_of(f->id, READING_BUILTINS);
        for (const ast::Expr* a : c->args) {
          if (reading) {
            // The role reaches the argument itself and no deeper: `len(x)` postpones `x`, while
            // `len(x + y)` records both names through the addition.
            expr(a, inside, Ctx::Load, Role::BuiltinArg, f->id);
          } else {
            load(a, inside);
          }
        }
        // Keyword values are recorded even for reading builtins, as `f` is in `sorted(x, key=f)`.
        keywords(c->keywords, inside);
        break;
      }
      case ast::ExprKind::JoinedStr:
        for (const ast::StrPart& part : e->as<ast::JoinedStr>()->parts) fstring_elements(part.elements, inside);
        break;
      case ast::ExprKind::Slice: {
        const auto* s = e->as<ast::Slice>();
        load(s->lower, inside);
        load(s->upper, inside);
        load(s->step, inside);
        break;
      }
      case ast::ExprKind::StringLit:
      case ast::ExprKind::BytesLit:
      case ast::ExprKind::IntLit:
      case ast::ExprKind::FloatLit:
      case ast::ExprKind::ComplexLit:
      case ast::ExprKind::BoolLit:
      case ast::ExprKind::NoneLit:
      case ast::ExprKind::EllipsisLit: break;
    }
  }

  // Unsorted and possibly with duplicates until `result` sorts it.
  std::vector<std::string_view> bound_;
  std::vector<std::string_view> in_functions_;
  std::vector<std::string_view> at_module_level_;
  std::vector<std::string_view> attributes_;
  std::vector<std::string_view> declared_global_;
  std::vector<Handed> handed_;
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::optional<ModuleUses> module_uses(std::string_view source, bool decoded, ast::Version version) {
  thread_local ast::Parser parser;
  // Text that is already decoded goes to `parse_text`, so that a coding declaration is not applied
  // a second time.
  auto tree = decoded ? parser.parse_text(source, version) : parser.parse_module(source, version);
  if (!tree) return std::nullopt;
  Walk walk;
  if (!walk.run(tree->module())) return std::nullopt;
  // Copies the names into strings while `tree` is still alive; the views in the walk would not
  // outlast it.
  return walk.result();
}

}  // namespace quon::py
