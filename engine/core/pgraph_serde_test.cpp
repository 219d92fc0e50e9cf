/*
 * Writes program graphs to the graph stream, reads them back and compares, and pins the schema
 * text and fingerprint that go with the format. A graph is built by `GraphBuilder`, turned into
 * bytes through a `SerializeSession`, and read through a session that either stays alive beside
 * the graph or is adopted by it, because the records belong to the session's tables. The invalid
 * cases spoil a well-formed graph before it is written, so the refusal has to come from the
 * reader. One stream is spelled out byte by byte to hold a reference to a record that was not
 * written before it.
 */
#include "core/pgraph_serde.hpp"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/testing/serde_fixture.hpp"
#include "infra/hex.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::core {
namespace {

using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;
using testing::GraphBuilder;
using testing::GraphMatcher;
using ::testing::HasSubstr;
using testing::ReadSession;

// The published description of the program graph, with the fixed words of
// this build in place of its placeholders.
std::string expected_description() {
  // A type is written out where the walk first meets it and appears as `reused(#n)` from then on.
  // For example, `(str)` is spelled out at the name of `ModuleCore`, and `reused(#13)` stands for
  // it in `SymbolCore`, `CoverageSpan` and the key of `spans`. A field that brings in a new type
  // therefore renumbers the types met after it, and the later numbers here have to follow.
  std::string text =
      "struct PGraph(module_envs([array](struct ModuleEnv(import_path([array](struct ImportDir(source_root("
      "SourceRoot),rel_path(([path])),))),))),"
      "modules([array](struct FileModuleCore(inner(struct ModuleCore(name((str)),root(reused(#6)),env(&(reu"
      "sed(#2))),rel_path(reused(#7)),hash(struct ModuleHash(hash(([u8;#16])),)),flags((u8)),symtable(struc"
      "t ScopeCore(defs([set](&(struct SymbolCore(name(reused(#13)),flags((u16)),)))),own_children([map](re"
      "used(#13),reused(#19))),)),load_time([duration text]),imported_mods([set]([by-address](&(reused(#12)"
      ")))),)),size((quon::SourceOffset)),git_hash(struct GitHash(hash(([u8;#20])),)),probe_offsets([array]"
      "(reused(#33))),units([array](struct CodeUnit(module(&(reused(#10))),ordinal((u32)),hash((u128)),star"
      "t(reused(#32)),flags(reused(#17)),uses([set]([by-address](reused(#21)))),assigns(reused(#45)),collec"
      "tor(struct DepsCollector(units([set]([by-address](&(reused(#40))))),units_recursive(reused(#48)),fil"
      "e_probe_ordinals([map]([by-address](reused(#41)),[array](reused(#42)))),symbols([set](reused(#46))),"
      "assigns(reused(#56)),called_spans([set]([by-address](&(struct CoverageSpan(typ(reused(#13)),name(reu"
      "sed(#13)),flags((u64)),elapsed(reused(#26)),result(enum SpanResult(NOT_SET=0()OK=1()FAILED=2()ERROR="
      "3()SKIPPED_IN_CODE=4()KILLED=5()XPASS=6()XFAIL=7()SKIPPED_BY_CONFIG=8()INTERNAL_ERROR=9()OK_FLAKY=10"
      "()SKIPPED_REDUNDANT=11()SKIPPED_AFTER_ERROR=12())),collector(reused(#47)),))))),)),static_deps([arra"
      "y](reused(#51))),child_units(reused(#67)),))),allow_dyn_attrs((bool)),))),"
      "spans([map](reused(#13),reused(#62))),bin_modules([array](reused(#12))),not_loaded([array](struct No"
      "tLoadedFile(source_root(reused(#6)),rel_path(reused(#7)),lines(reused(#42)),))),line_probes(reused(#"
      "52)),"
      "job(struct JobRef(id((Uuid)),pretty_id((String)),branch(reused(#81)),project_uri(reused(#81)),git_ha"
      "sh(reused(#81)),user_id(reused(#81)),start_time([date-time text]),version(reused(#81)),)),)";
  // Brackets that belong to the description itself, as in `([u8;#16])`, match none of these
  // placeholders and stay as they are.
  const std::pair<std::string_view, std::string_view> words[] = {{"[array]", graph_serde::ARRAY_WORD},
                                                                 {"[set]", graph_serde::SET_WORD},
                                                                 {"[map]", graph_serde::MAP_WORD},
                                                                 {"[by-address]", graph_serde::BY_ADDRESS_WORD},
                                                                 {"[path]", graph_serde::PATH_WORD},
                                                                 {"[duration text]", graph_serde::DURATION_TEXT},
                                                                 {"[date-time text]", graph_serde::DATETIME_TEXT}};
  for (const auto& [from, to] : words) {
    // The search goes on behind the inserted word, so a word that contained its own placeholder
    // would not be replaced again and the loop still ends.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

TEST(PGraphSchemaTest, DescriptionIsThePublishedOne) {
  graph_serde::TypeHasher h = graph_serde::TypeHasher::with_transcript();
  graph_serde::TypeHash<PGraph>::hash_type(h);
  // Comparing the text as well as the digest pays off on a mismatch: it shows which part of the
  // description moved, which two unequal digests cannot.
  EXPECT_EQ(*h.transcript(), expected_description());
  EXPECT_EQ(h.registered(), 83u);
  // The fingerprint kept for the process has to equal one computed afresh, and two calls have to
  // return the same object.
  EXPECT_EQ(PROGRAM_TYPE_HASH(), graph_serde::calc_type_hash<PGraph>());
  EXPECT_EQ(&PROGRAM_TYPE_HASH(), &PROGRAM_TYPE_HASH());
}

// Stored baselines carry this fingerprint; a changed schema must change it (and
// this value, knowingly), so that an old baseline is refused rather than read
// as garbage.
TEST(PGraphSchemaTest, FingerprintIsTheGoldenValue) {
  EXPECT_EQ(infra::to_hex(PROGRAM_TYPE_HASH()), "fd2954b5a3c62a0f21111852c1e47b6c6e60805d140781b44f2fad1e4d1e25ba");
}

TEST(PGraphSerdeTest, CompleteGraphReadsBackFieldByField) {
  GraphBuilder b;
  testing::SampleGraph s = testing::sample_graph(b);
  SerializeSession ws;
  const std::vector<uint8_t> bytes = testing::stream_bytes(b.graph, ws);

  ReadSession rs;
  auto back = testing::read_stream<PGraph>(rs.s, bytes);
  ASSERT_OK(back);
  GraphMatcher m;
  // This walk must come before the `partner` calls: the matcher starts out empty and learns which
  // read record belongs to which written one while it compares.
  m.graph(b.graph, *back);

  // Self-references and sharing: a unit's module is the module that lists it,
  // the span a collector calls is the graph's span, symbols are one record.
  const CodeUnit* cls = m.partner<CodeUnit>(s.cls);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->module->unit(cls->ordinal), cls);
  CoverageSpan* fixture = back->find_span("fixture:db");
  ASSERT_NE(fixture, nullptr);
  EXPECT_EQ(fixture, m.partner<CoverageSpan>(s.fixture));
  EXPECT_TRUE(back->find_span("test:tests/test_models.py::test_save")->collector.called_spans.contains(fixture));
  EXPECT_TRUE(m.partner<CodeUnit>(s.method)->uses.contains(m.partner<SymbolCore>(s.model)));
  // The graph shares the arena of the session that read it, since its records were placed there.
  EXPECT_EQ(back->arena_handle().get(), &rs.s.arena());
  EXPECT_THAT(rs.s.cache_summary(), HasSubstr("ModuleEnv=1, ImportDir=3"));
}

TEST(PGraphSerdeTest, EnvironmentSharedByManyModulesIsWrittenOnce) {
  GraphBuilder b;
  for (int i = 0; i < 100; ++i) b.module(fmt::format("m{}", i), fmt::format("m{}.py", i), 0);
  b.graph.module_envs.push(b.env);  // listed twice: still one record
  SerializeSession ws;
  const std::vector<uint8_t> bytes = testing::stream_bytes(b.graph, ws);

  ReadSession rs;
  auto back = testing::read_stream<PGraph>(rs.s, bytes);
  ASSERT_OK(back);
  // The environment is referred to 102 times, by two list entries and 100 modules, yet the
  // writer's table holds one record.
  EXPECT_EQ(ws.get_cache(graph_serde::type_id<ModuleEnv>()).len(), 1u);
  EXPECT_EQ(rs.s.cache_summary(),
            "ModuleEnv=1, FileModuleCore=100, ModuleCore=100, SourceRoot=1, JobRef=1, strings=207");
  // Pointer equality is the point here: equal but separate copies would mean that the references
  // were not resolved to one record.
  const ModuleEnv* env = back->module_envs.at(0);
  EXPECT_EQ(back->module_envs.at(1), env);
  for (const FileModuleCore* m : back->modules) EXPECT_EQ(m->inner->env, env);
}

TEST(PGraphSerdeTest, NewGraphReadsBackEmptyWithItsJob) {
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  // Built directly and not by `GraphBuilder`, whose graph already lists an environment and would
  // not start with a zero count.
  PGraph g(arena, testing::sample_job());
  SerializeSession ws;
  const std::vector<uint8_t> bytes = testing::stream_bytes(g, ws);
  // Five empty collections of 8-byte counts, an empty array, then the job.
  ASSERT_GE(bytes.size(), 49u);
  // The counts of `module_envs`, `modules`, `spans`, `bin_modules`, `not_loaded` and `line_probes`
  // are all zero: 6 * 8 = 48 bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 48), std::vector<uint8_t>(48, 0));
  // Mark 2 introduces a record written in full, as the job must be where it is first met.
  EXPECT_EQ(bytes[48], 2);

  ReadSession rs;
  auto back = testing::read_stream<PGraph>(rs.s, bytes);
  ASSERT_OK(back);
  EXPECT_TRUE(back->module_envs.empty() && back->modules.empty() && back->spans.empty() && back->bin_modules.empty() &&
              back->not_loaded.borrow()->empty() && back->line_probes.empty());
  EXPECT_EQ(*back->job, testing::sample_job());
}

// A graph read through a session of its own takes the session over: its
// records are destroyed with it (the sanitizer build reports any leak).
TEST(PGraphSerdeTest, GraphAdoptsTheSessionThatReadIt) {
  GraphBuilder b;
  testing::sample_graph(b);
  SerializeSession ws;
  const std::vector<uint8_t> bytes = testing::stream_bytes(b.graph, ws);
  std::optional<PGraph> kept;
  {
    DeserializeSession rs(infra::StableAlloc::create());
    auto back = testing::read_stream<PGraph>(rs, bytes);
    ASSERT_OK(back);
    // The session has to be adopted before the graph is moved out, so that it travels inside the
    // graph to `kept`, which outlives this block.
    adopt_session_records(*back, std::move(rs));
    kept.emplace(std::move(*back));
  }
  GraphMatcher m;
  // The comparison runs after the reading session's scope has ended, so it reads records that only
  // the adopted session keeps alive.
  m.graph(b.graph, *kept);
}

// Graphs that read back with an error, and the error's text.
TEST(PGraphSerdeTest, InvalidGraphsFail) {
  // `spoil` edits a fresh sample graph before it is written, and `message` is a part of the error
  // text expected from reading it back.
  struct Case {
    const char* name;
    std::function<void(GraphBuilder&, testing::SampleGraph&)> spoil;
    const char* message;
  };
  // The limits are tested at the first value past them. A module with 4 probes takes ordinals 0 to
  // 3, so 4 is refused, and `SpanResult` ends at 12, so 13 is refused.
  const Case cases[] = {
      {"absolute import directory",
       [](GraphBuilder& b, testing::SampleGraph&) {
         b.env->import_path.push(b.graph.records.make<ImportDir>(ImportDir{b.project, "/etc"}));
       },
       "/etc"},
      {"module path climbing out of its project",
       [](GraphBuilder& b, testing::SampleGraph&) { b.module("evil", "../../outside.py", 1); }, "../../outside.py"},
      {"not-loaded file climbing out of its project",
       [](GraphBuilder& b, testing::SampleGraph&) {
         // The path goes down one level and up two, so it ends above the root although its first
         // step stays inside; looking only for a leading `..` would miss it.
         b.graph.not_loaded.borrow_mut()->push_back(NotLoadedFile{b.project, "a/../../b.py", 1});
       },
       "a/../../b.py"},
      {"unit missing from its module's list",
       [](GraphBuilder& b, testing::SampleGraph& s) {
         // The stray unit claims ordinal 1 of the tests module without being pushed to that
         // module's `units`. It reaches the stream only through the collector, so the check has to
         // cover units met by reference as well as the listed ones.
         CodeUnit* stray = b.graph.records.make<CodeUnit>(CodeUnit::create(*b.arena, s.tests, SourceOffset{5}, 1, 0));
         s.test->collector.add_callee(stray);
       },
       "Unit tests.test_models[1] is not listed in its module"},
      {"unit starts out of order", [](GraphBuilder&, testing::SampleGraph& s) { s.method->start = SourceOffset{10}; },
       "Invalid range in app/models.py"},
      {"unit its own descendant",
       [](GraphBuilder&, testing::SampleGraph& s) { s.method->child_units.borrow_mut()->push_back(s.cls); },
       "is its own descendant through child_units"},
      {"span result beyond the last value",
       [](GraphBuilder&, testing::SampleGraph& s) { s.test->result = static_cast<tracer::SpanResult>(13); },
       "Deserialize enum: unexpected mark: 13"},
      // A peer's probe ordinal sizes tables on the master: one past the module's
      // probe count is refused, in the graph's line probes and in a collector.
      {"line probe past the module's probes",
       [](GraphBuilder& b, testing::SampleGraph& s) { b.graph.line_probes.get_or_insert(s.models).push_back(4); },
       "Probe ordinal 4 out of bounds for module app.models (4 probes)"},
      {"forged line probe",
       [](GraphBuilder& b, testing::SampleGraph& s) {
         // 0xFFFFFFF0 is the 4294967280 of the message; a table sized by it would need billions of
         // entries, so the ordinal has to be refused before it is used as a size.
         b.graph.line_probes.get_or_insert(s.models).push_back(0xFFFFFFF0u);
       },
       "Probe ordinal 4294967280 out of bounds for module app.models (4 probes)"},
      {"collector probe past the module's probes",
       [](GraphBuilder&, testing::SampleGraph& s) { s.test->collector.add_probe(s.tests, 1); },
       "Probe ordinal 1 out of bounds for module tests.test_models (1 probes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own builder and sessions, so damage done by one cannot reach the next.
    GraphBuilder b;
    testing::SampleGraph s = testing::sample_graph(b);
    c.spoil(b, s);
    SerializeSession ws;
    // Writing does not validate: the spoiled graph still yields bytes, and the error is expected
    // from the read below.
    const std::vector<uint8_t> bytes = testing::stream_bytes(b.graph, ws);
    ReadSession rs;
    auto back = testing::read_stream<PGraph>(rs.s, bytes);
    ASSERT_FALSE(back);
    EXPECT_THAT(back.error().to_string(), HasSubstr(c.message));
    // Whichever check failed, the session must be marked spent afterwards, because its tables may
    // hold records of a half-read graph.
    EXPECT_TRUE(rs.s.spent());
  }
}

TEST(PGraphSerdeTest, ReferenceToARecordTheSessionNeverReadFails) {
  // module_envs: one entry, a reference by ordinal 0.
  std::vector<uint8_t> bytes = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  // The 17 bytes above are an 8-byte little-endian count of 1, mark 1 for a reference by ordinal,
  // and the 8-byte ordinal 0.
  ReadSession rs;
  auto back = testing::read_stream<PGraph>(rs.s, bytes);
  ASSERT_FALSE(back);
  // No environment was read before, so the table has length 0 and even ordinal 0 lies outside it.
  // The space at the end belongs to the message.
  EXPECT_EQ(back.error().to_string(), "Cache ModuleEnv id=0 not found, len=0 ");
}

}  // namespace
}  // namespace quon::core
