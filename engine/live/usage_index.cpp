/*
 * Turns the forward records of a graph into lookups from a used record to its users. `build` goes
 * over the units of the source modules, then the spans, then the module symbol tables and imports,
 * filing each user under what it used. A dependency on a unit taken whole goes through
 * `add_recursive`, which files the user under the nested units as well; the two public overloads
 * only choose the user type.
 */
#include "live/usage_index.hpp"

#include "live/scope.hpp"

namespace quon::live {

namespace {

// Pre-order over `unit` and its nested units with an explicit stack, so a
// deeply nested class body cannot exhaust the call stack. Graphs read from
// outside pass `PGraph::check_units` first, which refuses a unit nested in
// itself, so the walk ends.
template <class User>
void add_recursive(UsageIndex::Table<core::CodeUnit, User>& table, User* user, core::CodeUnit* unit) {
  std::vector<core::CodeUnit*> pending{unit};
  while (!pending.empty()) {
    core::CodeUnit* u = pending.back();
    pending.pop_back();
    table.get_or_insert(u).push_back(user);
    auto children = u->child_units.borrow();
    // Pushed in reverse because the back is popped first: children m1, m2 go on as m2, m1, so m1
    // and all it holds are filed before m2.
    for (auto it = children->rbegin(); it != children->rend(); ++it) pending.push_back(*it);
  }
}

}  // namespace

void UsageIndex::add_recursive_unit(Table<core::CodeUnit, core::CodeUnit>& table, core::CodeUnit* user,
                                    core::CodeUnit* unit) {
  add_recursive(table, user, unit);
}

void UsageIndex::add_recursive_unit(Table<core::CodeUnit, core::CoverageSpan>& table, core::CoverageSpan* user,
                                    core::CodeUnit* unit) {
  add_recursive(table, user, unit);
}

UsageIndex UsageIndex::build(const core::PGraph& graph) {
  UsageIndex ix;
  for (core::FileModuleCore* m : graph.modules) {
    for (core::CodeUnit* u : m->units) {
      // Of the three lists feeding `unit_users`, only `units_recursive` descends: a class in
      // `units` or `static_deps` does not bring its methods along.
      for (core::CodeUnit* v : u->collector.units) ix.unit_users.get_or_insert(v).push_back(u);
      for (core::CodeUnit* v : u->collector.units_recursive) add_recursive_unit(ix.unit_users, u, v);
      for (core::CodeUnit* v : *u->static_deps.borrow()) ix.unit_users.get_or_insert(v).push_back(u);
      for (core::SymbolCore* s : u->collector.symbols) ix.symbol_readers.get_or_insert(s).push_back(u);
      for (core::SymbolCore* s : u->uses) ix.symbol_readers.get_or_insert(s).push_back(u);
      for (core::SymbolCore* s : u->assigns) ix.symbol_writers.get_or_insert(s).push_back(u);
    }
  }
  for (const auto& entry : graph.spans) {
    core::CoverageSpan* p = entry.value.get();
    for (core::CodeUnit* v : p->collector.units) ix.unit_spans.get_or_insert(v).push_back(p);
    for (core::CodeUnit* v : p->collector.units_recursive) add_recursive_unit(ix.unit_spans, p, v);
    for (core::SymbolCore* s : p->collector.symbols) ix.symbol_span_readers.get_or_insert(s).push_back(p);
    // Only direct callers are filed, so a chain of calls takes one lookup per link.
    for (core::CoverageSpan* c : p->collector.called_spans) ix.span_callers.get_or_insert(c).push_back(p);
  }
  for (core::FileModuleCore* m : graph.modules) {
    core::SymbolCore* whole = m->inner->symtable.find(DYNAMIC_NAMES);
    if (whole == nullptr) continue;
    for (core::SymbolCore* s : m->inner->symtable.defs) {
      // An entry for `whole` itself would only lead a lookup back to where it started.
      if (s != whole) ix.module_namespace.insert_or_assign(s, whole);
    }
  }
  for (core::FileModuleCore* m : graph.modules) {
    for (core::ModuleCore* i : m->inner->imported_mods) ix.module_importers.get_or_insert(i).push_back(m);
  }
  // Binary modules are held as `ModuleCore`, so they cannot share the `FileModuleCore` lists
  // above; following imports through both kinds means consulting both tables.
  for (core::ModuleCore* b : graph.bin_modules) {
    for (core::ModuleCore* i : b->imported_mods) ix.module_bin_importers.get_or_insert(i).push_back(b);
  }
  return ix;
}

}  // namespace quon::live
