/*
 * Exercises the program graph in memory, without the stream: building it, looking up spans,
 * deriving unit parents, refusing child cycles and removing duplicate probes. Units know their
 * children but not their parents, so `build_unit_parent_map` derives the reverse direction from
 * the `child_units` lists, and `check_units` and `ChildCycleWalk` look for cycles in those same
 * lists. The last two tests cover the storage beneath: `RecordStore`, which runs the destructors
 * of arena records, and the tables keyed by address.
 */
#include "core/pgraph.hpp"

#include <gtest/gtest.h>

#include "core/testing/test_graph.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::core {
namespace {

using testing::GraphBuilder;
using Ordinals = std::vector<uint32_t>;

// Only the parent's list changes. The child gets no link back, its `class_unit` stays as it was,
// and a child may be listed under several parents or form a cycle, which the tests below rely on.
void add_child(CodeUnit* parent, CodeUnit* child) { parent->child_units.borrow_mut()->push_back(child); }

TEST(PGraphTest, NewGraphHoldsACopyOfItsJob) {
  GraphBuilder b;
  const PGraph& g = b.graph;
  EXPECT_EQ(*g.job, testing::sample_job());
  EXPECT_EQ(g.module_envs.len(), 1u);  // the builder's environment
  EXPECT_TRUE(g.modules.empty());
  EXPECT_TRUE(g.spans.empty());
  EXPECT_TRUE(g.bin_modules.empty());
  EXPECT_TRUE(g.not_loaded.borrow()->empty());
  EXPECT_TRUE(g.line_probes.empty());
  // The graph and its builder share one arena, so records made through either live equally long.
  EXPECT_EQ(g.arena_handle().get(), b.arena.get());
}

// A graph built in code: a module with a class whose body holds a method and a
// split dictionary literal, symbols in nested scopes, spans and probes.
TEST(PGraphTest, GraphBuiltInCode) {
  GraphBuilder b;
  PGraph& g = b.graph;
  FileModuleCore* mod = b.module("app.models", "app/models.py", 300);
  FileModuleCore* test = b.module("tests.test_models", "tests/test_models.py", 80);
  // Multiplying the flag by a bool gives either the flag or 0, so the `|=` leaves the flags alone
  // for `models.py` and sets `TEST_FILE` for `test_models.py`.
  mod->inner->flags |= ModuleCore::TEST_FILE * is_test_file_name("models.py");
  test->inner->flags |= ModuleCore::TEST_FILE * is_test_file_name("test_models.py");

  // Units are added in ascending order of their starts, because a unit's range ends where the next
  // unit in the module's list begins.
  CodeUnit* imports = b.unit(mod, 0);
  CodeUnit* cls = b.unit(mod, 30, CodeUnit::CLASS);
  CodeUnit* init = b.unit(mod, 60, CodeUnit::FUNCTION);
  CodeUnit* registry = b.unit(mod, 120, CodeUnit::DICT_DISPLAY | CodeUnit::REGISTRY_SPLIT);
  CodeUnit* member_a = b.unit(mod, 140, CodeUnit::REGISTRY_MEMBER);
  CodeUnit* member_b = b.unit(mod, 170, CodeUnit::REGISTRY_MEMBER);
  CodeUnit* after = b.unit(mod, 200);
  add_child(cls, init);
  add_child(cls, registry);
  add_child(registry, member_a);
  add_child(registry, member_b);
  // This is a dependency and not a child link, so `after` must stay without a parent in the map
  // checked below.
  registry->static_deps.borrow_mut()->push_back(after);
  // `add_child` does not set the enclosing class, so it is set by hand; the call span reads it
  // further down.
  init->class_unit = cls;

  ScopeCore& top = mod->inner->symtable;
  SymbolCore* model = b.symbol(top, "Model", SymbolCore::EXPORTED);
  // The map is keyed by a string view, so the text is interned in the arena that the graph keeps
  // alive. The returned pointer leads to the nested scope inside the map, where `__init__` is then
  // declared.
  auto [cls_scope, _] = top.own_children.insert_check(b.arena->intern_str("Model"), ScopeCore(*b.arena));
  SymbolCore* init_sym = b.symbol(*cls_scope, "__init__");
  cls->assigns.insert_check(model);
  init->assigns.insert_check(init_sym);

  CodeUnit* t = b.unit(test, 0, CodeUnit::FUNCTION);
  t->uses.insert_check(model);
  test->inner->imported_mods.insert(mod->inner);

  CoverageSpan* call = b.span("test.call", "tests/test_models.py::test_init", tracer::SpanFlags().with_coverage(1));
  CoverageSpan* fixture = b.span("fixture", "db", tracer::SpanFlags().with_fixture_scope(18).with_coverage(1));
  fixture->collector.add_callee(imports);
  // This has to follow `add_callee`, since `has_dependencies` is evaluated once, on what the
  // collector holds at that moment.
  fixture->collector.covered = fixture->collector.has_dependencies();
  call->collector.add_callee(t);
  call->collector.add_callee(init);
  call->collector.add_callee(init->class_unit);
  call->collector.add_symbol_read(model);
  call->collector.add_called_span(fixture);
  call->result = tracer::SpanResult::OK;
  g.line_probes.get_or_insert(mod).push_back(2);
  g.not_loaded.borrow_mut()->push_back(NotLoadedFile{b.project, "app/unused.py", 12});

  // The record is made in the graph's own store, so the graph destroys it. It is listed in
  // `bin_modules` only, which is why `modules` still has two entries.
  ModuleCore* bin = g.records.make<ModuleCore>(ModuleCore::create(
      *b.arena, *ModuleInit::resolved("_speedups", b.env), env::RootedPathBuf{"app/_speedups.so", b.project}, {}));
  g.bin_modules.push(bin);

  EXPECT_EQ(g.modules.len(), 2u);
  EXPECT_EQ(mod->units.len(), 7u);
  EXPECT_EQ(mod->inner->flags & ModuleCore::TEST_FILE, 0);
  EXPECT_EQ(test->inner->flags & ModuleCore::TEST_FILE, ModuleCore::TEST_FILE);
  // The range stops at 140, where the first member starts, even though the members are children of
  // the registry. The last unit has no successor and ends at the module's size, 300.
  EXPECT_EQ(*registry->range(), (std::pair{SourceOffset{120}, SourceOffset{140}}));
  EXPECT_EQ(*after->range(), (std::pair{SourceOffset{200}, SourceOffset{300}}));
  EXPECT_EQ(g.find_span("fixture:db"), fixture);
  EXPECT_EQ(g.find_span("test.call:tests/test_models.py::test_init"), call);
  EXPECT_TRUE(call->collector.called_spans.contains(fixture));
  // The three units are `t`, `init` and the class reached through `init->class_unit`.
  EXPECT_EQ(call->collector.units.size(), 3u);
  EXPECT_OK(g.check_units());

  const UnitParentMap parents = g.build_unit_parent_map();
  // The entries are the children alone: `init`, `registry` and the two members.
  EXPECT_EQ(parents.size(), 4u);
  EXPECT_EQ(*parents.get(init), cls);
  EXPECT_EQ(*parents.get(registry), cls);
  EXPECT_EQ(*parents.get(member_a), registry);
  EXPECT_EQ(*parents.get(member_b), registry);
  // A unit without a parent has no entry, so `get` returns null itself and must be tested before
  // it is dereferenced.
  EXPECT_EQ(parents.get(cls), nullptr);
  EXPECT_EQ(parents.get(after), nullptr);
}

TEST(PGraphTest, UnitParentMap) {
  GraphBuilder b;
  FileModuleCore* m = b.module("m", "m.py", 100);
  CodeUnit* cls = b.unit(m, 0, CodeUnit::CLASS);
  CodeUnit* c1 = b.unit(m, 10);
  CodeUnit* c2 = b.unit(m, 20, CodeUnit::DICT_DISPLAY);
  CodeUnit* grandchild = b.unit(m, 30, CodeUnit::REGISTRY_MEMBER);
  add_child(cls, c1);
  add_child(cls, c2);
  add_child(c2, grandchild);
  UnitParentMap map = b.graph.build_unit_parent_map();
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(*map.get(c1), cls);
  EXPECT_EQ(*map.get(c2), cls);
  EXPECT_EQ(*map.get(grandchild), c2);

  // A unit listed under two units maps to the one visited last: the later
  // unit of the same module, then the later module.
  CodeUnit* later = b.unit(m, 40);
  add_child(later, c1);
  EXPECT_EQ(*b.graph.build_unit_parent_map().get(c1), later);
  FileModuleCore* m2 = b.module("m2", "m2.py", 10);
  CodeUnit* other = b.unit(m2, 0);
  add_child(other, grandchild);
  EXPECT_EQ(*b.graph.build_unit_parent_map().get(grandchild), other);
  // The walk holds each child list for reading, which is allowed to nest.
  auto held = cls->child_units.borrow();
  // Still three entries, for `c1`, `c2` and `grandchild`: a further parent replaces the value of
  // an entry and adds none.
  EXPECT_EQ(b.graph.build_unit_parent_map().size(), 3u);
}

TEST(PGraphTest, ChildCyclesAreRefusedByTheCheck) {
  GraphBuilder b;
  FileModuleCore* m = b.module("m", "m.py", 100);
  CodeUnit* a = b.unit(m, 0);
  CodeUnit* c = b.unit(m, 10);
  add_child(a, c);
  CodeUnit* shared = b.unit(m, 20);
  add_child(a, shared);
  add_child(c, shared);  // a diamond is no cycle
  EXPECT_OK(b.graph.check_units());
  // Closes the cycle `a`, `shared`, `a`, and a longer one through `c`. The error names `m[0]`,
  // which is `a`, the first unit of the module.
  add_child(shared, a);
  auto r = b.graph.check_units();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "check program graph: Unit m[0] is its own descendant through child_units");
}

