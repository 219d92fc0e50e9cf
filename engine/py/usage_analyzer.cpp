#include "py/usage_analyzer.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "py/module_record.hpp"
#include "py/py_session.hpp"

namespace quon::py {

namespace {

using live::SymbolBinding;
using Tag = SymbolBinding::Tag;
using K = UseContext::Kind;

// The debug form of a recorded expression, for the internal-error message.
std::string debug_text(const live::Expr& e) {
  return fmt::format("Expr{{kind={}, name={:?}, range={}..{}}}", static_cast<int>(e.kind), e.name, e.start, e.end);
}

// A chain of imports can in principle loop back on itself; no real chain
// is this long.
constexpr int MAX_ALIAS_CHAIN = 1000;

bool is_class_definition(const live::Symbol& sym) { return sym.child_scope != nullptr && sym.child_scope->is_class; }

// The symbol a name or an attribute chain stands for in `scope` when it
// resolves to an alias of one (a class, a function, a module-level value);
// null for other bindings, failed lookups and other expressions.
std::optional<SymbolBinding> binding_of(live::Scope& scope, const live::Expr& e, live::ResolveCtx& ctx) {
  if (e.kind == live::Expr::Kind::Name) return scope.resolve_name(e, ctx);
  if (e.kind == live::Expr::Kind::Attribute) {
    auto r = scope.resolve_attr(e, ctx);
    if (r) return std::move(*r);
  }
  return std::nullopt;
}

const live::Symbol* aliased_symbol(const std::optional<SymbolBinding>& b) {
  const auto* alias = b ? b->get<SymbolBinding::Alias>() : nullptr;
  return alias != nullptr ? alias->symbol : nullptr;
}

const live::Symbol* aliased_symbol(live::Scope& scope, const live::Expr& e, live::ResolveCtx& ctx) {
  return aliased_symbol(binding_of(scope, e, ctx));
}

// A member of a module outside the project that a use reaches: through an
// attribute chain (`linecache.cache`), or a name imported from such a
// module (`from linecache import cache`). A null module: none.
struct OutsideRef {
  const core::ModuleCore* module = nullptr;
  std::string_view member;
};

bool outside_project(const core::ModuleCore& m) { return m.root.kind() != env::SourceRoot::Kind::Uri; }

OutsideRef outside_ref(const std::optional<SymbolBinding>& b) {
  if (!b) return {};
  const SymbolBinding* cur = &*b;
  for (int i = 0; i < MAX_ALIAS_CHAIN; ++i) {
    if (const auto* mm = cur->get<SymbolBinding::ModuleMember>()) {
      return outside_project(*mm->module) ? OutsideRef{mm->module, mm->name} : OutsideRef{};
    }
    if (const auto* me = cur->get<SymbolBinding::MemberOfExternal>()) {
      return outside_project(*me->module) ? OutsideRef{me->module, me->name} : OutsideRef{};
    }
    if (const auto* m = cur->get<SymbolBinding::Module>()) {
      const core::ModuleCore* c = m->module.core();
      return c != nullptr && outside_project(*c) ? OutsideRef{c, {}} : OutsideRef{};
    }
    const auto* a = cur->get<SymbolBinding::Alias>();
    if (a == nullptr) return {};
    cur = &a->symbol->binding;
  }
  return {};
}

// Library classes known not to derive from `type`: a class deriving only
// from these (and from classes of analysed modules that do the same) is no
// metaclass.
bool plain_library_class(std::string_view module, std::string_view member) {
  struct Known {
    std::string_view module, member;
  };
  static constexpr Known KNOWN[] = {
      {"builtins", "object"},
      {"builtins", "Exception"},
      {"builtins", "BaseException"},
      {"builtins", "ValueError"},
      {"builtins", "TypeError"},
      {"builtins", "dict"},
      {"builtins", "list"},
      {"builtins", "tuple"},
      {"builtins", "int"},
      {"builtins", "str"},
      {"abc", "ABC"},
      {"typing", "Generic"},
      {"typing", "Protocol"},
      {"enum", "Enum"},
      {"enum", "IntEnum"},
      {"enum", "Flag"},
  };
  for (const Known& k : KNOWN) {
    if (k.module == module && k.member == member) return true;
  }
  return false;
}

// Whether the base class `e` (bound to `b`, as `scope` sees it) is a
// `plain_library_class`. A name imported from a library may be bound to the
// library module itself: the member it took is then the one its import named.
bool plain_library_base(live::Scope& scope, const live::Expr& e, const std::optional<SymbolBinding>& b) {
  const OutsideRef lib = outside_ref(b);
  if (lib.module == nullptr) return false;
  if (!lib.member.empty()) return plain_library_class(lib.module->name, lib.member);
  const live::Symbol* sym = e.kind == live::Expr::Kind::Name ? scope.find_name(e.name) : nullptr;
  for (int i = 0; sym != nullptr && i < MAX_ALIAS_CHAIN; ++i) {
    const auto* a = sym->binding.get<SymbolBinding::Alias>();
    if (a == nullptr) break;
    sym = a->symbol;
  }
  return sym != nullptr && sym->library == lib.module && plain_library_class(lib.module->name, sym->library_name);
}

// Library functions known to change no state that other code reads: what
// they return is all they make. Anything else a library offers may fill a
// registry of its own (`logging.addLevelName`, `atexit.register`,
// `copyreg.pickle`, `warnings.filterwarnings`, `random.seed`).
bool leaves_shared_state_alone(std::string_view module, std::string_view member) {
  static constexpr std::string_view MODULES[] = {
      "abc",        "base64",    "binascii",    "bisect",   "cmath",      "collections", "collections.abc",
      "contextlib", "copy",      "dataclasses", "datetime", "difflib",    "enum",        "fnmatch",
      "fractions",  "functools", "hashlib",     "heapq",    "inspect",    "itertools",   "json",
      "keyword",    "math",      "numbers",     "operator", "os.path",    "pathlib",     "posixpath",
      "pprint",     "re",        "reprlib",     "shlex",    "statistics", "string",      "struct",
      "textwrap",   "time",      "types",       "typing",   "unicodedata"};
  if (module == "decimal") return member != "setcontext" && member != "getcontext" && member != "localcontext";
  for (std::string_view m : MODULES)
    if (module == m) return true;
  return module == "os" && member == "path";
}

// Library functions that, called by a test, change how the rest of the
// process runs: its environment and working directory, the interpreter's
// settings, and the configuration that logging, locale, random numbers and
// the like keep for everyone. (pytest restores the warnings filters after
// each test.)
bool sets_process_state(std::string_view module, std::string_view member) {
  static constexpr std::pair<std::string_view, std::string_view> SETTERS[] = {
      {"os", "putenv"},
      {"os", "unsetenv"},
      {"os", "chdir"},
      {"os", "fchdir"},
      {"os", "umask"},
      {"sys", "setrecursionlimit"},
      {"sys", "setprofile"},
      {"sys", "settrace"},
      {"sys", "setswitchinterval"},
      {"sys", "set_int_max_str_digits"},
      {"sys", "addaudithook"},
      {"random", "seed"},
      {"random", "setstate"},
      {"logging", "basicConfig"},
      {"logging", "disable"},
      {"logging", "setLoggerClass"},
      {"logging", "setLogRecordFactory"},
      {"logging", "addLevelName"},
      {"logging", "captureWarnings"},
      {"logging.config", "dictConfig"},
      {"logging.config", "fileConfig"},
      {"locale", "setlocale"},
      {"socket", "setdefaulttimeout"},
      {"decimal", "setcontext"},
      {"time", "tzset"},
      {"codecs", "register"},
      {"codecs", "register_error"},
      {"mimetypes", "add_type"},
      {"mimetypes", "init"},
      {"atexit", "register"},
      {"signal", "signal"},
      {"faulthandler", "enable"},
      {"gc", "disable"},
      {"gc", "set_threshold"},
      {"gc", "freeze"},
      {"asyncio", "set_event_loop"},
      {"asyncio", "set_event_loop_policy"},
      {"threading", "setprofile"},
      {"threading", "settrace"},
      {"numpy.random", "seed"},
      {"numpy", "seterr"},
      {"numpy", "set_printoptions"},
  };
  for (const auto& [m, f] : SETTERS)
    if (module == m && member == f) return true;
  return false;
}

// Whether `name`, looked up from `scope` as the interpreter looks it up, is
// bound by an import in a function's body (`from .decorators import
// help_option` inside a method, often to break an import cycle or to load
// lazily); with `module_too`, also a module imported there (`from pkg import
// deco`, then `deco.make_help`).
bool imported_in_function(const live::Scope& scope, std::string_view name, bool module_too) {
  if (scope.globals.get(name) != nullptr) return false;
  for (const live::Scope* s = &scope; s != nullptr && !s->module_level;
       s = s->kind == live::Scope::Kind::Nested ? s->parent : nullptr) {
    if (s != &scope && s->is_class) continue;
    if (live::Symbol* const* found = s->defs.get(name)) {
      const SymbolBinding& b = (*found)->binding;
      return !(*found)->definition &&
             (b.get<SymbolBinding::Alias>() != nullptr || (module_too && b.get<SymbolBinding::Module>() != nullptr));
    }
  }
  return false;
}

// Whether the name or attribute chain `e` starts at a name imported in a
// function's body.
bool starts_at_import_in_function(const live::Scope& scope, const live::Expr& e) {
  const live::Expr* base = &e;
  while (base->kind == live::Expr::Kind::Attribute && !base->operands.empty()) base = &base->operands.front();
  return base->kind == live::Expr::Kind::Name && imported_in_function(scope, base->name, base != &e);
}

// `u` and the units of the bodies of functions nested in it, which follow it
// among its module's units.
std::vector<core::CodeUnit*> with_nested_bodies(core::CodeUnit* u) {
  std::vector<core::CodeUnit*> out{u};
  const core::FileModuleCore* m = u->module;
  for (uint32_t o = u->ordinal + 1; m != nullptr && o < m->units.len(); ++o) {
    core::CodeUnit* v = m->units.at(o);
    const core::CodeUnit* e = v->enclosing_unit;
    while (e != nullptr && e != u) e = e->enclosing_unit;
    if (e == nullptr) break;
    out.push_back(v);
  }
  return out;
}

}  // namespace

void flag_lasting_writer(AnalysisRecords& records, core::CodeUnit* fn, uint8_t flag) {
  std::vector<core::CodeUnit*> todo{fn};
  while (!todo.empty()) {
    core::CodeUnit* u = todo.back();
    todo.pop_back();
    if ((u->flags & flag) != 0) continue;
    // An edit of a nested body alone is a change of this function.
    for (core::CodeUnit* part : with_nested_bodies(u)) part->flags |= flag;
    auto defined = records.defined_symbols.find(u);
    if (defined == records.defined_symbols.end()) continue;
    for (const live::Symbol* s : defined->second) {
      if (auto callers = records.body_callers.find(s); callers != records.body_callers.end())
        todo.insert(todo.end(), callers->second.begin(), callers->second.end());
    }
  }
}

void UsageAnalyzer::note_outside_use(const PendingUse& use, const core::ModuleCore& module, std::string_view member) {
  if (module.name == "builtins") return;
  if (member.empty()) {
    // A module itself is "changed" by every call of its functions
    // (`logging.getLogger(...)` is a method call on `logging`): the call's
    // own use of the member judges it. What remains is an item stored into,
    // or a container method called on, a name imported from a library's
    // module in a function body (`from linecache import cache`,
    // `cache[k] = v`), whose binding is that module's.
    if (use.import_time || use.if_run_at_import || use.context != K::Mutate) return;
  }
  const bool write = use.context == K::Mutate || use.context == K::Store;
  const bool call = use.context == K::Call || use.context == K::StatementCall;
  if (!write && !(call && !leaves_shared_state_alone(module.name, member))) return;
  core::CodeUnit* unit = use.unit;
  // In a function body: a member stored to (`sys.stdout = ...`), an item
  // stored or deleted, a container method or `setattr` (`os.environ[k] =
  // v`, `sys.path.insert(0, d)`), or a setter of process-wide state. Other
  // methods called on a library's member (`os.environ.get(k)`) read.
  if (use.in_body &&
      ((use.context == K::Store && !member.empty()) || (use.context == K::Mutate && !use.if_run_at_import) ||
       (call && sets_process_state(module.name, member)))) {
    flag_lasting_writer(session_.analysis_records(), core::outermost_unit(unit), core::CodeUnit::PROCESS_WRITES);
  }
  if (use.import_time) {
    // Module or class level: it runs when the module is imported. Calls of
    // libraries there (`log = getLogger(__name__)`, `@pytest.fixture`) are
    // left: they make what the module binds, which its readers reach.
    if (write) unit->flags |= core::CodeUnit::OUTSIDE_WRITES;
    return;
  }
  session_.analysis_records().outside_writers.insert(core::outermost_unit(unit));
}

void UsageAnalyzer::resolve_pending(live::Scope& root) {
  live::ResolveCtx ctx{session_.inner(), session_, /*quiet=*/true};
  AnalysisRecords& records = session_.analysis_records();
  // Pre-order over the scope tree, children in creation order.
  std::vector<live::Scope*> todo{&root};
  while (!todo.empty()) {
    live::Scope& scope = *todo.back();
    todo.pop_back();

    // 1. Immutability of the symbols owned here.
    for (auto& entry : scope.defs) {
      live::Symbol* sym = entry.value;
      std::vector<ValueRecord> values;
      if (auto it = records.values.find(sym); it != records.values.end()) {
        values = std::move(it->second);
        records.values.erase(it);
      }
      bool immutable = true;
      for (const ValueRecord& v : values) {
        auto r = v.scope->is_immutable_expr(v.value, ctx);
        if (!r) QUON_LOG_ERROR(USAGE_LOG_TARGET, "{}", r.error().to_string());
        if (!r || !*r) {
          immutable = false;
          break;
        }
      }
      sym->immutable = immutable;
    }

    ScopeRecords taken;
    if (auto it = records.scopes.find(&scope); it != records.scopes.end()) {
      taken = std::move(it->second);
      records.scopes.erase(it);
    }

    // 2. Class bases, resolved in the enclosing scope.
    bool bases_known = !taken.bases_unknown;
    if (taken.bases_pending && scope.parent != nullptr) {
      for (const BaseRecord& base : taken.bases) {
        const std::string where = module_.file_module->format_range(base.expr.start, base.expr.end);
        if (base.expr.kind != live::Expr::Kind::Name && base.expr.kind != live::Expr::Kind::Attribute) {
          QUON_LOG_DEBUG(USAGE_LOG_TARGET,
                         "{}: Unsupported base class expression type, refs to base class vars will not be tracked: {}",
                         where, base.text);
          bases_known = false;
          continue;
        }
        const std::optional<SymbolBinding> b = binding_of(*scope.parent, base.expr, ctx);
        const live::Symbol* base_sym = aliased_symbol(b);
        live::Scope* cls = base_sym != nullptr ? base_sym->child_scope : nullptr;
        if (cls == nullptr || !cls->is_class) {
          if (!plain_library_base(*scope.parent, base.expr, b)) bases_known = false;
          if (base_sym != nullptr) QUON_LOG_DEBUG(USAGE_LOG_TARGET, "{}: non-class base symbol", where);
          continue;
        }
        if (std::find(scope.bases.begin(), scope.bases.end(), cls) == scope.bases.end()) scope.bases.push_back(cls);
      }
    }
    if (scope.is_class) scope.bases_known = bases_known;

    // 3. Uses. A class named as a base of a class statement here is derived
    // from where the analysis sees it; those bases are in the records of the
    // class scopes made here, still waiting for step 4.
    class_base_starts_.clear();
    for (size_t i = 0; i < scope.children.len(); ++i) {
      const live::Scope* child = *scope.children.get(i);
      if (!child->is_class) continue;
      if (auto it = records.scopes.find(child); it != records.scopes.end()) {
        for (const BaseRecord& base : it->second.bases) class_base_starts_.insert(base.expr.start);
      }
    }
    for (const PendingUse& use : taken.uses) resolve_use(use, ctx, scope);

    // 4. Child scopes, in creation order.
    const size_t n = scope.children.len();
    for (size_t i = n; i > 0; --i) todo.push_back(*scope.children.get(i - 1));
  }
  assign_through_import_calls();
}

void UsageAnalyzer::assign_through_import_calls() {
  const AnalysisRecords& records = session_.analysis_records();
  const auto& units = records.definition_units;
  // In call order, so that a function whose decorator registered it passes
  // that on to the code calling it later in the module.
  for (const auto& [caller, fn] : import_calls_) {
    auto it = units.find(fn);
    if (it == units.end() || it->second == caller) continue;
    for (core::CodeUnit* part : with_nested_bodies(it->second)) {
      for (core::SymbolCore* s : part->assigns) {
        if (s != fn->core) caller->assigns.insert_check(s);
      }
    }
    // The registry objects whose methods the function, or a project
    // function it calls in turn, calls (`BUS.subscribe(fn)` in the body of
    // a decorator): run at import time, those calls fill them.
    std::vector<core::CodeUnit*> todo{it->second};
    std::vector<core::CodeUnit*> closure{it->second};
    std::unordered_set<const core::CodeUnit*> seen{it->second};
    while (!todo.empty()) {
      const core::CodeUnit* u = todo.back();
      todo.pop_back();
      if (auto t = records.method_targets.find(u); t != records.method_targets.end()) {
        for (core::SymbolCore* s : t->second) caller->assigns.insert_check(s);
      }
      auto calls = records.body_calls.find(u);
      if (calls == records.body_calls.end()) continue;
      for (const live::Symbol* callee : calls->second) {
        auto cu = units.find(callee);
        if (cu != units.end() && seen.insert(cu->second).second) {
          todo.push_back(cu->second);
          closure.push_back(cu->second);
        }
      }
    }
    flag_outside_writes(caller, closure);
  }
  import_calls_.clear();
}

void UsageAnalyzer::flag_outside_writes(core::CodeUnit* caller, const std::vector<core::CodeUnit*>& closure) {
  const AnalysisRecords& records = session_.analysis_records();
  constexpr uint8_t OUTSIDE = core::CodeUnit::OUTSIDE_WRITES;
  // Until nothing changes: a function is flagged when its own body writes
  // outside the project or it calls a flagged function (calls may loop).
  for (bool changed = true; changed;) {
    changed = false;
    for (core::CodeUnit* u : closure) {
      if ((u->flags & OUTSIDE) != 0) continue;
      bool outside = records.outside_writers.contains(u);
      if (auto calls = records.body_calls.find(u); !outside && calls != records.body_calls.end()) {
        for (const live::Symbol* callee : calls->second) {
          auto cu = records.definition_units.find(callee);
          if (cu != records.definition_units.end() && (cu->second->flags & OUTSIDE) != 0) {
            outside = true;
            break;
          }
        }
      }
      if (outside) {
        // An edit of a nested body alone is a change of this function.
        for (core::CodeUnit* part : with_nested_bodies(u)) part->flags |= OUTSIDE;
        changed = true;
      }
    }
  }
  if ((closure.front()->flags & OUTSIDE) != 0) caller->flags |= OUTSIDE;
}

bool UsageAnalyzer::made_by_library_code(const live::Symbol& sym, live::ResolveCtx& ctx) {
  return session_.analysis_records().made_by.contains(&sym) && !made_by_project_code(sym, ctx);
}

bool UsageAnalyzer::made_by_project_code(const live::Symbol& sym, live::ResolveCtx& ctx) {
  const auto& made_by = session_.analysis_records().made_by;
  auto it = made_by.find(&sym);
  if (it == made_by.end()) return false;
  for (const ValueRecord& callee : it->second) {
    const live::Symbol* s = aliased_symbol(*callee.scope, callee.value, ctx);
    if (s != nullptr && s->definition) return true;
  }
  return false;
}

void UsageAnalyzer::use_module_as_value(const PendingUse& use, const live::ModuleRef& module, live::ResolveCtx& ctx) {
  // A source module taken as a value (passed on, returned, stored:
  // `operator.attrgetter(name)(consts)`, `read(consts, name)`) may have any
  // of its names read by whoever holds it: the unit reads them all, through
  // the module's `DYNAMIC_NAMES` symbol. A chain on it (`consts.LIMIT`) is a
  // use of the name it ends in, never of the module.
  if (use.context != K::Value) return;
  if (live::FileModule* fm = module.as_file())
    use.unit->uses.insert_check(fm->scope.dynamic_names(*ctx.session.arena)->core);
}

void UsageAnalyzer::use_class_of_chain(const PendingUse& use, live::Scope& scope, live::ResolveCtx& ctx) {
  // The nearest class bound in a module's scope before the attribute
  // (`Outer.Inner.kept` names `Outer`), and the name imported for it.
  const live::Expr* base = &use.expr;
  while (base->kind == live::Expr::Kind::Attribute && !base->operands.empty()) {
    base = &base->operands.front();
    const live::Symbol* s = aliased_symbol(scope, *base, ctx);
    if (s == nullptr) continue;
    const live::Symbol* cls = s;
    if (const auto* next = s->binding.get<SymbolBinding::Alias>()) cls = next->symbol;
    if (is_class_definition(*cls) && cls->scope->module_level && !cls->scope->is_class) {
      if (s != cls && s->scope->module_level) use.unit->uses.insert_check(s->core);
      use.unit->uses.insert_check(cls->core);
      return;
    }
  }
}

void UsageAnalyzer::resolve_use(const PendingUse& use, live::ResolveCtx& ctx, live::Scope& scope) {
  std::optional<SymbolBinding> b;
  if (use.expr.kind == live::Expr::Kind::Attribute) {
    auto r = scope.resolve_attr(use.expr, ctx);
    if (!r) {
      QUON_LOG_ERROR(USAGE_LOG_TARGET, "{}", r.error().to_string());
      return;
    }
    b = std::move(*r);
  } else if (use.expr.kind == live::Expr::Kind::Name) {
    b = scope.resolve_name(use.expr, ctx);
  } else {
    QUON_LOG_ERROR(USAGE_LOG_TARGET, "internal error: Unexpected unresolved expression: {}", debug_text(use.expr));
    return;
  }
  if (const OutsideRef out = outside_ref(b); out.module != nullptr) note_outside_use(use, *out.module, out.member);
  // A member of a value (`items.append`) is a use of the value.
  live::Symbol* sym = nullptr;
  bool member_of_value = false;
  if (const auto* alias = b ? b->get<SymbolBinding::Alias>() : nullptr) {
    sym = alias->symbol;
  } else if (const auto* member = b ? b->get<SymbolBinding::SomeMemberOf>() : nullptr) {
    sym = member->symbol;
    member_of_value = true;
  }
  if (const auto* m = b ? b->get<SymbolBinding::Module>() : nullptr) {
    if (!use.imported_name) use_module_as_value(use, m->module, ctx);
    return;
  }
  if (sym == nullptr) return;
  // An attribute of a class reached through the class's name
  // (`len(Ledger.entries)`, `mod.Ledger.enter(x)`) takes the class by name,
  // as the bare name does: what the class holds reaches whoever reads it
  // there, in a method of another class too.
  if (use.expr.kind == live::Expr::Kind::Attribute && use.context != K::Annotation && !member_of_value &&
      sym->scope->is_class) {
    use_class_of_chain(use, scope, ctx);
  }
  const bool imported_in_body = starts_at_import_in_function(scope, use.expr);
  if (const auto* next = sym->binding.get<SymbolBinding::Alias>()) sym = next->symbol;
  const Tag tag = sym->binding.tag();
  if (tag == Tag::Module) {
    if (!use.imported_name) use_module_as_value(use, sym->binding.get<SymbolBinding::Module>()->module, ctx);
    return;
  }
  if (tag != Tag::Value && tag != Tag::Named && tag != Tag::Alias) return;

  core::CodeUnit* unit = use.unit;
  // An object a library made (`log = getLogger()`, `app = Flask()`) changed
  // in a function body: the library's state, as far as anyone can tell.
  if (use.context == K::Mutate && !use.import_time && !sym->definition && sym->scope->module_level &&
      made_by_library_code(*sym, ctx)) {
    session_.analysis_records().outside_writers.insert(core::outermost_unit(unit));
  }
  if (use.context == K::Mutate && use.if_run_at_import) {
    if (!sym->definition && sym->scope->module_level && made_by_project_code(*sym, ctx)) {
      session_.analysis_records().method_targets[core::outermost_unit(unit)].push_back(sym->core);
      sym->core->flags |= core::SymbolCore::FILLED;
    }
    return;
  }
  if (use.context == K::Mutate) {
    // A container changed in place is assigned, wherever its name lives: the
    // readers of a registry depend on the code that fills it. A class or a
    // function is not a container here (`Schema.from_dict(...)` changes
    // nothing that its users read through the name).
    if (!sym->definition && sym->scope->module_level) {
      unit->assigns.insert_check(sym->core);
      sym->core->flags |= core::SymbolCore::FILLED;
    }
    return;
  }
  if (use.context != K::Store && use.context != K::Target) {
    if (sym->definition) {
      // A function's users are known from the calls the sensor sees. A class
      // is more than its methods: its statement ran at import time (base
      // classes' hooks, a metaclass, decorators of its methods, constructors
      // of its attributes), and what that made reaches whoever holds the
      // class, even through methods defined elsewhere; no probe tells when
      // code takes it by name, so the name is the use.
      if (is_class_definition(*sym) && sym->scope->module_level) unit->uses.insert_check(sym->core);
      if (is_class_definition(*sym) && sym->child_scope != nullptr && use.context == K::Value && !member_of_value &&
          !class_base_starts_.contains(use.expr.start)) {
        sym->child_scope->taken_as_value = true;
      }
      // A decorated function taken as a value, not called
      // (`Widget.color.hooked`), is what its decorators returned when its
      // def statement ran; no call shows that use, so the name is the use.
      if (sym->decorated && sym->scope->module_level && use.context != K::Call && use.context != K::StatementCall &&
          use.context != K::Annotation)
        unit->uses.insert_check(sym->core);
      // A function imported in the body of the unit's function is called
      // only on the path that imports it, typically where a cache is empty
      // (`if self._help_option is None: from .decorators import
      // help_option; ...`): a later test finds the cache filled by an
      // earlier one and never calls it, so no call shows the use and the
      // name is the use.
      if (imported_in_body && !is_class_definition(*sym) && sym->scope->module_level && use.context != K::Annotation)
        unit->uses.insert_check(sym->core);
      // A function called while the module is imported fills, through its
      // caller, what it fills.
      if ((use.context == K::Call || use.context == K::StatementCall) && !is_class_definition(*sym)) {
        if (use.import_time) {
          import_calls_.emplace_back(unit, sym);
        } else {
          AnalysisRecords& records = session_.analysis_records();
          core::CodeUnit* caller = core::outermost_unit(unit);
          records.body_calls[caller].push_back(sym);
          records.body_callers[sym].push_back(caller);
          if (auto callee = records.definition_units.find(sym); callee != records.definition_units.end()) {
            for (const uint8_t flag : {core::CodeUnit::PROCESS_WRITES, core::CodeUnit::CLASS_WRITES}) {
              if ((callee->second->flags & flag) != 0) flag_lasting_writer(records, caller, flag);
            }
          }
        }
      }
      return;
    }
    if (sym->scope->module_level) unit->uses.insert_check(sym->core);
    // Through imports of imports to the symbol that holds the value.
    live::Symbol* cur = sym;
    for (int i = 0; i < MAX_ALIAS_CHAIN; ++i) {
      const auto* a = cur->binding.get<SymbolBinding::Alias>();
      if (a == nullptr || a->symbol->definition) break;
      cur = a->symbol;
      unit->uses.insert_check(cur->core);
    }
  }
  if (!sym->scope->module_level) return;
  switch (use.context) {
    case K::Store:
      unit->assigns.insert_check(sym->core);
      // `CONFIG.debug = True` changes the value CONFIG holds.
      if (member_of_value) sym->core->flags |= core::SymbolCore::FILLED;
      // An attribute of an object a library made (`log.level = 10`) set in a
      // function body: the library's state.
      if (member_of_value && !use.import_time && !sym->definition && made_by_library_code(*sym, ctx)) {
        session_.analysis_records().outside_writers.insert(core::outermost_unit(unit));
        if (use.in_body) {
          flag_lasting_writer(session_.analysis_records(), core::outermost_unit(unit), core::CodeUnit::PROCESS_WRITES);
        }
      }
      break;
    case K::Value:
    case K::Iter:
    case K::StatementCall: {
      const bool own = sym->module == module_.file_module;
      const bool test_module = (module_.core()->flags & core::ModuleCore::TEST_FILE) != 0;
      const bool function_unit = (unit->flags & core::CodeUnit::FUNCTION) != 0;
      if (!sym->immutable && own && (use.context == K::StatementCall || (function_unit && !test_module))) {
        module_.file_module->pending_globals.borrow_mut()->emplace_back(sym, unit);
      }
      break;
    }
    default: break;
  }
}

}  // namespace quon::py
