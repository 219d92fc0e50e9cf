/*
 * Sends deltas of a program graph through compress and decompress and checks what the reading side
 * ends up with. In the tests that read back, the graph goes first and the deltas follow through
 * the same SerializeSession, so a record already sent is named by its index in a session table.
 * The ReadSession must therefore take the same payloads in the same order, or those indexes point
 * at nothing. Failed reads are checked too, down to the error text and the state they leave the
 * session in.
 */
#include "core/pgraph_delta.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/compress.hpp"
#include "core/testing/serde_fixture.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::core {
namespace {

using graph_serde::SerializeSession;
using testing::GraphBuilder;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ReadSession;
using Ordinals = std::vector<uint32_t>;

// Puts an entry into containers of the delta before clearing it, so anything clear() left behind
// would show up as a non-zero count. The 72 bytes are nine counts of 8 bytes each. The collectors
// are expected to lose their units while the span's collector keeps its name.
TEST(PGraphDeltaTest, EmptyDeltaIsNineZeroCounts) {
  GraphBuilder b;
  testing::SampleGraph s = testing::sample_graph(b);
  PGraphDelta d;
  d.modules.push_back(s.models);
  d.spans.push_back(s.test);
  d.line_probes.get_or_insert(s.models) = {1};
  d.probe_lists.insert(s.models);
  d.loads.insert(s.models);
  d.module_deps.get_or_insert(s.models->inner).insert(s.tests->inner);
  d.own_spans.emplace(b.arena->intern_str("test:x"), CoverageSpan::create(*b.arena, "test", "x", {}, "x"));
  d.clear();
  EXPECT_TRUE(s.test->collector.units.empty());
  EXPECT_TRUE(s.cls->collector.units.empty());
  EXPECT_EQ(s.test->collector.name, "tests/test_models.py::test_save");

  SerializeSession ws;
  EXPECT_EQ(testing::stream_bytes(d, ws), std::vector<uint8_t>(72, 0));
}

// A module the graph held before its code ran went with no probes and no load
// time; once it runs, the delta carries its probe list, load time and flags,
// and its probes are no longer past the module's end for the reader.
TEST(PGraphDeltaTest, ProbeListAndLoadOfAModuleSentBeforeItRanReachTheReader) {
  GraphBuilder b;
  testing::sample_graph(b);
  FileModuleCore* late = b.module("app.late", "app/late.py", 50);
  SerializeSession ws;
  // The module goes out here with an empty probe list, which gives it a place in the tables of ws.
  // The delta below must use ws as well, since it names the module by that place.
  auto graph_bytes = compress(b.graph, ws, CompressType::Zstd);
  ASSERT_OK(graph_bytes);
  ReadSession rs;
  auto graph = decompress<PGraph>(rs.s, *graph_bytes, CompressType::Zstd);
  ASSERT_OK(graph);
  // The reader builds its own records, so the module is found by name. The pointer is kept to show
  // that the delta changes this very object instead of making a second one.
  FileModuleCore* read_late = nullptr;
  for (FileModuleCore* m : graph->modules)
    if (m->inner->name == "app.late") read_late = m;
  ASSERT_NE(read_late, nullptr);
  ASSERT_TRUE(read_late->probe_offsets.empty());

  late->probe_offsets = {0, 20, 40};
  late->inner->load_time = std::chrono::nanoseconds(777);
  late->inner->flags |= ModuleCore::LOADED_IN_TEST;
  PGraphDelta d;
  d.probe_lists.insert(late);
  d.loads.insert(late);
  // Ordinal 2 is the last valid one for the three offsets 0, 20 and 40. Against the empty list the
  // reader holds so far it would be out of range, so the new probe list has to be in place before
  // the ordinals are checked.
  d.line_probes.get_or_insert(late) = {2};
  auto bytes = compress(d, ws, CompressType::Zstd);
  ASSERT_OK(bytes);
  auto read = decompress<PGraphDelta>(rs.s, *bytes, CompressType::Zstd);
  ASSERT_OK(read);
  EXPECT_EQ(read_late->probe_offsets, (Ordinals{0, 20, 40}));
  EXPECT_TRUE(read->probe_lists.contains(read_late));
  EXPECT_TRUE(read->loads.contains(read_late));
  EXPECT_EQ(read_late->inner->load_time.count(), 777);
  EXPECT_EQ(read_late->inner->flags, late->inner->flags);
  ASSERT_NE(read->line_probes.get(read_late), nullptr);
  EXPECT_EQ(*read->line_probes.get(read_late), Ordinals{2});
}

// A delta's probe ordinals are checked against the probe counts of modules
// read by earlier payloads as well as its own.
TEST(PGraphDeltaTest, ProbeOrdinalPastTheModulesProbesFails) {
  GraphBuilder b;
  testing::SampleGraph s = testing::sample_graph(b);
  SerializeSession ws;
  auto graph_bytes = compress(b.graph, ws, CompressType::Zstd);
  ASSERT_OK(graph_bytes);
  ReadSession rs;
  ASSERT_TRUE(decompress<PGraph>(rs.s, *graph_bytes, CompressType::Zstd));

  PGraphDelta d;
  FileModuleCore* late = b.module("app.late", "app/late.py", 50);
  late->probe_offsets = {0, 10};
  d.modules.push_back(late);
  // Two offsets allow the ordinals 0 and 1, so 1 passes and 2 is the first one refused. Writing
  // does not check them: compress succeeds and the error comes from the reader.
  d.line_probes.get_or_insert(late) = {1, 2};
  auto own = compress(d, ws, CompressType::Zstd);
  ASSERT_OK(own);
  auto r1 = decompress<PGraphDelta>(rs.s, *own, CompressType::Zstd);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(), "Probe ordinal 2 out of bounds for module app.late (2 probes)");

