/*
 * Checks a collector's fingerprint, deduplication, aggregation, release and coverage rules, and
 * then the translation of its contents from a baseline graph into a live one. The tests fill
 * collectors with pointers into graphs made by GraphBuilder and compare the resulting sets, probe
 * lists and hashes. Translation goes through TableMap, whose tables TwoGraphs fills by hand: a
 * record found there reaches the target as its live counterpart, and one not found is dropped with
 * a log message. For that reason the translation tests capture the log as well as comparing sets.
 * The map carries state from one copy to the next, so the order of copies through one map matters.
 */
#include "core/deps_collector.hpp"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include <gtest/gtest.h>

#include "core/pgraph_map.hpp"
#include "core/testing/test_graph.hpp"
#include "infra/blake3.hpp"
#include "infra/log.hpp"

namespace quon::core {
namespace {

using testing::GraphBuilder;
using Ordinals = std::vector<uint32_t>;

// Cuts a digest to its first 16 bytes, so that an expected fingerprint can be computed from raw
// input without calling the collector.
DepsHash first16(const infra::Blake3Digest& d) {
  DepsHash h;
  std::copy_n(d.begin(), 16, h.begin());
  return h;
}

TEST(DepsCollectorTest, FingerprintOfSets) {
  GraphBuilder b;
  FileModuleCore* m = b.module("m", "m.py", 100);
  CodeUnit* u0 = b.unit(m, 0);
  CodeUnit* u1 = b.unit(m, 10);

  DepsCollector c("c");
  // Five zero counts, 8 bytes each.
  const std::string zeros(40, '\0');
  // An empty set still contributes its count, so the hash of an empty collector is that of 40 zero
  // bytes and not that of empty input.
  EXPECT_EQ(c.hash(), first16(infra::blake3(std::string_view(zeros))));

  const DepsHash empty = c.hash();
  c.add_callee(u0);
  const DepsHash one = c.hash();
  EXPECT_NE(one, empty);
  // The set already holds u0, so neither the count nor the addresses change.
  c.add_callee(u0);
  EXPECT_EQ(c.hash(), one);

  // The same record in another set is another fingerprint.
  DepsCollector r("r");
  // With u0 in units the input starts with a count of 1; here it starts with the 0 of the empty
  // units set, so the same address yields different bytes.
  r.units_recursive.insert(u0);
  EXPECT_NE(r.hash(), one);

  // The fed layout: count then address, per set in order.
  DepsCollector both("b");
  // u1 goes in before u0, so insertion order need not agree with the order in which the addresses
  // are fed.
  both.add_callee(u1);
  both.add_callee(u0);
  std::string fed;
  // Appends the eight bytes as they lie in memory, so the expected input follows the byte order of
  // the host.
  auto put = [&](uint64_t v) { fed.append(reinterpret_cast<const char*>(&v), 8); };
  put(2);
  // Addresses are fed in ascending order. Taking min and max avoids assuming where the builder
  // placed the two units.
  put(std::min(reinterpret_cast<uintptr_t>(u0), reinterpret_cast<uintptr_t>(u1)));
  put(std::max(reinterpret_cast<uintptr_t>(u0), reinterpret_cast<uintptr_t>(u1)));
  // The four remaining sets are empty, and each adds a zero count.
  for (int i = 0; i < 4; ++i) put(0);
  EXPECT_EQ(both.hash(), first16(infra::blake3(std::string_view(fed))));

  // Name, probes and covered do not enter it.
  DepsCollector other("another name");
  other.add_callee(u0);
  other.add_probe(m, 3);
  other.covered = true;
  EXPECT_EQ(other.hash(), one);
}

TEST(DepsCollectorTest, FingerprintIgnoresInsertionOrder) {
  GraphBuilder b;
  FileModuleCore* m = b.module("m", "m.py", 1000);
  std::vector<CodeUnit*> units;
  std::vector<SymbolCore*> syms;
  for (uint32_t i = 0; i < 100; ++i) {
    units.push_back(b.unit(m, i));
    syms.push_back(b.symbol(m->inner->symtable, fmt::format("s{}", i)));
  }
  CoverageSpan* span = b.span("fixture", "db");

  DepsCollector fwd("f"), rev("r");
  for (size_t i = 0; i < units.size(); ++i) {
    fwd.add_callee(units[i]);
    fwd.add_symbol_read(syms[i]);
    // Halving the index writes each of the first 50 symbols twice, so syms[99] is read but not yet
    // assigned.
    fwd.add_symbol_write(syms[i / 2]);
  }
  // add_called_span takes a span only once its collector is covered, so the flag must be set
  // before either collector adds it.
  span->collector.covered = true;
  fwd.add_called_span(span);
  // Reverse order, with a table already grown to another capacity.
  rev.units.reserve(1000);
  rev.add_called_span(span);
  // The test compares before it decrements, so the unsigned index runs from 99 down to 0 and the
  // body never sees a wrapped value.
  for (size_t i = units.size(); i-- > 0;) {
    rev.add_symbol_write(syms[i / 2]);
    rev.add_symbol_read(syms[i]);
    rev.add_callee(units[i]);
  }
  // Guards the premise of the test: if both tables had the same capacity, the equal hashes below
  // would say less about independence from table layout.
  EXPECT_NE(fwd.units.capacity(), rev.units.capacity());
  EXPECT_EQ(fwd.hash(), rev.hash());
  // This is the first write of syms[99], so assigns grows from 50 to 51 entries and the
  // fingerprint has to change.
  rev.add_symbol_write(syms[99]);
  EXPECT_NE(fwd.hash(), rev.hash());
}

// dedup keeps the first occurrence of each ordinal, in order of appearance and without sorting:
// {5, 3, 5, 7, 3} becomes {5, 3, 7}.
TEST(DepsCollectorTest, Dedup) {
  GraphBuilder b;
  FileModuleCore* m1 = b.module("m1", "m1.py", 10);
  FileModuleCore* m2 = b.module("m2", "m2.py", 10);
  struct Case {
    Ordinals in, out;
  };
  const Case cases[] = {
      {{5, 3, 5, 7, 3}, {5, 3, 7}},
      {{}, {}},
      {{1}, {1}},
      {{4, 4, 4}, {4}},
      {{4000000000u, 7, 4000000000u, 7, 0}, {4000000000u, 7, 0}},  // sparse ordinals
  };
  for (const Case& c : cases) {
    DepsCollector d("d");
    d.file_probe_ordinals.insert_or_assign(m1, c.in);
    // Repeats are judged per module: in the case where m1 holds {1}, m2 still keeps its own 1.
    d.file_probe_ordinals.insert_or_assign(m2, {9, 9, 1});
    d.dedup();
    EXPECT_EQ(*d.file_probe_ordinals.get(m1), c.out);
    EXPECT_EQ(*d.file_probe_ordinals.get(m2), (Ordinals{9, 1}));
  }
  DepsCollector empty("e");
  empty.dedup();
  EXPECT_TRUE(empty.file_probe_ordinals.empty());
}

TEST(DepsCollectorTest, AggregateAndRelease) {
  GraphBuilder b;
  FileModuleCore* m = b.module("m", "m.py", 100);
  FileModuleCore* m2 = b.module("m2", "m2.py", 100);
  CodeUnit* u0 = b.unit(m, 0);
  CodeUnit* u1 = b.unit(m, 10);
  SymbolCore* s = b.symbol(m->inner->symtable, "s");
  CoverageSpan* span = b.span("fixture", "db");

  DepsCollector agg("agg"), other("other");
  agg.add_callee(u0);
  agg.add_probe(m, 1);
  agg.add_probe(m, 2);
  other.add_callee(u0);
  other.add_callee(u1);
  other.units_recursive.insert(u1);
  other.add_symbol_read(s);
  other.add_symbol_write(s);
  // Inserted directly, because the span is not covered and add_called_span would leave it out.
  other.called_spans.insert(span);
  other.add_probe(m, 1);
  other.add_probe(m, 2);
  other.add_probe(m2, 5);
  const DepsHash other_hash = other.hash();

  agg.aggregate(other);
  // u0 is in both collectors and counts once; u1 comes from `other`.
  EXPECT_EQ(agg.units.size(), 2u);
  EXPECT_TRUE(agg.units_recursive.contains(u1));
  EXPECT_TRUE(agg.symbols.contains(s));
  EXPECT_TRUE(agg.assigns.contains(s));
  EXPECT_TRUE(agg.called_spans.contains(span));
  // Probe lists are appended, not united: {1, 2} followed by {1, 2}. Removing the repeats takes a
  // separate call to dedup.
  EXPECT_EQ(*agg.file_probe_ordinals.get(m), (Ordinals{1, 2, 1, 2}));
  EXPECT_EQ(*agg.file_probe_ordinals.get(m2), (Ordinals{5}));
  // Before the merge agg held only u0, which `other` holds too, so the union equals the sets of
  // `other`. The names and probe lists still differ, but they are not hashed.
  EXPECT_EQ(agg.hash(), other_hash);  // same sets now
  EXPECT_EQ(other.units.size(), 2u);  // unchanged
  EXPECT_EQ(*other.file_probe_ordinals.get(m), (Ordinals{1, 2}));

  agg.covered = true;
  agg.release();
  EXPECT_EQ(agg.name, "agg");
  EXPECT_TRUE(agg.covered);
  EXPECT_FALSE(agg.has_dependencies());
  EXPECT_TRUE(agg.assigns.empty());
  // Zero capacity shows that release gives up the table storage; clearing alone could leave it
  // allocated.
  EXPECT_EQ(agg.units.capacity(), 0u);
  EXPECT_EQ(agg.file_probe_ordinals.capacity(), 0u);
  // The kept name and covered flag are not hashed, so the result matches a default-constructed
  // collector.
  EXPECT_EQ(agg.hash(), DepsCollector().hash());
}

TEST(DepsCollectorTest, CalledSpansAndCoverage) {
  GraphBuilder b;
  CoverageSpan* fixture = b.span("fixture", "db");
  DepsCollector c("test");
  // The span is not covered at this point, so the call changes nothing. The same call succeeds
  // below once the flag is set.
  c.add_called_span(fixture);
  EXPECT_TRUE(c.called_spans.empty());
  EXPECT_FALSE(c.has_dependencies());
  c.add_symbol_write(b.symbol(b.module("m", "m.py", 1)->inner->symtable, "x"));
  EXPECT_FALSE(c.has_dependencies());  // assignments alone do not count
  fixture->collector.covered = true;
  c.add_called_span(fixture);
  EXPECT_TRUE(c.called_spans.contains(fixture));
  EXPECT_TRUE(c.has_dependencies());
}

// A baseline-to-live map over plain tables, as the live session keeps them.
class TableMap : public PGraphMap {
 public:
  // Holds a reference only, so the live graph must outlive the map.
  explicit TableMap(PGraph& live) : live_(live) {}