TEST(PGraphTest, ChildCycleWalkFindsCyclesFromAnyRoot) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> edges;  // parent, child among units 0..4
    bool cycle;
  };
  // In the fourth case units 0, 1 and 2 lead to no cycle, and it is found only from unit 3. In the
  // fifth the path 0, 1, 4, 2 returns to 1, a cycle that does not contain the unit it was reached
  // from.
  const Case cases[] = {
      {"no children", {}, false},
      {"a unit its own child", {{3, 3}}, true},
      {"a diamond", {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, false},
      {"a cycle among later roots only", {{0, 1}, {3, 4}, {4, 3}}, true},
      {"a cycle behind a walked subtree", {{0, 1}, {2, 1}, {1, 4}, {4, 2}}, true},
      {"shared leaves walked twice", {{0, 4}, {1, 4}, {2, 4}, {3, 2}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    FileModuleCore* m = b.module("m", "m.py", 100);
    std::vector<CodeUnit*> units;
    for (uint32_t i = 0; i < 5; ++i) units.push_back(b.unit(m, i * 10));
    for (auto [p, ch] : c.edges) add_child(units[p], units[ch]);
    // One walk serves all the roots, so what it keeps from an earlier root must neither hide a
    // later cycle nor make a shared leaf look like one.
    ChildCycleWalk walk;
    CodeUnit* found = nullptr;
    for (CodeUnit* u : units) {
      if ((found = walk.from(u)) != nullptr) break;
    }
    EXPECT_EQ(found != nullptr, c.cycle);
    // The check of the whole graph must agree with the walk made by hand.
    EXPECT_EQ(b.graph.check_units().has_value(), !c.cycle);
  }
}

TEST(PGraphTest, DeepChildChainsNeedNoDeepStack) {
  // A stored graph can chain child units far deeper than any real source;
  // the check that runs on every loaded graph must not recurse once per level.
  GraphBuilder b;
  constexpr uint32_t depth = 200000;
  // The module's size equals the number of units, so that the last start, 199999, still lies
  // inside it.
  FileModuleCore* m = b.module("m", "m.py", depth);
  CodeUnit* prev = b.unit(m, 0);
  for (uint32_t i = 1; i < depth; ++i) {
    CodeUnit* u = b.unit(m, i);
    add_child(prev, u);
    prev = u;
  }
  EXPECT_OK(b.graph.check_units());
  // Linking the last unit to the first makes a cycle through all 200000 units, so the refusal too
  // has to work at full depth.
  add_child(prev, m->units.at(0));
  EXPECT_FALSE(b.graph.check_units().has_value());
}

TEST(PGraphTest, NormalizeCoverage) {
  GraphBuilder b;
  PGraph& g = b.graph;
  // A graph with no modules and no spans normalises without change.
  g.normalize_coverage();
  EXPECT_TRUE(g.spans.empty());

  FileModuleCore* m = b.module("m", "m.py", 100);
  FileModuleCore* m2 = b.module("m2", "m2.py", 100);
  CodeUnit* u = b.unit(m, 0);
  // The same unit gets repeated probes in two modules, to show that each module's list is reduced
  // by itself.
  for (uint32_t p : {4, 4, 9}) u->collector.add_probe(m, p);
  for (uint32_t p : {1, 2, 1}) u->collector.add_probe(m2, p);
  CoverageSpan* s = b.span("fixture", "db");
  for (uint32_t p : {7, 3, 7}) s->collector.add_probe(m, p);
  for (uint32_t p : {5, 5}) g.line_probes.get_or_insert(m).push_back(p);

  g.normalize_coverage();
  EXPECT_EQ(*u->collector.file_probe_ordinals.get(m), (Ordinals{4, 9}));
  EXPECT_EQ(*u->collector.file_probe_ordinals.get(m2), (Ordinals{1, 2}));
  // The first occurrence of each ordinal stays in its place: 7, 3, 7 becomes 7, 3 and is not
  // sorted.
  EXPECT_EQ(*s->collector.file_probe_ordinals.get(m), (Ordinals{7, 3}));
  EXPECT_EQ(*g.line_probes.get(m), (Ordinals{5, 5}));  // not touched
  // A second run must change nothing, so normalising an already normalised graph does no harm.
  g.normalize_coverage();
  EXPECT_EQ(*u->collector.file_probe_ordinals.get(m), (Ordinals{4, 9}));
}

TEST(PGraphTest, SpansAreKeyedByTextForm) {
  GraphBuilder b;
  CoverageSpan* db = b.span("fixture", "db", tracer::SpanFlags().with_coverage(1));
  // A second span of the same key is dropped; the stored one is returned.
  CoverageSpan* again = b.span("fixture", "db", tracer::SpanFlags().with_coverage(2));
  EXPECT_EQ(again, db);
  EXPECT_EQ(db->flags.coverage(), 1);
  b.span("fixture", "db2");
  // The key is the text form: another split of the same text is the same key.
  CoverageSpan* split = b.span("a", "b:c");
  // Both splits join to `a:b:c`, so the second call returns the span stored by the first and the
  // graph has three spans, not four.
  EXPECT_EQ(b.span("a:b", "c"), split);
  EXPECT_EQ(b.graph.spans.len(), 3u);
  std::vector<std::string_view> keys(b.graph.spans.keys().begin(), b.graph.spans.keys().end());
  // Keys come in the order of insertion; sorted, `a:b:c` would be first.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"fixture:db", "fixture:db2", "a:b:c"}));
  EXPECT_EQ(b.graph.find_span("fixture:missing"), nullptr);
}

TEST(RecordStoreTest, DestroysNewestFirstAndAdopts) {
  auto arena = infra::StableAlloc::create();
  std::vector<int> order;
  // The destructor records the id, which makes the order of destruction visible in `order`; that
  // vector is declared outside the block so that it outlives both stores.
  struct Noisy {
    std::vector<int>* order;
    int id;
    ~Noisy() { order->push_back(id); }
  };
  {
    RecordStore a(*arena);
    a.make<Noisy>(&order, 1);
    a.make<Noisy>(&order, 2);
    a.make<uint64_t>(7);  // trivially destructible: not remembered
    RecordStore b(*arena);
    b.make<Noisy>(&order, 3);
    b.make<Noisy>(&order, 4);
    // The adopted records go behind those of `a`, and `b` is left empty. Since `b` is destroyed
    // before `a`, records still listed there would be destroyed twice.
    a.adopt(std::move(b));
    EXPECT_EQ(a.owned_count(), 4u);
    EXPECT_EQ(b.owned_count(), 0u);
  }
  EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1}));
}

