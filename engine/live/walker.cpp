#include "live/walker.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "infra/command.hpp"
#include "infra/datetime_fmt.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "live/data_files.hpp"
#include "live/file_module.hpp"

namespace quon::live {

namespace {

using tracer::SpanResult;

bool is_test(const core::CoverageSpan* s) { return s->typ == "test"; }

// The span of what pytest's collection ran for a test module's tests, or for
// every test ("<collection tests/a.py>", "<collection>"): in the vassal,
// before any worker starts.
bool is_collection_span(const core::CoverageSpan* s) {
  return s->typ == "fixture" && s->name.starts_with("<collection");
}

bool ok_like(SpanResult r) {
  return r == SpanResult::OK || r == SpanResult::XPASS || r == SpanResult::XFAIL || r == SpanResult::OK_FLAKY;
}
bool skipped(SpanResult r) {
  return r == SpanResult::SKIPPED_IN_CODE || r == SpanResult::SKIPPED_BY_CONFIG || r == SpanResult::SKIPPED_REDUNDANT ||
         r == SpanResult::SKIPPED_AFTER_ERROR;
}
bool failing(SpanResult r) {
  return r == SpanResult::FAILED || r == SpanResult::ERROR || r == SpanResult::INTERNAL_ERROR;
}
bool reusable(SpanResult r) { return ok_like(r) || skipped(r); }
bool failed_for_rerun(SpanResult r) { return failing(r) || r == SpanResult::XPASS || r == SpanResult::OK_FLAKY; }

template <class K, class V>
const std::vector<V*>* find(const UsageIndex::Table<K, V>& t, const K* key) {
  return t.get(key);
}

std::string module_display(const core::ModuleCore& m) {
  return fmt::format("{}:{}", m.name, infra::from_utf8_lossy(m.rel_path.native()));
}

// Functions of a module that the interpreter calls on its own, with no name
// of them in the code that triggers the call: a failed attribute lookup on
// the module (by an import, a star import, pytest reading "pytest_plugins"
// or "setup_module" while it sets a package up) calls "__getattr__", dir()
// calls "__dir__".
constexpr std::string_view MODULE_HOOKS[] = {"__getattr__", "__dir__"};

// Whether `u` defines one of the module's own `MODULE_HOOKS`.
bool defines_module_hook(const core::CodeUnit& u, const core::ModuleCore& m) {
  if ((u.flags & core::CodeUnit::FUNCTION) == 0) return false;
  for (std::string_view name : MODULE_HOOKS) {
    if (core::SymbolCore* s = m.symtable.find(name); s != nullptr && u.assigns.contains(s)) return true;
  }
  return false;
}

// Whether a unit the baseline did not have runs code at import time whose
// effect the graph cannot follow: a module statement that binds nothing
// (`install()`, `globals().update(...)`) or binds a name from what it
// calls, and a class statement that names project code (a base whose
// `__init_subclass__` registers it, a decorator, a metaclass). A function,
// a class naming nothing of the project and a constant only bind their
// names, which lead to their readers.
bool runs_unknown_code_at_import(const core::CodeUnit& u) {
  if ((u.flags & core::CodeUnit::FUNCTION) != 0) return false;
  if ((u.flags & core::CodeUnit::CLASS) != 0) return !u.uses.empty();
  if (u.assigns.empty() || !u.uses.empty()) return true;
  // Names bound without being named (`globals().update(...)`).
  const core::SymbolCore* dynamic = u.module->inner->symtable.find(DYNAMIC_NAMES);
  return dynamic != nullptr && u.assigns.contains(dynamic);
}

// The class statement of `m` whose body holds the statement `u` (its
// attribute statements and nested classes), or null.
const core::CodeUnit* enclosing_class(const core::FileModuleCore& m, const core::CodeUnit& u) {
  for (uint32_t o = u.ordinal; o-- > 0;) {
    const core::CodeUnit* c = m.unit(o);
    if (c == nullptr || (c->flags & core::CodeUnit::CLASS) == 0) continue;
    const auto members = c->static_deps.borrow();
    if (std::find(members->begin(), members->end(), &u) != members->end()) return c;
  }
  return nullptr;
}

// The statement whose effect at import time a change of `u` (a unit of `m`,
// as the baseline has it or as it is now) may change beyond the names it
// binds, or null: `u` itself when it runs code whose effect the graph
// cannot follow (`runs_unknown_code_at_import`), and the class statement
// holding an attribute statement of `u` when that class names project code
// (a base whose `__init_subclass__`, a metaclass or a decorator reads the
// class body it is given and registers what it finds). A function, a
// constant and a class of plain methods lead through their names.
const core::CodeUnit* import_effect_unit(const core::FileModuleCore& m, const core::CodeUnit& u) {
  if (runs_unknown_code_at_import(u)) return &u;
  if ((u.flags & (core::CodeUnit::FUNCTION | core::CodeUnit::REGISTRY_MEMBER)) != 0) return nullptr;
  const core::CodeUnit* cls = enclosing_class(m, u);
  return cls != nullptr && !cls->uses.empty() ? cls : nullptr;
}

// The symbol of the class whose body binds `method`, searched from `scope`
// down; null when no class scope of the module binds it.
core::SymbolCore* owning_class_symbol(const core::ScopeCore& scope, const core::SymbolCore* method) {
  for (const auto& child : scope.own_children) {
    if (child.value.find(method->name) == method) return scope.find(child.key);
    if (core::SymbolCore* s = owning_class_symbol(child.value, method)) return s;
  }
  return nullptr;
}

// The class scope, in the scope tree under `scope`, of the live symbol
// `cls`; null when none binds it.
const Scope* class_scope_of(const Scope& scope, const core::SymbolCore* cls) {
  std::vector<const Scope*> todo{&scope};
  while (!todo.empty()) {
    const Scope* s = todo.back();
    todo.pop_back();
    if (Symbol* const* sym = s->defs.get(cls->name); sym != nullptr && (*sym)->core == cls) {
      const Scope* child = (*sym)->child_scope;
      if (child != nullptr && child->is_class) return child;
    }
    for (size_t i = 0; i < s->children.len(); ++i) todo.push_back(*s->children.get(i));
  }
  return nullptr;
}

// Whether the class `scope`, a base of it or a base of those, has a base
// not known to be a plain class (so that it may derive from `type`).
bool bases_may_be_metaclass(const Scope* scope) {
  std::unordered_set<const Scope*> seen{scope};
  std::vector<const Scope*> todo{scope};
  while (!todo.empty()) {
    const Scope* s = todo.back();
    todo.pop_back();
    if (!s->bases_known) return true;
    for (const Scope* b : s->bases) {
      if (seen.insert(b).second) todo.push_back(b);
    }
  }
  return false;
}

// Whether `base` is among the bases of the class `scope`, or theirs.
bool derives_from(const Scope* scope, const Scope* base) {
  std::unordered_set<const Scope*> seen{scope};
  std::vector<const Scope*> todo{scope};
  while (!todo.empty()) {
    const Scope* s = todo.back();
    todo.pop_back();
    for (const Scope* b : s->bases) {
      if (b == base) return true;
      if (seen.insert(b).second) todo.push_back(b);
    }
  }
  return false;
}

// Whether the "__call__" of the class `cls` (a baseline symbol of `m`) may
// run when an object is made: unless the current sources show the class,
// and every class of theirs deriving from it, to derive from no metaclass
// (each base, and theirs, a class of the project or a library class known
// not to derive from `type`), and none of them is taken as a value (code
// may make a metaclass from it at run time: `type("Meta", (C, type), {})`). A subclass counts: `class Meta(Mixin, type)`
// takes the mixin's "__call__" before type's. A class whose bases were
// different in the baseline had its statement changed, or the statement of
// one of its bases, and those reach all that names the class.
bool may_be_metaclass(const PGraphDiff& diff, const core::FileModuleCore* m, const core::SymbolCore* cls) {
  const PGraphMap::ModuleEntry* entry = diff.map.modules.get(m);
  core::SymbolCore* const* live = diff.map.symbols.get(cls);
  if (entry == nullptr || entry->live == nullptr || live == nullptr) return true;
  const Scope* scope = class_scope_of(entry->live->scope, *live);
  if (scope == nullptr || scope->taken_as_value || bases_may_be_metaclass(scope)) return true;
  for (const auto& [module, ordinals] : diff.live_ordinals) {
    std::vector<const Scope*> todo{&module->scope};
    while (!todo.empty()) {
      const Scope* s = todo.back();
      todo.pop_back();
      if (s->is_class && s != scope && derives_from(s, scope) && (s->taken_as_value || bases_may_be_metaclass(s))) {
        return true;
      }
      for (size_t i = 0; i < s->children.len(); ++i) todo.push_back(*s->children.get(i));
    }
  }
  return false;
}

using ImportCallers = core::AddrMap<core::CodeUnit, std::vector<core::CodeUnit*>>;

// For each unit that ran while a module was imported, the units whose
// collectors entered it or used it whole (children included): the import-time
// code that ran it (a decorator calling the function it decorates, a module
// statement or a test's parametrize list calling it), in graph order.
ImportCallers import_callers_of(const core::PGraph& graph) {
  ImportCallers callers;
  std::vector<core::CodeUnit*> whole;
  core::AddrSet<core::CodeUnit> seen;
  for (const core::FileModuleCore* m : graph.modules) {
    for (core::CodeUnit* u : m->units) {
      for (core::CodeUnit* v : u->collector.units) callers.get_or_insert(v).push_back(u);
      if (u->collector.units_recursive.empty()) continue;
      seen.clear();
      whole.assign(u->collector.units_recursive.begin(), u->collector.units_recursive.end());
      while (!whole.empty()) {
        core::CodeUnit* v = whole.back();
        whole.pop_back();
        if (!seen.insert(v)) continue;
        callers.get_or_insert(v).push_back(u);
        for (core::CodeUnit* child : *v->child_units.borrow()) whole.push_back(child);
      }
    }
  }
  return callers;
}

// Whether `m` is a test module whose tests are its own: a test file other
// than a conftest (which pytest loads for every test below it).
bool own_tests_module(const core::FileModuleCore& m) {
  return (m.inner->flags & core::ModuleCore::TEST_FILE) != 0 && m.inner->rel_path.filename() != "conftest.py";
}

bool is_conftest(const core::FileModuleCore& m) {
  return (m.inner->flags & core::ModuleCore::TEST_FILE) != 0 && m.inner->rel_path.filename() == "conftest.py";
}

}  // namespace

// One pending step of the walk. The walk is a depth-first search over an
// explicit stack of these (a baseline graph comes from the shared store, so
// its chains may be of any length): a node's steps are pushed in reverse so
// that they run in the order a recursive walk would take them, and each
// visited-set check happens when its step runs, as a call would make it.
enum class PGraphWalker::StepOp : uint8_t {
  MarkUnit,
  MarkSpan,
  MarkSymbol,
  MarkBinaryModule,
  PushFrame,  // the walk's chain grows by (kind, record)
  PopFrame,
  SelectTest,   // the test span `record`, with the chain as it stands
  ReachModule,  // everything that reaches the module `record` (its hook changed)
  DescendSpan,
  DescendUnit,
  DescendUnitRecursive,
  DescendSymbol,
};

struct PGraphWalker::Step {
  using Op = StepOp;
  Op op;
  WalkFrame::Kind kind;  // PushFrame only
  void* record;
};

struct PGraphWalker::Ctx {
  TestSelection& registry;
  PGraphDiff& diff;
  // Who uses each unit, span and symbol of the baseline, built on first use:
  // a diff that changed nothing walks nowhere and needs none (a graph of
  // thousands of tests takes tens of milliseconds to index). The walk
  // changes nothing the index is made of, so it is the same whenever made.
  std::optional<UsageIndex> usage_index;
  const UsageIndex& index() {
    if (!usage_index) usage_index = UsageIndex::build(diff.baseline);
    return *usage_index;
  }
  std::optional<infra::Error> error;  // the first internal error; stops the walk
  // Spans already descended: a cycle among called spans ends there.
  core::AddrSet<core::CoverageSpan> descended_spans;
  std::vector<Step> steps;  // pending, the next at the back
  // Modules whose implicitly called functions changed, already reached.
  core::AddrSet<core::FileModuleCore> reached_modules;
  // Modules an added import-time statement changed, already marked whole.
  core::AddrSet<core::FileModuleCore> import_changed;
  // The changed unit of the current hunk when the change is confined to
  // its function's body (`body_only_change`).
  core::AddrSet<core::CodeUnit> body_changes;
  // The units whose import-time code ran one of `body_changes`.
  core::AddrSet<core::CodeUnit> body_change_callers;
  // For each unit that ran while a module was imported, the units whose
  // collectors entered it (or used it whole), gathered on first use.
  std::optional<ImportCallers> import_callers;
  const ImportCallers& callers() {
    if (!import_callers) import_callers = import_callers_of(diff.baseline);
    return *import_callers;
  }
  // Modules whose tests were all selected because import-time code of a
  // test module ran changed code.
  core::AddrSet<core::FileModuleCore> import_reached;
  // Baseline sources read back from git, by module; absent when unreadable.
  std::unordered_map<const core::FileModuleCore*, std::optional<std::string>> old_sources;
  // The baseline modules whose current sources import a module, by that
  // module's live record, gathered on first use.
  std::optional<std::unordered_map<const core::ModuleCore*, std::vector<core::FileModuleCore*>>> live_importers;
  // Modules whose import may fail now (`select_import_failures`).
  core::AddrSet<core::FileModuleCore> import_may_fail;