  // For each baseline module, its live module and a table indexed by baseline ordinal whose
  // entries are live ordinals. An empty table means that ordinals carry over unchanged.
  std::unordered_map<const FileModuleCore*, std::pair<FileModuleCore*, Ordinals>> modules;
  std::unordered_map<const SymbolCore*, SymbolCore*> symbols;
  std::unordered_set<SymbolCore*> unmapped;
  // Lets spans with equal dependencies resolve to one live span, whatever their names.
  std::map<DepsHash, CoverageSpan*> by_fingerprint;

  // An absent entry yields nullopt, which tells the caller that the module has no live
  // counterpart; an empty ordinal table is still a successful lookup.
  std::optional<SourceModuleMapping> find_source_module(const FileModuleCore* baseline) const override {
    auto it = modules.find(baseline);
    if (it == modules.end()) return std::nullopt;
    return SourceModuleMapping{it->second.first, it->second.second};
  }
  SymbolCore* find_symbol(const SymbolCore* baseline) const override {
    auto it = symbols.find(baseline);
    return it == symbols.end() ? nullptr : it->second;
  }
  // Returns true only for the first insertion of a symbol, which lets a caller report it once per
  // map.
  bool insert_unmapped_symbol(SymbolCore* baseline) override { return unmapped.insert(baseline).second; }
  // Looks for "typ:name" in the live graph first and creates a span only when there is none, so
  // repeated copies of a fixture resolve to the same span. The given flags matter only on
  // creation.
  CoverageSpan* get_span(std::string_view typ, std::string_view name, tracer::SpanFlags flags) override {
    if (CoverageSpan* s = live_.find_span(fmt::format("{}:{}", typ, name))) return s;
    return live_.insert_span(CoverageSpan::create(live_.arena(), typ, name, flags, name));
  }
  CoverageSpan* find_span_by_fingerprint(const DepsHash& fp) const override {
    auto it = by_fingerprint.find(fp);
    return it == by_fingerprint.end() ? nullptr : it->second;
  }
  // Registering a fingerprint again replaces the span stored for it.
  void register_span_fingerprint(const DepsHash& fp, CoverageSpan* live) override { by_fingerprint[fp] = live; }

