/*
 * Checks `UsageIndex::build` on small hand-made graphs. Each test records dependencies in the
 * forward direction, builds the index, then compares the reversed lists, with order and repeats
 * counting. Dependencies have to be recorded before `build` is called, because the index does not
 * follow later changes to the graph.
 */
#include "live/usage_index.hpp"

#include <gtest/gtest.h>

#include "core/testing/test_graph.hpp"

namespace quon::live {
namespace {

// Gives a copy of the list under `key`, or an empty list when the key is absent, so expectations
// can compare plain vectors. It cannot tell an absent key from an empty list; the tests that need
// that call `get` and compare with null.
template <class K, class V>
std::vector<V*> at(const UsageIndex::Table<K, V>& t, const K* key) {
  const std::vector<V*>* v = t.get(key);
  return v != nullptr ? *v : std::vector<V*>{};
}

TEST(UsageIndexTest, EmptyGraphGivesEmptyTables) {
  core::testing::GraphBuilder g;
  UsageIndex ix = UsageIndex::build(g.graph);
  EXPECT_TRUE(ix.unit_users.empty());
  EXPECT_TRUE(ix.unit_spans.empty());
  EXPECT_TRUE(ix.symbol_readers.empty());
  EXPECT_TRUE(ix.symbol_span_readers.empty());
  EXPECT_TRUE(ix.span_callers.empty());
  EXPECT_TRUE(ix.symbol_writers.empty());
  EXPECT_TRUE(ix.module_importers.empty());
  EXPECT_TRUE(ix.module_bin_importers.empty());
}

TEST(UsageIndexTest, ReversesUnitAndSymbolDependencies) {
  core::testing::GraphBuilder g;
  core::FileModuleCore* m = g.module("m", "m.py", 100);
  core::CodeUnit* limit = g.unit(m, 0);  // LIMIT = 3
  core::CodeUnit* cls = g.unit(m, 10);   // class C: with methods m1, m2
  core::CodeUnit* m1 = g.unit(m, 20);
  core::CodeUnit* m2 = g.unit(m, 30);
  core::CodeUnit* f = g.unit(m, 40);  // def f(): uses LIMIT, C
  cls->child_units.borrow_mut()->assign({m1, m2});
  core::CodeUnit* inner = g.unit(m, 35);  // nested in m2
  // A second level of nesting, so the walk has to go past the direct children of `cls`.
  m2->child_units.borrow_mut()->push_back(inner);
  core::SymbolCore* sym = g.symbol(m->inner->symtable, "LIMIT");
  core::SymbolCore* dyn = g.symbol(m->inner->symtable, "cache");

  limit->assigns.insert_check(sym);
  // Only `cls` is recorded: `f` can appear under m1, m2 and inner solely through the nested walk,
  // which visits cls, m1, m2, inner.
  f->collector.units_recursive.insert(cls);
  f->collector.units.insert(limit);
  f->static_deps.borrow_mut()->push_back(limit);  // listed twice: entered and needed statically
  f->uses.insert_check(sym);
  f->collector.symbols.insert(dyn);
  f->collector.assigns.insert(dyn);  // run-time writes are not indexed

  UsageIndex ix = UsageIndex::build(g.graph);
  using U = std::vector<core::CodeUnit*>;
  EXPECT_EQ(at(ix.unit_users, cls), U{f});
  EXPECT_EQ(at(ix.unit_users, m1), U{f});
  EXPECT_EQ(at(ix.unit_users, m2), U{f});
  EXPECT_EQ(at(ix.unit_users, inner), U{f});
  EXPECT_EQ(at(ix.unit_users, limit), (U{f, f}));
  // The two symbols arrive by different lists, `sym` through `uses` and `dyn` through
  // `collector.symbols`, and end up in the same table.
  EXPECT_EQ(at(ix.symbol_readers, sym), U{f});
  EXPECT_EQ(at(ix.symbol_readers, dyn), U{f});
  EXPECT_EQ(at(ix.symbol_writers, sym), U{limit});
  EXPECT_EQ(ix.symbol_writers.get(dyn), nullptr);
}

TEST(UsageIndexTest, ReversesSpansAndImports) {
  core::testing::GraphBuilder g;
  core::FileModuleCore* m = g.module("m", "m.py", 100);
  core::FileModuleCore* n = g.module("n", "n.py", 100);
  core::CodeUnit* cls = g.unit(m, 0);
  core::CodeUnit* meth = g.unit(m, 10);
  cls->child_units.borrow_mut()->push_back(meth);
  core::CodeUnit* helper = g.unit(n, 0);
  core::SymbolCore* sym = g.symbol(m->inner->symtable, "X");

  core::CoverageSpan* fixture = g.span("fixture", "db");
  core::CoverageSpan* test = g.span("test", "t.py::test_a");
  core::CoverageSpan* other = g.span("test", "t.py::test_b");
  fixture->collector.units.insert(helper);  // no calls, no symbols
  test->collector.units_recursive.insert(cls);
  test->collector.symbols.insert(sym);
  test->collector.called_spans.insert(fixture);
  other->collector.called_spans.insert(fixture);

  core::ModuleCore* ext = g.graph.records.make<core::ModuleCore>(*g.arena);
  core::ModuleCore* ext2 = g.graph.records.make<core::ModuleCore>(*g.arena);
  g.graph.bin_modules.push(ext);
  // `build` finds binary importers only through `bin_modules`, so without this push the import
  // that `ext2` makes would not be indexed.
  g.graph.bin_modules.push(ext2);
  m->inner->imported_mods.insert(ext);
  n->inner->imported_mods.insert(ext);
  // `ext` now has importers of both kinds, which must land in separate tables: m and n in one,
  // ext2 in the other.
  ext2->imported_mods.insert(ext);

  UsageIndex ix = UsageIndex::build(g.graph);
  using S = std::vector<core::CoverageSpan*>;
  EXPECT_EQ(at(ix.unit_spans, helper), S{fixture});
  EXPECT_EQ(at(ix.unit_spans, cls), S{test});
  EXPECT_EQ(at(ix.unit_spans, meth), S{test});
  EXPECT_EQ(at(ix.symbol_span_readers, sym), S{test});
  // The expected order is the one in which `build` visits the span table, so this also fails if
  // that order changes.
  EXPECT_EQ(at(ix.span_callers, fixture), (S{test, other}));
  EXPECT_EQ(ix.span_callers.get(test), nullptr);
  EXPECT_EQ(at(ix.module_importers, ext), (std::vector<core::FileModuleCore*>{m, n}));
  EXPECT_EQ(at(ix.module_bin_importers, ext), std::vector<core::ModuleCore*>{ext2});
  // Nesting alone is not a use: `cls` holds `meth`, but no unit here records a dependency, and
  // what spans used goes to `unit_spans`.
  EXPECT_TRUE(ix.unit_users.empty());
}

}  // namespace
}  // namespace quon::live