  // Steps added through `then` run in the order added, before anything that
  // was pending when `begin` was called.
  size_t mark = 0;
  void begin() { mark = steps.size(); }
  void then(Step::Op op, void* record) { steps.push_back({op, WalkFrame::Kind::Unit, record}); }
  void then_frame(WalkFrame::Kind kind, void* record) { steps.push_back({Step::Op::PushFrame, kind, record}); }
  template <class Range>
  void then_each(Step::Op op, const Range& records) {
    for (auto* r : records) then(op, r);
  }
  void end() { std::reverse(steps.begin() + static_cast<ptrdiff_t>(mark), steps.end()); }
  void then_collector(const core::DepsCollector& col) {
    then_each(Step::Op::DescendUnit, col.units);
    then_each(Step::Op::DescendUnitRecursive, col.units_recursive);
    then_each(Step::Op::DescendSymbol, col.symbols);
  }
};

PGraphWalker::PGraphWalker(const env::Workspace& workspace, BaselineStats stats) : workspace(workspace), stats(stats) {}

void PGraphWalker::push(WalkFrame::Kind kind, const void* record) { stack.borrow_mut()->push_back({kind, record}); }
void PGraphWalker::pop() { stack.borrow_mut()->pop_back(); }

void PGraphWalker::init_results(Ctx& c) {
  for (const auto& entry : c.diff.baseline.spans) {
    core::CoverageSpan* s = entry.value.get();
    if (is_test(s)) {
      if (!c.registry.find_test(s->name)) {
        ++stats.tests_unknown;
        continue;
      }
      ++stats.tests_known;
      if (ok_like(s->result)) ++stats.tests_ok;
      if (failing(s->result)) ++stats.tests_failed;
    }
    if (reusable(s->result)) result.reusable_spans.insert(s);
  }
}

void PGraphWalker::walk(Ctx& c, StepOp op, void* record) {
  using Op = Step::Op;
  const size_t depth = stack.borrow()->size();
  c.steps.clear();
  c.steps.push_back({op, WalkFrame::Kind::Unit, record});
  while (!c.steps.empty()) {
    if (c.error) {
      // The walk is over: leave the chain as it was before it.
      c.steps.clear();
      stack.borrow_mut()->resize(depth);
      return;
    }
    const Step step = c.steps.back();
    c.steps.pop_back();
    switch (step.op) {
      case Op::MarkUnit: mark_unit(c, static_cast<core::CodeUnit*>(step.record)); break;
      case Op::MarkSpan: mark_span(c, static_cast<core::CoverageSpan*>(step.record)); break;
      case Op::MarkSymbol: mark_symbol(c, static_cast<core::SymbolCore*>(step.record)); break;
      case Op::MarkBinaryModule: mark_binary_module(c, static_cast<core::ModuleCore*>(step.record)); break;
      case Op::PushFrame: push(step.kind, step.record); break;
      case Op::PopFrame: pop(); break;
      case Op::SelectTest: {
        const auto* s = static_cast<core::CoverageSpan*>(step.record);
        select_test(c, s->name, DisplayStack{*this, c.diff}.to_string());
        break;
      }
      case Op::ReachModule: reach_module(c, static_cast<core::FileModuleCore*>(step.record)); break;
      case Op::DescendSpan: descend_span(c, static_cast<core::CoverageSpan*>(step.record)); break;
      case Op::DescendUnit: descend_unit(c, static_cast<core::CodeUnit*>(step.record), false); break;
      case Op::DescendUnitRecursive: descend_unit(c, static_cast<core::CodeUnit*>(step.record), true); break;
      case Op::DescendSymbol: descend_symbol(c, static_cast<core::SymbolCore*>(step.record)); break;
    }
  }
}

void PGraphWalker::mark_unit(Ctx& c, core::CodeUnit* u) {
  using Op = Step::Op;
  if (!visited_units.insert(u)) return;
  result.reached_modules.insert(u->module);
  push(WalkFrame::Kind::Unit, u);
  c.begin();
  // A test module's import-time code that ran the unit (a module statement,
  // a parametrize list, a skip condition, a class body) may now fail the
  // module's import or give pytest other tests and marks, which no test's
  // record holds: every test of that module, and of the test modules that
  // import it, is selected.
  if (const auto* callers = c.callers().get(u)) {
    for (core::CodeUnit* x : *callers) select_import_reached(c, *x);
  }
  if (const auto* users = find(c.index().unit_users, u)) c.then_each(Op::MarkUnit, *users);
  if (const auto* spans = find(c.index().unit_spans, u)) c.then_each(Op::MarkSpan, *spans);
  c.then_each(Op::MarkSymbol, u->assigns);
  // A function whose change is confined to its body made the same function
  // object as before for its def statement's decorators, which never ran
  // the body: what they filled at import time still holds. What the body
  // names is kept (it may fill those when called). The same holds for every
  // other unit the change reaches (a reader of the function's name, its
  // reader's reader) whose import-time code did not run the changed body:
  // their text is as before, and no import-time code outside test modules
  // ran the body (`body_only_change`), so their statements did at import
  // what they did before. The units that ran it at import keep the whole
  // rule.
  const bool def_unchanged =
      !c.body_changes.empty() && (c.body_changes.contains(u) || !c.body_change_callers.contains(u));
  for (core::SymbolCore* s : u->collector.assigns) {
    if (!def_unchanged || u->uses.contains(s)) c.then(Op::MarkSymbol, s);
  }
  // A unit's collector holds the functions it ran at import time (its
  // decorators, a call at module level, a class statement's metaclass): the
  // containers they fill, the unit filled. So removing `@register` from a
  // function, or a module-level `install()`, reaches the readers of the
  // registry that the function filled. Names they only rebind (a counter of
  // constructed objects) are left: every reader of such a name would be
  // reached from every unit that ever constructed one.
  for (core::CodeUnit* callee : u->collector.units) {
    if (def_unchanged) break;
    for (core::SymbolCore* s : callee->assigns) {
      if (s->flags & core::SymbolCore::FILLED) c.then(Op::MarkSymbol, s);
    }
  }
  // What a class statement ran at import time (an attribute's constructor,
  // the metaclass) is recorded with the class, not with the member statement
  // that called it, yet what it returned is bound to the member's name. So a
  // marked class reaches the readers of the names its attribute statements
  // and nested classes bind (the units it depends on without running them):
  // `Model.size.default` read in a test changes with the constructor of
  // `size = Field(3)`.
  if ((u->flags & core::CodeUnit::CLASS) != 0) {
    for (core::CodeUnit* m : *u->static_deps.borrow()) c.then_each(Op::MarkSymbol, m->assigns);
  }
  // A method that runs when an object is made reaches the readers of its
  // class: a test may use an object that an earlier test of its process
  // made and a cache kept (a factory's or a metaclass's instance cache), and
  // then only the code that names the class leads to it. The metaclass's
  // readers are the class statements that use it, whose readers follow. The
  // readers are marked as changed, not only the spans that ran them: a
  // function naming the class may itself sit behind a cache (`cached()`
  // returning what `get()` made in an earlier test), and only the readers
  // of its name lead on.
  // An object's own "__call__" runs, and is recorded, wherever the object
  // is called, as any method; only a metaclass's runs when an object is made.
  if ((u->flags & core::CodeUnit::FUNCTION) != 0) {
    for (core::SymbolCore* s : u->assigns) {
      if (!core::is_construction_hook(s->name)) continue;
      core::SymbolCore* cls = owning_class_symbol(u->module->inner->symtable, s);
      if (cls == nullptr) continue;
      if (s->name == "__call__" && !may_be_metaclass(c.diff, u->module, cls)) continue;
      c.then(Op::MarkSymbol, cls);
    }
  }
  // The module's own "__getattr__" or "__dir__" runs whenever a lookup on
  // the module fails, mostly outside any test (at import, while pytest sets
  // a package up), so only the first test of a process may have recorded it.
  if (defines_module_hook(*u, *u->module->inner)) c.then(Op::ReachModule, u->module);
  c.then(Op::PopFrame, nullptr);
  c.end();
}

void PGraphWalker::mark_span(Ctx& c, core::CoverageSpan* s) {
  using Op = Step::Op;
  if (!visited_spans.insert(s)) return;
  result.reusable_spans.erase(s);
  push(WalkFrame::Kind::Span, s);
  c.begin();
  if (const auto* callers = find(c.index().span_callers, s)) c.then_each(Op::MarkSpan, *callers);
  if (is_test(s)) c.then(Op::SelectTest, s);
  // What the collection filled (a registry's cache that a parametrize
  // list's generator filled as pytest read it) is where every worker's tests
  // start from, read by tests of any module with nothing of the collection
  // run in their own: its readers are reached as those of a container that
  // import-time code filled.
  if (is_collection_span(s)) {
    for (core::CodeUnit* u : s->collector.units) {
      for (core::SymbolCore* x : u->assigns)
        if (x->flags & core::SymbolCore::FILLED) c.then(Op::MarkSymbol, x);
    }
  }
  c.then(Op::PopFrame, nullptr);
  c.end();
}

void PGraphWalker::mark_symbol(Ctx& c, core::SymbolCore* x) {
  using Op = Step::Op;
  if (!visited_symbols.insert(x)) return;
  const auto* writers = find(c.index().symbol_writers, x);
  std::string_view module = "<unknown>";
  if (writers != nullptr && !writers->empty()) {
    module = writers->front()->module->inner->name;
  } else {
    QUON_LOG_DEBUG(WALKER_LOG_TARGET, "Cannot find symbol writer module for symbol {}, might be a module symbol",
                   x->name);
  }
  QUON_LOG_TRACE(WALKER_LOG_TARGET, "Symbol marked: {}.{}", module, x->name);
  c.begin();
  if (const auto* readers = find(c.index().symbol_readers, x)) {
    c.then_frame(WalkFrame::Kind::Symbol, x);
    c.then_each(Op::MarkUnit, *readers);
    c.then(Op::PopFrame, nullptr);
  }
  if (const auto* readers = find(c.index().symbol_span_readers, x)) {
    c.then_frame(WalkFrame::Kind::Symbol, x);
    c.then_each(Op::MarkSpan, *readers);
    c.then(Op::PopFrame, nullptr);
  }
  // A module's name that changes changes what reads the module's names
  // without naming them (`getattr(module, name)`, `vars(module)[key]`).
  if (core::SymbolCore* const* whole = c.index().module_namespace.get(x)) {
    c.then_frame(WalkFrame::Kind::Symbol, x);
    c.then(Op::MarkSymbol, *whole);
    c.then(Op::PopFrame, nullptr);
  }
  // So does the name as the modules importing it bind it in turn (`from
  // .functoolz import *` in a package's "__init__", read as `vars(toolz)`),
  // through imports of imports. The graph keeps no link from such a name to
  // the one it imports: a module of the same name among the importers counts.
  if (writers != nullptr && !writers->empty()) {
    core::ModuleCore* home = writers->front()->module->inner;
    if (home->symtable.find(x->name) == x) {
      std::vector<core::SymbolCore*> wholes = reexported_namespaces(c, home, x->name);
      if (!wholes.empty()) {
        c.then_frame(WalkFrame::Kind::Symbol, x);
        c.then_each(Op::MarkSymbol, wholes);
        c.then(Op::PopFrame, nullptr);
      }
    }
  }
  c.end();
}

std::vector<core::SymbolCore*> PGraphWalker::reexported_namespaces(Ctx& c, core::ModuleCore* home,
                                                                   std::string_view name) {
  std::vector<core::SymbolCore*> out;
  core::AddrSet<core::ModuleCore> seen;
  seen.insert(home);
  std::vector<core::ModuleCore*> todo{home};
  while (!todo.empty()) {
    core::ModuleCore* m = todo.back();
    todo.pop_back();
    const auto* importers = find(c.index().module_importers, m);
    if (importers == nullptr) continue;
    for (core::FileModuleCore* f : *importers) {
      core::ModuleCore* x = f->inner;
      if (!seen.insert(x)) continue;
      core::SymbolCore* s = x->symtable.find(name);
      if (s == nullptr) continue;
      if (core::SymbolCore* const* whole = c.index().module_namespace.get(s)) out.push_back(*whole);
      todo.push_back(x);
    }
  }
  return out;
}

void PGraphWalker::mark_binary_module(Ctx& c, core::ModuleCore* b) {
  using Op = Step::Op;
  if (!visited_bin_modules.insert(b)) return;
  push(WalkFrame::Kind::BinaryModule, b);
  c.begin();
  if (const auto* importers = find(c.index().module_importers, b)) {
    for (core::FileModuleCore* m : *importers) c.then_each(Op::MarkUnit, m->units);
  }
  if (const auto* importers = find(c.index().module_bin_importers, b)) c.then_each(Op::MarkBinaryModule, *importers);
  c.then(Op::PopFrame, nullptr);
  c.end();
}

// Every module that reaches `m`: `m` itself, every module that imports it,
// directly or through others (an import statement records the package it
// names, which records the submodules it loaded), and for a package the test
// files inside it (pytest imports the package to set up each of them). The
// imports of the current sources count too: `from pkg import mod` loads mod
// through the import system's own lookup of the name, which the run records
// only as an import of pkg, while the analysis binds mod.
std::vector<core::FileModuleCore*> PGraphWalker::reaching_modules(Ctx& c, core::FileModuleCore* m) {
  if (!c.live_importers) {
    c.live_importers.emplace();
    for (core::FileModuleCore* f : c.diff.baseline.modules) {
      const PGraphMap::ModuleEntry* entry = c.diff.map.modules.get(f);
      if (entry == nullptr || entry->live == nullptr) continue;
      for (core::ModuleCore* i : entry->live->core->inner->imported_mods) (*c.live_importers)[i].push_back(f);
    }
  }
  std::vector<core::FileModuleCore*> reaching{m};
  core::AddrSet<core::ModuleCore> seen;
  seen.insert(m->inner);
  std::vector<core::ModuleCore*> todo{m->inner};
  if (m->inner->rel_path.filename() == "__init__.py") {
    const std::string prefix = std::string(m->inner->name) + ".";
    for (core::FileModuleCore* f : c.diff.baseline.modules) {
      if ((f->inner->flags & core::ModuleCore::TEST_FILE) == 0 || !f->inner->name.starts_with(prefix)) continue;
      if (!seen.insert(f->inner)) continue;
      reaching.push_back(f);
      todo.push_back(f->inner);
    }
  }
  const auto reach = [&](core::FileModuleCore* f) {
    if (!seen.insert(f->inner)) return;
    reaching.push_back(f);
    todo.push_back(f->inner);
  };
  size_t live_done = 0;
  while (!todo.empty()) {
    while (!todo.empty()) {
      core::ModuleCore* x = todo.back();
      todo.pop_back();
      if (const auto* importers = find(c.index().module_importers, x)) {
        for (core::FileModuleCore* f : *importers) reach(f);
      }
      if (const auto* importers = find(c.index().module_bin_importers, x)) {
        for (core::ModuleCore* b : *importers) {
          if (seen.insert(b)) todo.push_back(b);
        }
      }
    }
    for (; live_done < reaching.size(); ++live_done) {
      const PGraphMap::ModuleEntry* entry = c.diff.map.modules.get(reaching[live_done]);
      if (entry == nullptr || entry->live == nullptr) continue;
      auto it = c.live_importers->find(entry->live->core->inner);
      if (it == c.live_importers->end()) continue;
      for (core::FileModuleCore* f : it->second) reach(f);
    }
  }
  return reaching;
}

void PGraphWalker::confirm_import(Ctx& c, core::FileModuleCore* m) {
  if (m->inner->load_time.count() == 0 || (m->inner->flags & core::ModuleCore::TEST_FILE) != 0) return;
  const auto listed = [&] {
    for (const ImportCheck& check : result.import_checks)
      if (check.module == m->inner->name) return true;
    return false;
  };
  if (c.import_may_fail.contains(m) || listed() || !imported_by_tests(c, m)) return;
  const PGraphMap::ModuleEntry* entry = c.diff.map.modules.get(m);
  const core::ModuleCore& live = entry != nullptr && entry->live != nullptr ? *entry->live->core->inner : *m->inner;
  if (imports_added(*m->inner, live) && in_import_cycle(live)) {
    reach_import_failure(c, m, WalkFrame::Kind::CyclicModule);
    return;
  }
  // Imported by the tests themselves, not by the collection: importing it
  // before the collection would run its import-time code where the program
  // does not, so every test that may import it runs instead.
  if ((m->inner->flags & core::ModuleCore::LOADED_IN_TEST) != 0) {
    reach_import_failure(c, m, WalkFrame::Kind::LazyModule);
    return;
  }
  auto abs = env::abs_path(m->inner->location(), workspace);
  result.import_checks.push_back(
      ImportCheck{std::string(m->inner->name), abs ? infra::from_utf8_lossy(abs->native()) : m->path_text()});
}

bool PGraphWalker::imports_added(const core::ModuleCore& baseline, const core::ModuleCore& live) {
  std::unordered_set<std::string_view> before;
  for (const core::ModuleCore* i : baseline.imported_mods) before.insert(i->name);
  for (const core::ModuleCore* i : live.imported_mods) {
    if (!before.contains(i->name)) return true;
  }
  return false;
}

bool PGraphWalker::in_import_cycle(const core::ModuleCore& m) {
  // Its packages are imported before it, whatever imports it first.
  const auto is_package_of_m = [&](const core::ModuleCore* x) {
    return m.name.size() > x->name.size() && m.name.starts_with(x->name) && m.name[x->name.size()] == '.';
  };
  std::unordered_set<const core::ModuleCore*> seen;
  std::vector<const core::ModuleCore*> todo{&m};
  while (!todo.empty()) {
    const core::ModuleCore* x = todo.back();
    todo.pop_back();
    for (const core::ModuleCore* i : x->imported_mods) {
      if (i == &m) return true;
      if (is_package_of_m(i) || !seen.insert(i).second) continue;
      todo.push_back(i);
    }
  }
  return false;
}

bool PGraphWalker::imported_by_tests(Ctx& c, core::FileModuleCore* m) {
  for (const core::FileModuleCore* f : reaching_modules(c, m)) {
    if ((f->inner->flags & core::ModuleCore::TEST_FILE) != 0) return true;
  }
  return false;
}

void PGraphWalker::select_tests_of(Ctx& c, const core::FileModuleCore& f) {
  if ((f.inner->flags & core::ModuleCore::TEST_FILE) == 0) return;
  select_tests_named(c, f.inner->rel_path.native() + "::");
}

void PGraphWalker::select_tests_named(Ctx& c, std::string_view prefix) {
  for (const auto& entry : c.diff.baseline.spans) {
    core::CoverageSpan* s = entry.value.get();
    if (!is_test(s) || !s->name.starts_with(prefix)) continue;
    result.reusable_spans.erase(s);
    select_test(c, s->name, DisplayStack{*this, c.diff}.to_string());
    if (c.error) return;
  }
}

// A module that ran without the sensor's records in the baseline (its load
// or instrumentation fell back) left no trace of which tests used it, so
// every test that may reach it is selected, changed or not: the readers of
// the names it binds, and every module that reaches it: the tests of those
// that are test files and every span that ran code of them.
void PGraphWalker::select_untraced_module(Ctx& c, core::FileModuleCore* m) {
  QUON_LOG_INFO(WALKER_LOG_TARGET,
                "Module {} ran without the sensor in the baseline: the tests that reach it are selected",
                module_display(*m->inner));
  visited_units.clear();
  visited_symbols.clear();
  visited_spans.clear();
  push(WalkFrame::Kind::UntracedModule, m);
  for (core::FileModuleCore* f : reaching_modules(c, m)) {
    select_tests_of(c, *f);
    for (core::CodeUnit* u : f->units) walk(c, Step::Op::MarkUnit, u);
    if (c.error) break;
  }
  pop();
}

// A step of the walk: the module's implicitly called hook changed, so every
// test that reaches the module is selected, as for an untraced module, and
// the units of the modules that reach it are marked.
void PGraphWalker::reach_module(Ctx& c, core::FileModuleCore* m) {
  if (!c.reached_modules.insert(m)) return;
  QUON_LOG_DEBUG(WALKER_LOG_TARGET, "Module hook of {} changed: the tests that reach it are selected",
                 module_display(*m->inner));
  c.begin();
  for (core::FileModuleCore* f : reaching_modules(c, m)) {
    select_tests_of(c, *f);
    if (c.error) return;
    for (core::CodeUnit* u : f->units) c.then(Step::Op::MarkUnit, u);
  }
  c.end();
}

void PGraphWalker::select_import_reached(Ctx& c, core::CodeUnit& x) {
  const bool conftest = is_conftest(*x.module);
  if ((!conftest && !own_tests_module(*x.module)) || !c.import_reached.insert(x.module)) return;
  QUON_LOG_DEBUG(WALKER_LOG_TARGET,
                 "Import-time code of {} ran changed code: the tests of the modules it reaches are "
                 "selected",
                 module_display(*x.module->inner));
  push(WalkFrame::Kind::Unit, &x);
  // pytest loads a conftest for every test below its directory, during the
  // collection when the conftest is not among the initial ones.
  if (conftest) select_tests_below(c, *x.module);
  for (core::FileModuleCore* f : reaching_modules(c, x.module)) {
    if (c.error) break;
    select_tests_of(c, *f);
  }
  pop();
}

void PGraphWalker::select_tests_below(Ctx& c, const core::FileModuleCore& conftest) {
  const std::string dir = conftest.inner->rel_path.parent_path().native();
  select_tests_named(c, dir.empty() ? std::string() : dir + "/");
}

// A Python process that a test (or a fixture it uses) started ran without the
// sensor in the baseline: what it used of the project is unknown, so the
// spans that started one are selected whatever changed.
void PGraphWalker::select_unfollowed_children(Ctx& c) {
  for (const auto& entry : c.diff.baseline.spans) {
    core::CoverageSpan* s = entry.value.get();
    if (s->typ != core::UNFOLLOWED_CHILD_SPAN_TYPE) continue;
    if (!tree_key.empty() && s->name.starts_with(core::UNFOLLOWED_FORK_SPAN_PREFIX) &&
        s->name.substr(core::UNFOLLOWED_FORK_SPAN_PREFIX.size()) == tree_key) {
      QUON_LOG_DEBUG(WALKER_LOG_TARGET,
                     "Processes that tests forked ran without the sensor in the baseline, and no file of the project "
                     "changed since: their tests are not selected for them");
      continue;
    }
    QUON_LOG_INFO(WALKER_LOG_TARGET,
                  "Python processes ran without the sensor in the baseline: the tests that started them "
                  "are selected");
    walk(c, Step::Op::MarkSpan, s);
    if (c.error) return;
  }
}

// The baseline listed the project's data files for the modules that ran
// before the sensor started (what they read as they were imported is
// unknown): a data file that was not there then may be one they read now,
// as a module may read every file of a directory.
void PGraphWalker::select_for_new_data_files(
    Ctx& c, const std::unordered_map<std::string_view, core::CoverageSpan*>& preimported) {
  const env::ProjectPtr& project = workspace.root_project();
  std::optional<std::vector<std::string>> now;
  if (project != nullptr) {
    now = list_data_files(project->root, [&](const std::filesystem::path& dir) {
      return workspace.resolve_path(std::string_view(dir.native())).root != project->source_root;
    });
  }
  std::unordered_set<std::string_view> listed;
  for (const auto& entry : c.diff.baseline.spans) {
    const core::CoverageSpan* s = entry.value.get();
    if (s->typ != core::DATA_FILE_SPAN_TYPE) continue;
    if (auto parsed = parse_data_file_span_name(s->name)) listed.insert(parsed->first);
  }
  std::optional<std::string_view> added;
  if (!now) {
    added = "(the project's files could not be listed)";
  } else {
    for (const std::string& rel : *now) {
      if (listed.contains(rel)) continue;
      const std::string path = (project->root / rel).native();
      if (workspace.resolve_path(std::string_view(path)).root != project->source_root) continue;
      added = rel;
      break;
    }
  }
  if (!added) return;
  QUON_LOG_INFO(WALKER_LOG_TARGET,
                "File {} is new since the baseline, and modules that ran before the sensor started may read it: the "
                "tests that used them are selected",
                *added);
  for (const auto& [name, span] : preimported) {
    walk(c, Step::Op::MarkSpan, span);
    if (c.error) return;
  }
}

void PGraphWalker::select_changed_data_files(Ctx& c) {
  const env::ProjectPtr& project = workspace.root_project();
  // One reading of a file for all the spans naming it (one per content
  // read).
  std::unordered_map<std::string_view, std::string> keys;
  core::AddrSet<core::CoverageSpan> changed;
  for (const auto& entry : c.diff.baseline.spans) {
    core::CoverageSpan* s = entry.value.get();
    if (s->typ != core::DATA_FILE_SPAN_TYPE) continue;
    auto parsed = parse_data_file_span_name(s->name);
    if (parsed && project != nullptr && !parsed->second.empty()) {
      auto [it, fresh] = keys.try_emplace(parsed->first);
      if (fresh) it->second = data_file_key(project->root / std::string(parsed->first));
      if (it->second == parsed->second) continue;
    }
    QUON_LOG_INFO(WALKER_LOG_TARGET, "File {} changed since the baseline: the code that read it is selected",
                  parsed ? parsed->first : std::string_view(s->name));
    changed.insert(s);
    walk(c, Step::Op::MarkSpan, s);
    if (c.error) return;
  }
  if (changed.empty()) return;
  // A module statement that read the file as the module was imported made
  // its names of what it read: it counts as changed.
  for (core::FileModuleCore* m : c.diff.baseline.modules) {
    for (core::CodeUnit* u : m->units) {
      for (core::CoverageSpan* s : u->collector.called_spans) {
        if (!changed.contains(s)) continue;
        walk(c, Step::Op::MarkUnit, u);
        if (c.error) return;
        break;
      }
    }
  }
}

void PGraphWalker::select_test(Ctx& c, std::string_view name, std::string reason) {
  std::optional<SelectableTest> test = c.registry.find_test(name);
  if (!test) return;
  jobs::SelectResult& select = test->def->select;
  uint32_t hits = 0;
  {
    auto table = test->baseline_hits->borrow_mut();
    auto it = table->find(c.diff.baseline_job);
    if (it == table->end()) {
      c.error = infra::Error::other("baseline_hits missing for job");
      return;
    }
    if (it->second.hits == 0) {
      select.reasons.push_back(std::move(reason));
      ++select.selected_count;
      it->second.hits = 1;
    } else {
      ++it->second.hits;
    }
    hits = it->second.hits;
  }
  if (hits > select.change_count) select.change_count = hits;
}

void PGraphWalker::descend_span(Ctx& c, core::CoverageSpan* s) {
  if (!c.descended_spans.insert(s)) return;
  c.begin();
  c.then_collector(s->collector);
  c.then_each(Step::Op::DescendSpan, s->collector.called_spans);
  c.end();
}

void PGraphWalker::descend_symbol(Ctx& c, core::SymbolCore* x) {
  if (!visited_symbols.insert(x)) return;
  if (const auto* writers = find(c.index().symbol_writers, x)) {
    c.begin();
    c.then_each(Step::Op::DescendUnit, *writers);
    c.end();
  }
}

void PGraphWalker::descend_unit(Ctx& c, core::CodeUnit* u, bool with_children) {
  using Op = Step::Op;
  if (!visited_units.insert(u)) return;
  result.reached_modules.insert(u->module);
  c.begin();
  c.then_each(Op::DescendSymbol, u->uses);
  c.then_each(Op::DescendUnit, *u->static_deps.borrow());
  c.then_collector(u->collector);
  // A unit used as a whole brings the units nested in it, unless it was
  // already reached (then what it holds was reached with it or is not needed).
  if (with_children) c.then_each(Op::DescendUnitRecursive, *u->child_units.borrow());
  c.end();
}

void PGraphWalker::select_for_outside_writes(Ctx& c, core::FileModuleCore& baseline, const FileModule& live,
                                             const Hunk& h) {
  // Either side of the change may write there: the code as the baseline ran
  // it, or as it runs now.
  uint8_t old_flags = 0;
  uint8_t new_flags = 0;
  for (uint32_t i = h.old_start; i < h.old_end; ++i) {
    if (const core::CodeUnit* u = baseline.unit(i)) old_flags |= u->flags;
  }
  for (uint32_t j = h.new_start; j < h.new_end; ++j) {
    if (const core::CodeUnit* u = live.core->unit(j)) new_flags |= u->flags;
  }
  const uint8_t flags = old_flags | new_flags;
  constexpr uint8_t CLASS_WRITES = core::CodeUnit::CLASS_WRITES;
  // Code run at import time that wrote into a library's state (a registry
  // of the standard library or of a package) reaches whatever code imported
  // after it reads that state, with nothing in the graph to follow; so does
  // a function that changes what the whole process shares (its
  // environment, `sys.path`, the logging configuration) for whatever test
  // runs after one that called it, and one made to bind an attribute of a
  // class (the tests reaching the class follow the last test that bound it
  // only once the baseline's code did): every test goes.
  std::string reason;
  if ((flags & core::CodeUnit::OUTSIDE_WRITES) != 0) {
    reason = "  import-time code writing outside the project changed (any test may read what it wrote)\n";
  } else if ((flags & core::CodeUnit::PROCESS_WRITES) != 0) {
    reason = "  code changing process-wide state changed (any later test may read what it wrote)\n";
  } else if ((new_flags & CLASS_WRITES) != 0 && (old_flags & CLASS_WRITES) == 0) {
    reason = "  code made to bind an attribute of a class changed (any later test may read it)\n";
  } else {
    return;
  }
  if (const size_t n = baseline.units.len(); n > 0) {
    push(WalkFrame::Kind::Unit, baseline.unit(std::min(h.old_start, static_cast<uint32_t>(n - 1))));
    reason += DisplayStack{*this, c.diff}.to_string();
    pop();
  }
  for (const auto& entry : c.diff.baseline.spans) {
    core::CoverageSpan* s = entry.value.get();
    if (!is_test(s)) continue;
    result.reusable_spans.erase(s);
    select_test(c, s->name, reason);
  }
}

// A statement run at import time that a change added, removed or changed
// may change any state of its module, and of the modules whose code it
// names (a base class registering its subclasses, a function it calls
// filling its own module's table or setting another module's global):
// every unit of those modules counts as changed, so their readers and the
// spans that ran them are reached. What the statement changes need not be
// anything the unit it replaces reached (`setup(level=1)` becoming
// `setup(level=2)` rebinds a global that no unit of the statement reads).
void PGraphWalker::mark_import_changed(Ctx& c, core::FileModuleCore& baseline, const core::CodeUnit& u, bool live) {
  core::AddrSet<core::FileModuleCore> seen;
  std::vector<core::FileModuleCore*> modules;  // in the order found, so the log reads the same each run
  auto add = [&](core::FileModuleCore* m) {
    if (seen.insert(m)) modules.push_back(m);
  };
  add(&baseline);
  for (core::SymbolCore* s : u.uses) {
    core::SymbolCore* old = s;
    if (live) {
      core::SymbolCore* const* found = c.diff.live_to_baseline_symbols.get(s);
      if (found == nullptr) continue;
      old = *found;
    }
    if (const auto* writers = find(c.index().symbol_writers, old)) {
      for (core::CodeUnit* w : *writers) add(w->module);
    }
  }
  for (core::FileModuleCore* m : modules) {
    // Marked once: the tests a module's units reach stay selected.
    if (!c.import_changed.insert(m)) continue;
    QUON_LOG_DEBUG(WALKER_LOG_TARGET, "A changed statement runs at import time: every unit of {} counts as changed",
                   module_display(*m->inner));
    for (core::CodeUnit* unit : m->units) walk(c, Step::Op::MarkUnit, unit);
    if (c.error) return;
  }
}

const std::optional<std::string>& PGraphWalker::old_source(Ctx& c, const core::FileModuleCore& m) {
  auto [it, fresh] = c.old_sources.try_emplace(&m);
  if (!fresh) return it->second;
  auto abs = env::abs_path(m.inner->location(), workspace);
  if (!abs) return it->second;
  // The baseline's text is the blob git stores under its id when the
  // baseline ran on committed sources. A file whose text is not its bytes
  // (another coding, a byte-order mark) is stored as its bytes: the file at
  // the baseline's commit is decoded and must give that text. Anything else
  // (no repository, a blob never added) is not used.
  const std::filesystem::path dir = abs->parent_path();
  std::optional<std::string> text;
  if (auto blob = infra::get_command_bytes("git", {"cat-file", "blob", m.git_hash.to_string()}, dir)) {
    text = std::move(*blob);
  }
  // The commit id comes from the result store: only an id goes to git.
  const std::string_view commit = stats.job != nullptr ? std::string_view(stats.job->git_hash) : std::string_view();
  const bool commit_id = (commit.size() == 40 || commit.size() == 64) &&
                         std::ranges::all_of(commit, [](unsigned char ch) { return std::isxdigit(ch) != 0; });
  if ((!text || core::GitHash::blob(*text) != m.git_hash) && commit_id) {
    const std::string spec = fmt::format("{}:./{}", commit, abs->filename().string());
    if (auto bytes = infra::get_command_bytes("git", {"cat-file", "blob", spec}, dir)) {
      text = c.diff.map.lang.decode_source(*bytes);
    }
  }
  if (!text || core::GitHash::blob(*text) != m.git_hash) {
    QUON_LOG_DEBUG(WALKER_LOG_TARGET, "Baseline source of {} not found in git: changes count whole",
                   module_display(*m.inner));
    return it->second;
  }
  it->second = std::move(*text);
  return it->second;
}

namespace {

// Where the statement starting at `starts[i]` (a unit's start at the
// module's left margin) ends in `text`: at the next start of a statement at
// the left margin, or at `size`. The units opened inside the statement (the
// bodies of the functions defined in its body) start at their indentation,
// so the statement's text is whole, decorators through its last line.
uint32_t statement_end(std::string_view text, const std::vector<uint32_t>& starts, size_t i, uint32_t size) {
  for (size_t k = i + 1; k < starts.size(); ++k) {
    const uint32_t at = starts[k];
    if (at == 0 || at >= text.size() || text[at - 1] != '\n') continue;
    if (text[at] != ' ' && text[at] != '\t') return at;
  }
  return size;
}

}  // namespace

bool PGraphWalker::run_at_import_only_by_test_modules(Ctx& c, const core::CodeUnit& u) {
  const auto* callers = c.callers().get(&u);
  if (callers == nullptr) return true;
  core::AddrSet<core::FileModuleCore> seen;
  for (const core::CodeUnit* x : *callers) {
    if (x == &u || !own_tests_module(*x->module)) return false;
    if (!seen.insert(x->module)) continue;
    for (const core::FileModuleCore* f : reaching_modules(c, x->module)) {
      if (!own_tests_module(*f)) return false;
    }
  }
  return true;
}

bool PGraphWalker::body_only_change(Ctx& c, const core::FileModuleCore& baseline, const FileModule& live,
                                    const UnitDiff& d, const Hunk& h) {
  constexpr uint8_t OTHER = core::CodeUnit::CLASS | core::CodeUnit::REGISTRY_SPLIT | core::CodeUnit::REGISTRY_MEMBER |
                            core::CodeUnit::OUTSIDE_WRITES;
  if (d.refused || h.removed() != 1 || h.added() != 1 || h.old_start >= d.old_starts.size()) return false;
  const core::CodeUnit* old_unit = baseline.unit(h.old_start);
  const core::CodeUnit* new_unit = live.core->unit(h.new_start);
  for (const core::CodeUnit* u : {old_unit, new_unit}) {
    if (u == nullptr || (u->flags & core::CodeUnit::FUNCTION) == 0 || (u->flags & OTHER) != 0) return false;
  }
  // A nested function's body is no def statement of the module.
  if (new_unit->enclosing_unit != nullptr) return false;
  // The def statement's decorators must not have run the body, nor any
  // code at import that pytest loads for tests other than its own (a
  // library module, a conftest): what that code made from the body is
  // reached only through the names the graph saw it bind. A test module's
  // import-time code that ran it selects every test that imports that
  // module (`select_import_reached`).
  if (!run_at_import_only_by_test_modules(c, *old_unit)) return false;

  const std::optional<std::string>& source = old_source(c, baseline);
  if (!source) return false;
  const std::string& live_text = live.source.text();
  std::vector<uint32_t> new_starts;
  new_starts.reserve(live.core->units.len());
  for (const core::CodeUnit* u : live.core->units) new_starts.push_back(u->start.value);
  const uint32_t old_start = d.old_starts[h.old_start];
  const uint32_t old_end = statement_end(*source, d.old_starts, h.old_start, d.old_size);
  if (h.new_start >= new_starts.size()) return false;
  const uint32_t new_start = new_starts[h.new_start];
  const uint32_t new_end = statement_end(live_text, new_starts, h.new_start, static_cast<uint32_t>(live_text.size()));
  if (old_start > old_end || old_end > source->size() || new_start > new_end || new_end > live_text.size()) {
    return false;
  }

  LangSession& lang = c.diff.map.lang;
  std::optional<std::string> old_header =
      lang.function_header(std::string_view(*source).substr(old_start, old_end - old_start));
  if (!old_header) return false;
  std::optional<std::string> new_header =
      lang.function_header(std::string_view(live_text).substr(new_start, new_end - new_start));
  return new_header && *new_header == *old_header;
}

void PGraphWalker::reach_import_failure(Ctx& c, core::FileModuleCore* m, WalkFrame::Kind kind) {
  visited_units.clear();
  visited_symbols.clear();
  visited_spans.clear();
  push(kind, m);
  walk(c, Step::Op::ReachModule, m);
  if (!c.error) select_import_failures(c, m);
  pop();
}

void PGraphWalker::select_import_failures(Ctx& c, core::FileModuleCore* m) {
  if (!c.import_may_fail.insert(m)) return;
  QUON_LOG_DEBUG(WALKER_LOG_TARGET, "Importing {} may fail now: the tests of every module reaching it are selected",
                 module_display(*m->inner));
  // The tests of the modules themselves the module's reach selected.
  for (core::FileModuleCore* f : reaching_modules(c, m)) {
    if (!is_conftest(*f)) continue;
    // pytest loads a conftest for every test below its directory.
    select_tests_below(c, *f);
    if (c.error) return;
  }
}

void PGraphWalker::select_baseline_failures(Ctx& c, bool rerun) {
  for (const auto& entry : c.diff.baseline.spans) {
    core::CoverageSpan* s = entry.value.get();
    if (!is_test(s)) continue;
    // A test the baseline saved with no result did not run against its
    // sources (left out by -k after a change that reached it).
    const bool not_run = s->result == SpanResult::NOT_SET;
    if (!not_run && !(rerun ? failed_for_rerun(s->result) : failing(s->result))) continue;
    select_test(c, s->name, not_run ? "Test did not run in baseline" : "Test failed in baseline");
    walk(c, Step::Op::DescendSpan, s);
    if (c.error) return;
  }
}

infra::Result<void> PGraphWalker::mark_modified(TestSelection& registry, PGraphDiff& diff) {
  Ctx c{registry, diff, {}, std::nullopt, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  init_results(c);

  // Modules that ran before the sensor started, by name: every test calls
  // the span of each (core::PREIMPORTED_SPAN_TYPE).
  std::unordered_map<std::string_view, core::CoverageSpan*> preimported;
  for (const auto& entry : diff.baseline.spans) {
    core::CoverageSpan* s = entry.value.get();
    if (s->typ == core::PREIMPORTED_SPAN_TYPE) preimported.emplace(s->name, s);
  }
  if (!preimported.empty()) {
    select_for_new_data_files(c, preimported);
    if (c.error) return std::unexpected(*c.error);
  }

  for (core::FileModuleCore* m : diff.map.deleted_modules) {
    push(WalkFrame::Kind::DeletedModule, m);
    for (core::CodeUnit* u : m->units) walk(c, Step::Op::MarkUnit, u);
    if (auto it = preimported.find(m->inner->name); it != preimported.end()) walk(c, Step::Op::MarkSpan, it->second);
    pop();
    if (c.error) return std::unexpected(*c.error);
  }

  for (auto& [m, unit_diff] : diff.module_diffs) {
    const PGraphMap::ModuleEntry* entry = diff.map.modules.get(m);
    if (entry == nullptr) return std::unexpected(infra::Error::other("Modified module not found in diff"));
    if (!unit_diff.hunks.empty()) {
      // Whatever changed in a module that ran without probes (a unit the
      // baseline did not have: a hook pytest calls by its name) may change
      // what any test that used it does.
      if (auto it = preimported.find(m->inner->name); it != preimported.end()) {
        QUON_LOG_INFO(WALKER_LOG_TARGET,
                      "Module {} ran before the sensor started and changed: the tests that used it are selected",
                      module_display(*m->inner));
        walk(c, Step::Op::MarkSpan, it->second);
        if (c.error) return std::unexpected(*c.error);
      }
    }
    // Whether a change touches what runs when the module is imported, or the
    // module compiles with warnings (which the run may make errors).
    bool import_time = unit_diff.warns && !unit_diff.hunks.empty();
    // The library modules whose import-time code ran a replaced unit: a
    // change that makes it raise there fails their import.
    std::vector<core::FileModuleCore*> ran_at_import;
    for (const Hunk& h : unit_diff.hunks) {
      for (uint32_t i = h.old_start; i < h.old_end; ++i) {
        core::CodeUnit* u = m->unit(i);
        const auto* callers = u != nullptr ? c.callers().get(u) : nullptr;
        if (callers == nullptr) continue;
        for (core::CodeUnit* x : *callers) {
          if (x->module != m && std::find(ran_at_import.begin(), ran_at_import.end(), x->module) == ran_at_import.end())
            ran_at_import.push_back(x->module);
        }
      }
      visited_units.clear();
      visited_symbols.clear();
      visited_spans.clear();
      select_for_outside_writes(c, *m, *entry->live, h);
      c.body_changes.clear();
      c.body_change_callers.clear();
      if (!body_only_change(c, *m, *entry->live, unit_diff, h)) {
        import_time = true;
      } else {
        QUON_LOG_DEBUG(WALKER_LOG_TARGET,
                       "Only the body of the function at {} changed: what its decorators did at import time holds",
                       live_units_location(*entry->live, h.new_start, h.new_end));
        core::CodeUnit* changed = m->unit(h.old_start);
        c.body_changes.insert(changed);
        if (const auto* callers = c.callers().get(changed)) {
          for (core::CodeUnit* x : *callers) c.body_change_callers.insert(x);
        }
      }
      for (uint32_t i = h.old_start; i < h.old_end; ++i) walk(c, Step::Op::MarkUnit, m->unit(i));
      c.body_changes.clear();
      c.body_change_callers.clear();
      // What a statement runs at import time reaches beyond the unit it
      // replaces: an added one has no unit of the baseline, and one changed
      // in place may call new code, or pass other values to code that
      // writes into another module, that nothing of the old unit leads to.
      // Either side counts: the code as the baseline ran it and as it runs
      // now. A module hook the baseline did not have (an added
      // "__getattr__") changes every failed lookup on the module too.
      for (uint32_t i = h.old_start; i < h.old_end && !c.error; ++i) {
        const core::CodeUnit* u = m->unit(i);
        if (u == nullptr) continue;
        if (const core::CodeUnit* e = import_effect_unit(*m, *u)) mark_import_changed(c, *m, *e, false);
      }
      // A replaced unit that a library module's import-time statement ran (a
      // module-level loop calling a helper) changes what that statement did
      // as a change of the statement itself would: when its effect is one
      // the graph cannot follow (attributes set under computed names,
      // `runs_unknown_code_at_import`), every unit of its module counts as
      // changed. The import-time code of a test module or a conftest selects
      // the tests that import it instead (`select_import_reached`).
      for (uint32_t i = h.old_start; i < h.old_end && !c.error; ++i) {
        const core::CodeUnit* u = m->unit(i);
        const auto* callers = u != nullptr ? c.callers().get(u) : nullptr;
        if (callers == nullptr) continue;
        for (core::CodeUnit* x : *callers) {
          if (c.error) break;
          if (own_tests_module(*x->module) || is_conftest(*x->module)) continue;
          if (const core::CodeUnit* e = import_effect_unit(*x->module, *x)) {
            mark_import_changed(c, *x->module, *e, false);
          }
        }
      }
      for (uint32_t j = h.new_start; j < h.new_end && !c.error; ++j) {
        const core::CodeUnit* u = entry->live->core->unit(j);
        if (u == nullptr) continue;
        if (defines_module_hook(*u, *entry->live->core->inner)) walk(c, Step::Op::ReachModule, m);
        if (const core::CodeUnit* e = import_effect_unit(*entry->live->core, *u)) {
          mark_import_changed(c, *m, *e, true);
        }
      }
      if (c.error) return std::unexpected(*c.error);
      if (log::enabled(log::DEBUG)) {
        uint64_t count = 0;
        int64_t elapsed = 0;
        for (const core::CoverageSpan* s : visited_spans) {
          if (!is_test(s)) continue;
          ++count;
          if (__builtin_add_overflow(elapsed, s->elapsed.count(), &elapsed)) {
            return std::unexpected(infra::Error::other("overflow when adding durations"));
          }
        }
        QUON_LOG_DEBUG(WALKER_LOG_TARGET, "Code diff affects {} tests, {}: {} ({}->{} units)", count,
                       infra::fmt_secs(std::chrono::nanoseconds(elapsed)),
                       live_units_location(*entry->live, h.new_start, h.new_end), h.removed(), h.added());
      }
    }
    // Importing a module the compiler refuses fails, whichever unit changed:
    // so does every module that imports it, and every test of those, though
    // none of its code ran in them.
    // The walk follows what such a change binds and names, not the modules
    // that import it: a statement that now raises fails each of them. Only
    // importing the module tells: the vassal imports it before it collects,
    // when the baseline run imported it and a test module or a conftest
    // imports it (so the collection would). A test module or a conftest
    // itself pytest imports and reports.
    // A module importing, through other modules than its packages, a
    // module that imports it back may import or not by which of them comes
    // first, as the collection's order has it: every importer is reached.
    if (import_time && !unit_diff.refused) confirm_import(c, m);
    if (c.error) return std::unexpected(*c.error);
    for (core::FileModuleCore* x : ran_at_import) {
      confirm_import(c, x);
      if (c.error) return std::unexpected(*c.error);
    }
    if (unit_diff.refused) {
      reach_import_failure(c, m, WalkFrame::Kind::RefusedModule);
      if (c.error) return std::unexpected(*c.error);
    }
  }

  for (auto& [live, l2b] : diff.live_ordinals) {
    for (size_t j = 0; j < l2b.size(); ++j) {
      if (l2b[j] != -1) continue;
      core::CodeUnit* u = live->core->unit(static_cast<uint32_t>(j));
      if (u == nullptr) return std::unexpected(infra::Error::other("Unexpected new unit ordinal"));
      for (core::SymbolCore* s : u->assigns) {
        if (core::SymbolCore* const* old = diff.live_to_baseline_symbols.get(s)) {
          walk(c, Step::Op::MarkSymbol, *old);
        } else if (core::SymbolCore* whole = live->core->inner->symtable.find(DYNAMIC_NAMES)) {
          // A name the baseline did not have: new to what reads the
          // module's names without naming them.
          if (core::SymbolCore* const* old_whole = diff.live_to_baseline_symbols.get(whole)) {
            walk(c, Step::Op::MarkSymbol, *old_whole);
          }
        }
      }
    }
  }

  for (core::ModuleCore* b : diff.changed_bin_modules) walk(c, Step::Op::MarkBinaryModule, b);
  select_unfollowed_children(c);
  if (c.error) return std::unexpected(*c.error);
  select_changed_data_files(c);
  if (c.error) return std::unexpected(*c.error);
  for (core::FileModuleCore* m : diff.baseline.modules) {
    if ((m->inner->flags & core::ModuleCore::UNTRACED) != 0) select_untraced_module(c, m);
    if (c.error) return std::unexpected(*c.error);
  }
  select_baseline_failures(c, false);
  if (c.error) return std::unexpected(*c.error);

  uint32_t reusable_tests = 0;
  for (const core::CoverageSpan* s : result.reusable_spans) reusable_tests += is_test(s) ? 1 : 0;
  stats.tests_reusable = reusable_tests;
  return {};
}

infra::Result<void> PGraphWalker::reach_import_failures(TestSelection& registry, PGraphDiff& diff,
                                                        std::span<const std::string> names) {
  Ctx c{registry, diff, {}, std::nullopt, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  for (core::FileModuleCore* m : diff.baseline.modules) {
    if (std::find(names.begin(), names.end(), m->inner->name) == names.end()) continue;
    QUON_LOG_INFO(WALKER_LOG_TARGET, "Importing {} raises: the tests of every module importing it are selected",
                  module_display(*m->inner));
    reach_import_failure(c, m, WalkFrame::Kind::UnimportableModule);
    if (c.error) return std::unexpected(*c.error);
  }
  return {};
}

infra::Result<void> PGraphWalker::select_failed_tests(TestSelection& registry, PGraphDiff& diff) {
  Ctx c{registry, diff, {}, std::nullopt, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  init_results(c);
  select_baseline_failures(c, true);
  if (c.error) return std::unexpected(*c.error);
  return {};
}

std::string DisplayStack::to_string() const {
  auto frames = walker.stack.borrow();
  std::string out;
  const size_t n = frames->size();
  const size_t ends = DisplayStack::END_FRAMES;
  for (size_t idx = n; idx-- > 0;) {
    if (n > 2 * ends && idx >= ends && idx < n - ends) {
      if (idx == n - ends - 1) out += fmt::format("  ... {} frames left out ...\n", n - 2 * ends);
      continue;
    }
    const WalkFrame& f = (*frames)[idx];
    const bool top = idx + 1 == n;
    const bool bottom = idx == 0;
    std::string_view verb =
        top ? "" : ((*frames)[idx + 1].kind == WalkFrame::Kind::Symbol ? "assigned by " : "calling ");
    switch (f.kind) {
      case WalkFrame::Kind::Unit: {
        const auto* u = static_cast<const core::CodeUnit*>(f.record);
        const PGraphMap::ModuleEntry* entry = diff.map.modules.get(u->module);
        if (entry == nullptr) {
          out += fmt::format("  {}deleted code unit: {}[{}]\n", verb, u->module->inner->name, u->ordinal);
          break;
        }
        std::string_view kind = "global";
        if ((u->flags & core::CodeUnit::FUNCTION) != 0) {
          kind = "function";
        } else if ((u->flags & core::CodeUnit::CLASS) != 0) {
          kind = "class";
          if (!top) verb = "constructing ";
        } else if ((u->flags & core::CodeUnit::REGISTRY_MEMBER) != 0) {
          kind = "registry-member";
          if (!top) verb = "using ";
        } else if ((u->flags & core::CodeUnit::DICT_DISPLAY) != 0) {
          kind = "registry";
        }
        const auto range = u->range();
        const uint32_t start = u->start.value;
        const uint32_t end = range ? range->second.value : start;
        out += fmt::format("  {}{}{} code unit: {}\n", verb, bottom ? "modified " : "", kind,
                           entry->live->format_range(start, end));
        break;
      }
      case WalkFrame::Kind::Span: {
        const auto* s = static_cast<const core::CoverageSpan*>(f.record);
        out += fmt::format("  {}{} span {}\n", verb, s->typ, s->name);
        break;
      }
      case WalkFrame::Kind::Symbol:
        out += fmt::format("  using symbol {}\n", static_cast<const core::SymbolCore*>(f.record)->name);
        break;
      case WalkFrame::Kind::DeletedModule:
      case WalkFrame::Kind::UntracedModule:
      case WalkFrame::Kind::RefusedModule:
      case WalkFrame::Kind::UnimportableModule:
      case WalkFrame::Kind::CyclicModule:
      case WalkFrame::Kind::LazyModule: {
        const auto* m = static_cast<const core::FileModuleCore*>(f.record);
        auto abs = env::abs_path(m->inner->location(), walker.workspace);
        const std::string path = abs ? infra::from_utf8_lossy(abs->native()) : m->path_text();
        const std::string_view format =
            f.kind == WalkFrame::Kind::DeletedModule    ? "  deleted module {}"
            : f.kind == WalkFrame::Kind::UntracedModule ? "  module {} ran without the sensor"
            : f.kind == WalkFrame::Kind::RefusedModule  ? "  module {} does not compile"
            : f.kind == WalkFrame::Kind::CyclicModule
                ? "  module {} imports a module that imports it and runs a changed statement at import"
            : f.kind == WalkFrame::Kind::LazyModule
                ? "  module {} runs a changed statement at import, where tests import it"
                : "  module {} does not import";
        out += fmt::format(fmt::runtime(format), m->inner->name);
        out += fmt::format(", File: \"{}\", line 1\n", path);
        break;
      }
      case WalkFrame::Kind::BinaryModule:
        out += fmt::format("  modified binary module {}\n",
                           module_display(*static_cast<const core::ModuleCore*>(f.record)));
        break;
    }
  }
  return out;
}

}  // namespace quon::live