 private:
  PGraph& live_;
};

// A baseline graph and a live graph with the same two modules, the live one
// with an extra unit at the front of "pkg.mod" (so its ordinals shift by one),
// and a baseline module "pkg.gone" that no longer exists.
struct TwoGraphs {
  GraphBuilder base, live;
  // Must be declared after `live`: members are initialized in declaration order, and this one
  // binds to live.graph.
  TableMap map{live.graph};
  FileModuleCore *b_mod, *b_other, *b_gone, *l_mod, *l_other;
  SymbolCore *b_sym, *b_lost, *l_sym;

  TwoGraphs() {
    b_mod = base.module("pkg.mod", "pkg/mod.py", 100);
    b_other = base.module("pkg.other", "pkg/other.py", 100);
    b_gone = base.module("pkg.gone", "pkg/gone.py", 100);
    for (uint32_t s : {0, 10, 20}) base.unit(b_mod, s);
    base.unit(b_other, 0);
    base.unit(b_gone, 0);
    b_sym = base.symbol(b_mod->inner->symtable, "f");
    b_lost = base.symbol(b_mod->inner->symtable, "removed");

    l_mod = live.module("pkg.mod", "pkg/mod.py", 120);
    l_other = live.module("pkg.other", "pkg/other.py", 100);
    // The unit at 0 is the extra one. Baseline units at 0, 10 and 20 correspond to those at 5, 15
    // and 25, which have live ordinals 1, 2 and 3.
    for (uint32_t s : {0, 5, 15, 25}) live.unit(l_mod, s);
    live.unit(l_other, 0);
    l_sym = live.symbol(l_mod->inner->symtable, "f");

    map.modules[b_mod] = {l_mod, Ordinals{1, 2, 3}};
    map.modules[b_other] = {l_other, Ordinals{}};
    // b_gone and b_lost get no entry in the map, which is what makes them unmappable in the tests
    // below.
    map.symbols[b_sym] = l_sym;
  }
};

TEST(DepsCollectorTakeFromTest, TranslatesUnitsThroughTheMap) {
  TwoGraphs g;
  DepsCollector source("test_a"), target("test_a");
  for (CodeUnit* u : g.b_mod->units) source.add_callee(u);
  source.add_callee(g.b_gone->unit(0));
  source.units_recursive.insert(g.b_other->unit(0));

  log::Capture cap(log::WARNING);
  target.take_from(g.map, source);

  // Four units went in; the one from pkg.gone has no live module and is dropped without stopping
  // the others.
  EXPECT_EQ(target.units.size(), 3u);
  for (uint32_t live_ord : {1u, 2u, 3u}) EXPECT_TRUE(target.units.contains(g.l_mod->unit(live_ord)));
  EXPECT_FALSE(target.units.contains(g.l_mod->unit(0)));
  EXPECT_TRUE(target.units_recursive.contains(g.l_other->unit(0)));
  // One message is about the missing module and the other about the unit dropped because of it.
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"cannot map unit, module not found: pkg/gone.py",
                                                      "Failed to map used unit during deps copy: pkg.gone[0]"}));
  // The source's unit sets end up empty even though one unit could not be mapped.
  EXPECT_TRUE(source.units.empty());
  EXPECT_TRUE(source.units_recursive.empty());
}