  // A new pair of sessions is needed because the failed read left rs spent, and the tables of a
  // writer and its reader must start out equal.
  ReadSession rs2;
  SerializeSession ws2;
  auto graph2 = compress(b.graph, ws2, CompressType::Zstd);
  ASSERT_TRUE(decompress<PGraph>(rs2.s, *graph2, CompressType::Zstd));
  d.clear();
  // The largest 32-bit value guards the comparison itself: a check of ordinal + 1 against the
  // count would wrap to 0 and let it pass.
  d.line_probes.get_or_insert(s.models) = {0xFFFFFFFFu};
  auto earlier = compress(d, ws2, CompressType::Zstd);
  ASSERT_OK(earlier);
  auto r2 = decompress<PGraphDelta>(rs2.s, *earlier, CompressType::Zstd);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "Probe ordinal 4294967295 out of bounds for module app.models (4 probes)");
}

// A worker's whole graph, then deltas, through one serialize session; the
// master reads them through one deserialize session.
TEST(PGraphDeltaTest, DeltasReadThroughTheSessionThatReadTheGraph) {
  GraphBuilder b;
  testing::SampleGraph s = testing::sample_graph(b);
  infra::StableAlloc& arena = *b.arena;
  const std::string_view own_key = arena.intern_str("test:t1");
  SerializeSession ws;
  auto graph_bytes = compress(b.graph, ws, CompressType::Zstd);
  ASSERT_OK(graph_bytes);
  ReadSession rs;
  auto graph = decompress<PGraph>(rs.s, *graph_bytes, CompressType::Zstd);
  ASSERT_OK(graph);
  testing::GraphMatcher m;
  // The matcher compares the two graphs and pairs their records; partner() below then gives the
  // read record for a written one.
  m.graph(b.graph, *graph);

  // First delta: a module loaded after the first report, a span of the graph,
  // a test span of its own, probes and an import.
  PGraphDelta d;
  FileModuleCore* late = b.module("app.late", "app/late.py", 50);
  late->probe_offsets = {0, 20, 40};
  CodeUnit* late_unit = b.unit(late, 0);
  // The callee belongs to the graph already sent, so a unit that is new in this delta refers to a
  // record of an earlier payload.
  late_unit->collector.add_callee(s.method);
  d.modules.push_back(late);
  d.spans.push_back(s.fixture);
  CoverageSpan own = CoverageSpan::create(arena, "test", "t1", tracer::SpanFlags(tracer::SpanFlags::TXN), "t1");
  own.collector.add_callee(late_unit);
  own.collector.add_callee(s.cls);
  own.elapsed = std::chrono::milliseconds(1500);
  own.result = tracer::SpanResult::OK;
  d.own_spans.emplace(own_key, std::move(own));
  d.line_probes.get_or_insert(s.models) = {1};
  d.line_probes.get_or_insert(late) = {0};
  d.module_deps.get_or_insert(late->inner).insert(s.models->inner);
  auto delta1 = compress(d, ws, CompressType::Lz4);
  ASSERT_OK(delta1);
  // Clearing empties the delta but not the tables of ws, so the next delta can name the late
  // module without listing it in modules again.
  d.clear();

  // Second delta: the same test span again, a new probe of the late module.
  CoverageSpan again = CoverageSpan::create(arena, "test", "t1", {}, "t1");
  again.collector.add_symbol_read(s.model);
  d.own_spans.emplace(own_key, std::move(again));
  d.line_probes.get_or_insert(late) = {2};
  auto delta2 = compress(d, ws, CompressType::Lz4);
  ASSERT_OK(delta2);
  d.clear();

  // Third delta: only a probe of a module of the whole graph.
  d.line_probes.get_or_insert(s.models) = {3};
  auto delta3 = compress(d, ws, CompressType::Zstd);
  ASSERT_OK(delta3);

  // The deltas are read in the order they were written: the second names the late module by an
  // index that exists in rs only once the first has been read.
  auto r1 = decompress<PGraphDelta>(rs.s, *delta1, CompressType::Lz4);
  ASSERT_OK(r1);
  ASSERT_EQ(r1->modules.size(), 1u);
  FileModuleCore* late_back = r1->modules[0];
  EXPECT_EQ(late_back->inner->name, "app.late");
  // This compares pointers: the module must share the environment record read with the graph, not
  // hold an equal copy.
  EXPECT_EQ(late_back->inner->env, graph->module_envs.at(0));
  ASSERT_EQ(late_back->units.len(), 1u);
  CodeUnit* late_unit_back = late_back->units.at(0);
  EXPECT_TRUE(late_unit_back->collector.units.contains(m.partner<CodeUnit>(s.method)));
  EXPECT_EQ(r1->spans, std::vector<CoverageSpan*>{graph->find_span("fixture:db")});
  ASSERT_EQ(r1->own_spans.size(), 1u);
  const CoverageSpan& own_back = r1->own_spans.begin()->second;
  EXPECT_EQ(r1->own_spans.begin()->first, "test:t1");
  EXPECT_EQ(own_back.typ, "test");
  EXPECT_EQ(own_back.name, "t1");
  EXPECT_EQ(own_back.flags, tracer::SpanFlags(tracer::SpanFlags::TXN));
  EXPECT_EQ(own_back.elapsed, std::chrono::milliseconds(1500));
  EXPECT_EQ(own_back.result, tracer::SpanResult::OK);
  // The collector's name is not in the stream form, so it comes back empty although the span's own
  // name survives.
  EXPECT_TRUE(own_back.collector.name.empty());
  EXPECT_EQ(own_back.collector.units.size(), 2u);
  EXPECT_TRUE(own_back.collector.units.contains(late_unit_back));
  EXPECT_TRUE(own_back.collector.units.contains(m.partner<CodeUnit>(s.cls)));
  const FileModuleCore* models_back = m.partner<FileModuleCore>(s.models);
  EXPECT_EQ(*r1->line_probes.get(models_back), Ordinals{1});
  EXPECT_EQ(*r1->line_probes.get(late_back), Ordinals{0});
  ASSERT_EQ(r1->module_deps.size(), 1u);
  EXPECT_TRUE(r1->module_deps.get(late_back->inner)->contains(models_back->inner));

  auto r2 = decompress<PGraphDelta>(rs.s, *delta2, CompressType::Lz4);
  ASSERT_OK(r2);
  EXPECT_TRUE(r2->modules.empty());
  EXPECT_EQ(*r2->line_probes.get(late_back), Ordinals{2});
  const CoverageSpan& again_back = r2->own_spans.at("test:t1");
  EXPECT_TRUE(again_back.collector.units.empty()) << "only what was recorded after the first report";
  EXPECT_TRUE(again_back.collector.symbols.contains(m.partner<SymbolCore>(s.model)));

  auto r3 = decompress<PGraphDelta>(rs.s, *delta3, CompressType::Zstd);
  ASSERT_OK(r3);
  EXPECT_EQ(*r3->line_probes.get(models_back), Ordinals{3});

  // Through a session that never read the graph: the reference error.
  {
    // The third delta names app.models by index alone, and that module took slot 0 of the writer's
    // table. A session that has read nothing has a table of length 0, hence the id and len in the
    // message.
    ReadSession fresh;
    auto bad = decompress<PGraphDelta>(fresh.s, *delta3, CompressType::Zstd);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Cache FileModuleCore id=0 not found, len=0 ");
    EXPECT_TRUE(fresh.s.spent());
  }
  {
    ReadSession fresh;
    auto bad = decompress<PGraphDelta>(fresh.s, *delta1, CompressType::Lz4);
    ASSERT_FALSE(bad);
    // Which record type is missed first depends on the field order of the stream, so the pattern
    // leaves type and index open and fixes only the empty table.
    EXPECT_THAT(bad.error().to_string(), MatchesRegex("Cache [A-Za-z]+ id=[0-9]+ not found, len=0 "));
  }
  // A spent session refuses the next payload.
  {
    // The graph payload reads well through a new session, so its refusal here comes from the
    // earlier failure alone. A read that stopped midway leaves tables that no longer line up with
    // the writer's indexes.
    ReadSession fresh;
    ASSERT_FALSE(decompress<PGraphDelta>(fresh.s, *delta3, CompressType::Zstd));
    auto next = decompress<PGraph>(fresh.s, *graph_bytes, CompressType::Zstd);
    ASSERT_FALSE(next);
    EXPECT_THAT(next.error().to_string(), HasSubstr("earlier error"));
  }
}

}  // namespace
}  // namespace quon::core
