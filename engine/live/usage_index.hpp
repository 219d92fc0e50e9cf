// UsageIndex: the reverse of the dependencies a program graph records.
//
// A graph records what each code unit and coverage span used; the graph
// walker needs the other direction, from a changed unit, symbol, span or
// module to everything that depended on it. The index is built once over a
// baseline graph at the start of a walk, holds only addresses of records of
// that graph (which must outlive it) and changes nothing in the graph.
//
// Each value lists records in the order they were added and may hold the
// same record more than once (one entry per way it was reached): appending
// without de-duplication keeps construction linear, and the walker's
// visited sets make repeats harmless. A collector's run-time `assigns` are
// not indexed; the walker reads them from the unit itself.
#pragma once

#include <vector>

#include "core/addr_table.hpp"
#include "core/code_unit.hpp"
#include "core/module.hpp"
#include "core/pgraph.hpp"

namespace quon::live {

struct UsageIndex {
  template <class K, class V>
  using Table = core::AddrMap<K, std::vector<V*>>;

  Table<core::CodeUnit, core::CodeUnit> unit_users;                 // units whose dependencies include the key
  Table<core::CodeUnit, core::CoverageSpan> unit_spans;             // spans whose dependencies include the key
  Table<core::SymbolCore, core::CodeUnit> symbol_readers;           // units that read or use the key
  Table<core::SymbolCore, core::CoverageSpan> symbol_span_readers;  // spans that read the key
  Table<core::CoverageSpan, core::CoverageSpan> span_callers;       // spans that called the key
  Table<core::SymbolCore, core::CodeUnit> symbol_writers;           // units that assign the key statically
  Table<core::ModuleCore, core::FileModuleCore> module_importers;   // source modules that imported the key
  Table<core::ModuleCore, core::ModuleCore> module_bin_importers;   // binary modules that imported the key
  // Each top-level symbol of a source module that has a `DYNAMIC_NAMES`
  // symbol, to that symbol: what reads the module's names under names the
  // analysis cannot know (`getattr(module, name)`, `vars(module)`, the
  // module passed on as a value) reads every one of them.
  core::AddrMap<core::SymbolCore, core::SymbolCore*> module_namespace;

  // The index of `graph`: units of every source module in graph and ordinal
  // order, then spans in span-table order, then module imports.
  static UsageIndex build(const core::PGraph& graph);

  // Appends `user` under `unit` and under every unit nested in it (through
  // `child_units`), each in order.
  static void add_recursive_unit(Table<core::CodeUnit, core::CodeUnit>& table, core::CodeUnit* user,
                                 core::CodeUnit* unit);
  static void add_recursive_unit(Table<core::CodeUnit, core::CoverageSpan>& table, core::CoverageSpan* user,
                                 core::CodeUnit* unit);
};

}  // namespace quon::live