TEST(DepsCollectorTakeFromTest, AModuleGoneFromTheLiveGraphIsLoggedAtItsFirstMissOnly) {
  // Each collector copied over holds the deleted module's units: the copy
  // of thousands of tests not run logged every one of them twice.
  TwoGraphs g;
  g.base.unit(g.b_gone, 10);
  log::Capture cap(log::WARNING);
  // Both rounds share one map and one capture: four misses, two units in each of two collectors,
  // must yield two messages in all.
  for (const char* name : {"test_a", "test_b"}) {
    DepsCollector source(name), target(name);
    for (CodeUnit* u : g.b_gone->units) source.add_callee(u);
    source.add_callee(g.b_mod->unit(0));
    target.take_from(g.map, source);
    EXPECT_EQ(target.units.size(), 1u) << name;
    EXPECT_TRUE(target.units.contains(g.l_mod->unit(1))) << name;
  }
  auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "cannot map unit, module not found: pkg/gone.py");
  // Which of the two units is met first depends on the iteration order of the set, so the ordinal
  // is left out of the check.
  EXPECT_TRUE(msgs[1].starts_with("Failed to map used unit during deps copy: pkg.gone[")) << msgs[1];
}

TEST(DepsCollectorTakeFromTest, UnitsBeyondTheLiveModuleAreLogged) {
  TwoGraphs g;
  // Ordinal table pointing past the live units, and one too short for the unit.
  g.map.modules[g.b_mod] = {g.l_mod, Ordinals{0, 9}};
  DepsCollector source("s"), target("t");
  for (CodeUnit* u : g.b_mod->units) source.add_callee(u);
  // Without a table, the baseline ordinal is used as it is.
  CodeUnit* extra = g.base.unit(g.b_other, 50);
  source.add_callee(extra);

  log::Capture cap(log::ERROR);
  target.take_from(g.map, source);
  EXPECT_EQ(target.units.size(), 1u);
  EXPECT_TRUE(target.units.contains(g.l_mod->unit(0)));
  auto msgs = cap.messages();
  // Units are visited in set order, which depends on addresses, so the messages are sorted before
  // comparing.
  std::sort(msgs.begin(), msgs.end());
  // The first kind of message names the ordinal that failed: the table's 9 for unit 1, but the
  // baseline 2 for unit 2, which has no entry. The second kind always names the baseline ordinal.
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "Cannot map unit ordinal 1 in module pkg/other.py",
                      "Cannot map unit ordinal 2 in module pkg/mod.py",
                      "Cannot map unit ordinal 9 in module pkg/mod.py",
                      "Failed to map used unit during deps copy: pkg.mod[1]",
                      "Failed to map used unit during deps copy: pkg.mod[2]",
                      "Failed to map used unit during deps copy: pkg.other[1]",
                  }));
}