TEST(AddrTableTest, SetsAndMapsByAddress) {
  // The vector keeps its size from here on, so the addresses used as keys stay valid and ascend
  // with the index.
  std::vector<int> items(1000);
  AddrSet<int> set;
  AddrMap<int, int> map;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(set.insert(&items[i]));
    map.get_or_insert(&items[i]) += i;
  }
  for (int i = 0; i < 1000; i += 2) {
    EXPECT_FALSE(set.insert(&items[i]));
    // Adds 1 at the even indexes, where the entry already exists: index 4 ends at 5, and index 5
    // stays at 5.
    map.get_or_insert(&items[i]) += 1;
  }
  EXPECT_EQ(set.size(), 1000u);
  EXPECT_EQ(map.size(), 1000u);
  // The table may be at most seven eighths full: 1000 entries need 8000 <= 7 * capacity, so a
  // capacity of at least 1143.
  EXPECT_LE(set.size() * 8, set.capacity() * 7);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(set.contains(&items[i]));
    EXPECT_EQ(*map.get(&items[i]), i + (i % 2 == 0));
  }
  int outside = 0;
  EXPECT_FALSE(set.contains(&outside));
  EXPECT_EQ(map.get(&outside), nullptr);
  const std::vector<int*> sorted = set.sorted();
  ASSERT_EQ(sorted.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(sorted[i], &items[i]);
  size_t seen = 0;
  // Counts the visited keys that lie inside `items`; an empty slot handed out by the iterator
  // would not be counted as one of them.
  for (int* p : set) seen += (p >= &items.front() && p <= &items.back());
  EXPECT_EQ(seen, 1000u);

  // False means that the key was already there; its value is replaced all the same.
  EXPECT_FALSE(map.insert_or_assign(&items[0], -1));
  EXPECT_EQ(*map.get(&items[0]), -1);
  map.clear();
  EXPECT_TRUE(map.empty());
  // `clear` keeps the slots for reuse, while `release` below gives them up. A released set must
  // still answer lookups and grow again on the next insert.
  EXPECT_GT(map.capacity(), 0u);
  set.release();
  EXPECT_EQ(set.capacity(), 0u);
  EXPECT_FALSE(set.contains(&items[0]));
  EXPECT_TRUE(set.insert(&items[0]));
}

}  // namespace
}  // namespace quon::core