TEST(DepsCollectorTakeFromTest, ProbesSymbolsAndSpans) {
  TwoGraphs g;
  DepsCollector source("test_a"), target("test_a");
  source.add_probe(g.b_mod, 4);
  source.add_probe(g.b_mod, 4);
  source.add_probe(g.b_gone, 1);
  target.add_probe(g.l_mod, 99);  // replaced, not appended to
  source.add_symbol_read(g.b_sym);
  source.add_symbol_read(g.b_lost);
  source.add_symbol_write(g.b_sym);
  source.add_symbol_write(g.b_lost);

  // Spans: one by name, two of coverage mode 3 with equal dependencies that
  // become one live span, whatever their names.
  CoverageSpan* by_name = g.base.span("fixture", "db", tracer::SpanFlags().with_coverage(1));
  const auto anon = tracer::SpanFlags().with_coverage(3);
  CoverageSpan* a1 = g.base.span("test", "anon:1", anon);
  CoverageSpan* a2 = g.base.span("test", "anon:2", anon);
  // Both collectors hold the same single symbol, so their fingerprints are equal and the second
  // span can be found by the one registered for the first.
  a1->collector.add_symbol_read(g.b_sym);
  a2->collector.add_symbol_read(g.b_sym);
  // None of these spans is covered, so they are inserted directly.
  for (CoverageSpan* s : {by_name, a1, a2}) source.called_spans.insert(s);
  const auto probes_before = *source.file_probe_ordinals.get(g.b_mod);

  log::Capture cap(log::WARNING);
  target.take_from(g.map, source);

  // The list arrives whole, repeats included, and in place of the earlier {99}. The ordinal table
  // applies to units, not probes: 4 stays 4 although the table has three entries.
  EXPECT_EQ(*target.file_probe_ordinals.get(g.l_mod), (Ordinals{4, 4}));
  EXPECT_EQ(target.file_probe_ordinals.size(), 1u);
  EXPECT_EQ(target.symbols.size(), 1u);
  EXPECT_TRUE(target.symbols.contains(g.l_sym));
  EXPECT_TRUE(target.assigns.contains(g.l_sym));
  EXPECT_EQ(target.assigns.size(), 1u);
  EXPECT_TRUE(g.map.unmapped.contains(g.b_lost));

  // Three baseline spans become two: the fixture, and one shared by a1 and a2.
  ASSERT_EQ(target.called_spans.size(), 2u);
  CoverageSpan* live_db = g.live.graph.find_span("fixture:db");
  ASSERT_NE(live_db, nullptr);
  EXPECT_TRUE(target.called_spans.contains(live_db));
  EXPECT_EQ(live_db->flags.coverage(), 1);
  ASSERT_EQ(g.map.by_fingerprint.size(), 1u);
  CoverageSpan* live_anon = g.map.by_fingerprint.begin()->second;
  EXPECT_TRUE(target.called_spans.contains(live_anon));
  EXPECT_EQ(g.live.graph.spans.len(), 2u);

  // Source: five sets empty, probe map as it was.
  EXPECT_TRUE(source.units.empty() && source.units_recursive.empty() && source.symbols.empty() &&
              source.assigns.empty() && source.called_spans.empty());
  EXPECT_EQ(source.file_probe_ordinals.size(), 2u);
  EXPECT_EQ(*source.file_probe_ordinals.get(g.b_mod), probes_before);

  auto events = cap.events();
  ASSERT_EQ(events.size(), 3u);
  // The order is predictable because each kind of record fails once: the probe module first, then
  // the read symbol, then the assigned one.
  EXPECT_EQ(events[0].level, log::WARNING);
  EXPECT_EQ(events[0].message, "Cannot map src module pkg.gone in collector test_a to dst module");
  EXPECT_EQ(events[1].level, log::ERROR);
  EXPECT_EQ(events[1].message, "Failed to map used symbol during collector merge: test_a.removed");
  EXPECT_EQ(events[2].message, "Failed to map assigned symbol during deps copy: test_a.removed");
  EXPECT_EQ(events[0].target, "quon_engine::core::deps_collector");

  // A second copy through the same map: the unmapped read symbol is logged
  // once per map, the unmapped assignment every time.
  DepsCollector again("test_b");
  again.add_symbol_read(g.b_lost);
  again.add_symbol_write(g.b_lost);
  log::Capture cap2(log::WARNING);
  target.take_from(g.map, again);
  EXPECT_EQ(cap2.messages(),
            (std::vector<std::string>{"Failed to map assigned symbol during deps copy: test_b.removed"}));
}

TEST(DepsCollectorTakeFromTest, CopyFromTranslatesAsTakeFromAndLeavesTheSource) {
  TwoGraphs g;
  DepsCollector source("test_a");
  for (CodeUnit* u : g.b_mod->units) source.add_callee(u);
  source.add_callee(g.b_gone->unit(0));
  source.units_recursive.insert(g.b_other->unit(0));
  source.add_probe(g.b_mod, 4);
  source.add_symbol_read(g.b_sym);
  source.add_symbol_read(g.b_lost);
  source.add_symbol_write(g.b_sym);
  source.called_spans.insert(g.base.span("fixture", "db", tracer::SpanFlags().with_coverage(1)));
  const DepsCollector before = source;

  DepsCollector copied("test_a"), taken("test_a");
  log::Capture cap(log::WARNING);
  // copy_from has to run before take_from: the map remembers misses already reported, so the
  // second copy through it would log fewer messages than the list expected below.
  copied.copy_from(g.map, source);
  const auto copy_logs = cap.messages();
  // take_from empties the sets it reads, so it is given a copy and `source` stays available for
  // the final comparison.
  DepsCollector moved = source;
  taken.take_from(g.map, moved);

  EXPECT_EQ(copied.units.sorted(), taken.units.sorted());
  EXPECT_EQ(copied.units.size(), 3u);
  EXPECT_EQ(copied.units_recursive.sorted(), taken.units_recursive.sorted());
  EXPECT_EQ(*copied.file_probe_ordinals.get(g.l_mod), (Ordinals{4}));
  EXPECT_EQ(copied.symbols.sorted(), taken.symbols.sorted());
  EXPECT_EQ(copied.assigns.sorted(), taken.assigns.sorted());
  EXPECT_EQ(copied.called_spans.sorted(), taken.called_spans.sorted());
  // Both targets hold the same live span: the first copy creates it and the second finds it by
  // name.
  EXPECT_EQ(copied.called_spans.size(), 1u);
  EXPECT_EQ(copy_logs, (std::vector<std::string>{"cannot map unit, module not found: pkg/gone.py",
                                                 "Failed to map used unit during deps copy: pkg.gone[0]",
                                                 "Failed to map used symbol during collector merge: test_a.removed"}));
  // The source keeps every table.
  EXPECT_EQ(source.units.sorted(), before.units.sorted());
  EXPECT_EQ(source.units_recursive.sorted(), before.units_recursive.sorted());
  EXPECT_EQ(source.symbols.sorted(), before.symbols.sorted());
  EXPECT_EQ(source.assigns.sorted(), before.assigns.sorted());
  EXPECT_EQ(source.called_spans.sorted(), before.called_spans.sorted());
  EXPECT_EQ(source.file_probe_ordinals.size(), 1u);
}

}  // namespace
}  // namespace quon::core
