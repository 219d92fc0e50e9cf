#include "live/coverage_syncer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"
#include "live/coverage_reporter.hpp"
#include "live/testing/live_fixture.hpp"

namespace quon::live {
namespace {

using quon::testing::ScopedEnv;
using quon::testing::TempDir;
using testing::FakeLang;
using testing::LiveFixture;

const char* const SOURCE_A = "x = 1\ny = 2\nz = 3\n";

// A process with modules "a" (three units, one probe per line) and "b".
struct Proc {
  LiveFixture f;
  FileModule* a = nullptr;
  FileModule* b = nullptr;

  explicit Proc(bool delta) {
    if (delta) f.session->enable_delta();
    a = f.file("a", SOURCE_A);
    for (uint32_t start : {0u, 6u, 12u}) f.unit(a, start);
  }
  void add_b() { b = f.file("b", "import a\n"); }
  core::CodeUnit* unit(FileModule* m, uint32_t i) { return m->core->units.at(i); }
};

class CoverageSyncerTest : public ::testing::Test {
 protected:
  CoverageSyncerTest() : lang(*master.f.session) {
    env_.set("HOME", tmp_.path().string());
    auto w = env::Workspace::create(tmp_.path());
    EXPECT_OK(w);
    ws.emplace(std::move(*w));
    master.a->core->probe_offsets.clear();
    master.add_b();
  }

  std::vector<uint32_t> master_probes(FileModule* m) {
    auto* list = master.f.session->graph.line_probes.get(m->core);
    return list ? *list : std::vector<uint32_t>{};
  }
  core::CoverageSpan* master_span(std::string_view key) {
    auto* box = master.f.session->graph.spans.get(master.f.session->arena->intern_str(key));
    return box ? box->get() : nullptr;
  }

  TempDir tmp_;
  ScopedEnv env_;
  Proc master{false};
  FakeLang lang;
  std::optional<env::Workspace> ws;
};

TEST_F(CoverageSyncerTest, MergesOneWorkersStreamOverSeveralPayloads) {
  Proc w(true);
  w.a->core->probe_offsets = {0, 6, 12};
  ASSERT_OK(w.f.session->add_probe_hit(w.a->core, 0));
  core::CoverageSpan* t = w.f.session->get_span("test", "t1", {});
  t->collector.add_callee(w.unit(w.a, 0));
  t->result = tracer::SpanResult::OK;
  w.unit(w.a, 2)->collector.add_callee(w.unit(w.a, 1));

  CoverageReporter rep;
  auto r1 = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(r1);

  auto syncer = CoverageSyncer::create(lang, *ws);
  EXPECT_FALSE(syncer->sync_delta_buf(r1->delta, core::CompressType::Lz4)) << "a delta before the graph is refused";
  ASSERT_OK(syncer->sync_baseline(*r1->graph, core::CompressType::Zstd));
  EXPECT_FALSE(syncer->sync_baseline(*r1->graph, core::CompressType::Zstd)) << "a second graph is refused";
  ASSERT_OK(syncer->sync_delta_buf(r1->delta, core::CompressType::Lz4));

  EXPECT_EQ(master.a->core->probe_offsets, (std::vector<uint32_t>{0, 6, 12}));
  EXPECT_EQ(master_probes(master.a), std::vector<uint32_t>{0});
  core::CoverageSpan* mt = master_span("test:t1");
  ASSERT_NE(mt, nullptr);
  EXPECT_EQ(mt->result, tracer::SpanResult::OK);
  EXPECT_TRUE(mt->collector.units.contains(master.unit(master.a, 0)));
  EXPECT_TRUE(master.unit(master.a, 2)->collector.units.contains(master.unit(master.a, 1)));

  // Second delta: a module loaded after the first report, an import into it,
  // a new probe hit in "a" (carried only as an ordinal) and a repeated one.
  w.add_b();
  w.f.session->add_import(w.a->core->inner, w.b->core->inner);
  ASSERT_OK(w.f.session->add_probe_hit(w.a->core, 2));
  ASSERT_OK(w.f.session->add_probe_hit(w.a->core, 0));
  w.f.session->get_span("test", "t1", {})->collector.add_callee(w.unit(w.a, 1));
  auto r2 = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(r2);
  ASSERT_OK(syncer->sync_delta_buf(r2->delta, core::CompressType::Lz4));
  EXPECT_EQ(master_probes(master.a), (std::vector<uint32_t>{0, 2}));
  EXPECT_TRUE(master.a->core->inner->imported_mods.contains(master.b->core->inner));
  EXPECT_TRUE(mt->collector.units.contains(master.unit(master.a, 1)));

  // Third, empty delta; then garbage is a decoding error.
  auto r3 = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(r3);
  EXPECT_OK(syncer->sync_delta_buf(r3->delta, core::CompressType::Lz4));
  const std::vector<uint8_t> junk = {1, 2, 3, 4};
  EXPECT_FALSE(syncer->sync_delta_buf(junk, core::CompressType::Lz4));
}

TEST_F(CoverageSyncerTest, SecondWorkerAddsProbesOnceAndNoUnitDeps) {
  Proc w1(true), w2(true);
  w1.a->core->probe_offsets = {0, 6, 12};
  w2.a->core->probe_offsets = {0, 6, 12, 14, 16};  // more probes than the master knows
  ASSERT_OK(w1.f.session->add_probe_hit(w1.a->core, 1));
  ASSERT_OK(w2.f.session->add_probe_hit(w2.a->core, 1));
  ASSERT_OK(w2.f.session->add_probe_hit(w2.a->core, 4));
  w1.unit(w1.a, 2)->collector.add_callee(w1.unit(w1.a, 0));
  w2.unit(w2.a, 2)->collector.add_callee(w2.unit(w2.a, 1));

  for (Proc* w : {&w1, &w2}) {
    CoverageReporter rep;
    auto r = rep.report(*w->f.session, core::CompressType::Zstd);
    ASSERT_OK(r);
    auto syncer = CoverageSyncer::create(lang, *ws);
    ASSERT_OK(syncer->sync_baseline(*r->graph, core::CompressType::Zstd));
    ASSERT_OK(syncer->sync_delta_buf(r->delta, core::CompressType::Zstd));
  }
  // The longer list, of which the first is a prefix, is the master's now:
  // the record of hits stays within it.
  EXPECT_EQ(master.a->core->probe_offsets, (std::vector<uint32_t>{0, 6, 12, 14, 16}));
  EXPECT_EQ(master_probes(master.a), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(master.f.session->probe_hits.get(master.a->core)->size(), 5u);
  EXPECT_OK(core::check_probe_ordinals(master.f.session->graph.line_probes));
  const auto& deps = master.unit(master.a, 2)->collector.units;
  EXPECT_TRUE(deps.contains(master.unit(master.a, 0)));
  EXPECT_FALSE(deps.contains(master.unit(master.a, 1))) << "unit deps come from the first client only";
}

// Two clients that made a module's probes in another order: the ordinals of
// the second name other probes of the master's list, so its hits and its
// collectors' ordinals of that module are dropped, from every later payload
// too; what the master keeps passes the ordinal check a saved baseline meets
// when it is loaded. The first client's list, shorter than the master's
// grown one, still merges.
TEST_F(CoverageSyncerTest, ClientWhoseProbesDisagreeLosesItsHitsOfThatModule) {
  Proc w1(true), w2(true), w3(true);
  w1.a->core->probe_offsets = {0, 6, 12, 14};
  w2.a->core->probe_offsets = {0, 12, 6, 14, 16, 18};
  w3.a->core->probe_offsets = {0, 6};
  ASSERT_OK(w1.f.session->add_probe_hit(w1.a->core, 2));
  ASSERT_OK(w2.f.session->add_probe_hit(w2.a->core, 5));
  ASSERT_OK(w3.f.session->add_probe_hit(w3.a->core, 1));
  core::CoverageSpan* t2 = w2.f.session->get_span("test", "t2", {});
  t2->result = tracer::SpanResult::OK;
  t2->collector.add_callee(w2.unit(w2.a, 1));
  t2->collector.add_probe(w2.a->core, 5);

  std::vector<std::unique_ptr<CoverageSyncer>> syncers;
  std::vector<CoverageReporter> reps(3);
  Proc* procs[] = {&w1, &w2, &w3};
  log::Capture cap(log::WARNING);
  for (size_t i = 0; i < 3; ++i) {
    auto r = reps[i].report(*procs[i]->f.session, core::CompressType::Zstd);
    ASSERT_OK(r);
    syncers.push_back(CoverageSyncer::create(lang, *ws));
    ASSERT_OK(syncers.back()->sync_baseline(*r->graph, core::CompressType::Zstd));
    ASSERT_OK(syncers.back()->sync_delta_buf(r->delta, core::CompressType::Zstd));
  }
  EXPECT_TRUE(cap.contains("Probes of module a differ from the master's (6 against 4), dropping this client's hits"))
      << fmt::format("{}", fmt::join(cap.messages(), "\n"));
  // A later hit of the second client goes the same way.
  ASSERT_OK(w2.f.session->add_probe_hit(w2.a->core, 4));
  auto later = reps[1].report(*w2.f.session, core::CompressType::Zstd);
  ASSERT_OK(later);
  ASSERT_OK(syncers[1]->sync_delta_buf(later->delta, core::CompressType::Zstd));

  EXPECT_EQ(master.a->core->probe_offsets, (std::vector<uint32_t>{0, 6, 12, 14}));
  EXPECT_EQ(master_probes(master.a), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(master.f.session->probe_hits.get(master.a->core)->size(), 4u);
  core::CoverageSpan* mt = master_span("test:t2");
  ASSERT_NE(mt, nullptr);
  EXPECT_TRUE(mt->collector.units.contains(master.unit(master.a, 1))) << "the test's other dependencies stay";
  EXPECT_EQ(mt->collector.file_probe_ordinals.get(master.a->core), nullptr);
  EXPECT_OK(core::check_probe_ordinals(master.f.session->graph.line_probes));
  EXPECT_OK(core::check_probe_ordinals(mt->collector.file_probe_ordinals));
}

// A module the worker had analysed but not run when it sent its graph (one a
// test imports inside its body) went with no probes, no load time and not
// flagged as loaded in a test: all three reach the master with the delta of
// the test that ran it, and its hits merge.
TEST_F(CoverageSyncerTest, ProbesAndLoadOfAModuleThatRanAfterItWasSentReachTheMaster) {
  Proc w(true);
  CoverageReporter rep;
  auto r1 = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(r1);
  auto syncer = CoverageSyncer::create(lang, *ws);
  ASSERT_OK(syncer->sync_baseline(*r1->graph, core::CompressType::Zstd));
  ASSERT_OK(syncer->sync_delta_buf(r1->delta, core::CompressType::Lz4));

  ASSERT_EQ(master.a->core->inner->load_time.count(), 0);

  w.a->core->probe_offsets = {0, 6, 12};
  w.f.session->probes_changed(w.a->core);
  ASSERT_OK(w.f.session->add_probe_hit(w.a->core, 1));
  w.a->core->inner->load_time = std::chrono::nanoseconds(4242);
  w.a->core->inner->flags |= core::ModuleCore::LOADED_IN_TEST;
  w.f.session->load_finished(w.a->core);
  auto r2 = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(r2);
  auto synced = syncer->sync_delta_buf(r2->delta, core::CompressType::Lz4);
  ASSERT_OK(synced);
  EXPECT_EQ(master.a->core->probe_offsets, (std::vector<uint32_t>{0, 6, 12}));
  EXPECT_EQ(master_probes(master.a), std::vector<uint32_t>{1});
  EXPECT_EQ(master.a->core->inner->load_time.count(), 4242);
  EXPECT_NE(master.a->core->inner->flags & core::ModuleCore::LOADED_IN_TEST, 0);
  EXPECT_EQ(master.a->core->inner->flags & core::ModuleCore::UNTRACED, 0);
}

// A module a client ran without the sensor's records reaches the master
// flagged, whether it was flagged before the client sent its graph or after.
// One a test loaded (the client made its record then) reaches it flagged so,
// and not as untraced.
TEST_F(CoverageSyncerTest, UntracedModulesReachTheMasterFlagged) {
  Proc w(true);
  w.add_b();
  w.a->core->inner->flags |= core::ModuleCore::LOADED_IN_TEST;
  EXPECT_TRUE(w.f.session->mark_untraced(w.b->core->inner));
  EXPECT_FALSE(w.f.session->mark_untraced(w.b->core->inner)) << "flagged once";
  CoverageReporter rep;
  auto r1 = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(r1);
  auto syncer = CoverageSyncer::create(lang, *ws);
  ASSERT_OK(syncer->sync_baseline(*r1->graph, core::CompressType::Zstd));
  ASSERT_OK(syncer->sync_delta_buf(r1->delta, core::CompressType::Lz4));
  EXPECT_NE(master.b->core->inner->flags & core::ModuleCore::UNTRACED, 0);
  EXPECT_EQ(master.a->core->inner->flags & core::ModuleCore::UNTRACED, 0);
  EXPECT_NE(master.a->core->inner->flags & core::ModuleCore::LOADED_IN_TEST, 0);
  EXPECT_EQ(master.b->core->inner->flags & core::ModuleCore::LOADED_IN_TEST, 0);

  EXPECT_TRUE(w.f.session->mark_untraced(w.a->core->inner));
  auto r2 = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(r2);
  ASSERT_OK(syncer->sync_delta_buf(r2->delta, core::CompressType::Lz4));
  EXPECT_NE(master.a->core->inner->flags & core::ModuleCore::UNTRACED, 0);
  EXPECT_FALSE(master.a->core->inner->imported_mods.contains(master.a->core->inner)) << "no import of itself";
}

// One forged ordinal would size the master's bit vector to 512 MiB: the
// payload is dropped with an error and nothing of it reaches the master.
TEST_F(CoverageSyncerTest, ForgedProbeOrdinalDropsThePayload) {
  Proc w(true);
  w.a->core->probe_offsets = {0, 6, 12};
  w.f.session->graph.line_probes.get_or_insert(w.a->core) = {0xFFFFFFF0u};
  w.f.session->get_span("test", "t1", {})->collector.add_callee(w.unit(w.a, 0));
  CoverageReporter rep;
  auto r = rep.report(*w.f.session, core::CompressType::Zstd);
  ASSERT_OK(r);
  auto syncer = CoverageSyncer::create(lang, *ws);
  auto synced = syncer->sync_baseline(*r->graph, core::CompressType::Zstd);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().to_string(), "Probe ordinal 4294967280 out of bounds for module a (3 probes)");
  EXPECT_EQ(master.f.session->probe_hits.get(master.a->core), nullptr);
  EXPECT_TRUE(master_probes(master.a).empty());
  EXPECT_EQ(master_span("test:t1"), nullptr);
}

TEST_F(CoverageSyncerTest, UnloadedImportIsSkippedAndRecordedBroken) {
  Proc w(true);
  FileModule* c = w.f.file("c", "pass\n");  // the master has no "c", and no file for it
  w.f.session->add_import(w.a->core->inner, c->core->inner);
  CoverageReporter rep;
  auto r = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(r);
  auto syncer = CoverageSyncer::create(lang, *ws);
  log::Capture cap(log::TRACE);
  ASSERT_OK(syncer->sync_baseline(*r->graph, core::CompressType::Zstd));
  ASSERT_OK(syncer->sync_delta_buf(r->delta, core::CompressType::Lz4));
  EXPECT_EQ(master.a->core->inner->imported_mods.size(), 0u);
  EXPECT_EQ(syncer->map().broken_modules.size(), 1u);
}

TEST_F(CoverageSyncerTest, LaterRecordsOfSentSpansMergeIntoThem) {
  // A fixture's span and a test's span go in the first report; later, the
  // fixture's teardown (a provisional span of its name) and the test's late
  // teardown error come as records of their own, in the next one.
  Proc w(true);
  core::CoverageSpan* fix = w.f.session->get_span("fixture", "db", tracer::SpanFlags{}.with_coverage(1));
  fix->collector.add_callee(w.unit(w.a, 0));
  fix->elapsed = std::chrono::milliseconds(7);
  core::CoverageSpan* test = w.f.session->get_span("test", "t", {});
  test->result = tracer::SpanResult::OK;
  test->elapsed = std::chrono::milliseconds(5);
  CoverageReporter rep;
  auto first = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(first);

  db::Span row;
  row.type = "fixture";
  row.name = "db";
  row.flags = tracer::SpanFlags{}.with_fixture_scope(20).with_coverage(2).bits();
  core::CoverageSpan teardown = w.f.session->start_provisional_span(row);
  teardown.collector.add_callee(w.unit(w.a, 1));
  w.f.session->finish_provisional_span(std::move(teardown));
  w.f.session->get_span("test", "t", {})->result = tracer::SpanResult::ERROR;
  auto second = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(second);

  auto syncer = CoverageSyncer::create(lang, *ws);
  ASSERT_OK(syncer->sync_baseline(*first->graph, core::CompressType::Zstd));
  ASSERT_OK(syncer->sync_delta_buf(first->delta, core::CompressType::Lz4));
  ASSERT_OK(syncer->sync_delta_buf(second->delta, core::CompressType::Lz4));
  core::CoverageSpan* m_fix = master_span("fixture:db");
  ASSERT_NE(m_fix, nullptr);
  EXPECT_TRUE(m_fix->collector.units.contains(master.unit(master.a, 0)));
  EXPECT_TRUE(m_fix->collector.units.contains(master.unit(master.a, 1)));
  EXPECT_EQ(m_fix->flags.coverage().value_or(0), 1);
  EXPECT_EQ(m_fix->elapsed, std::chrono::milliseconds(7));
  core::CoverageSpan* m_test = master_span("test:t");
  ASSERT_NE(m_test, nullptr);
  EXPECT_EQ(m_test->result, tracer::SpanResult::ERROR);
  EXPECT_EQ(m_test->elapsed, std::chrono::milliseconds(5));
}

TEST_F(CoverageSyncerTest, SpansByFingerprintAndFatCollectorKeys) {
  // Two anonymous spans of one client with equal collectors: the second
  // merges into the master span made for the first, whatever its name.
  Proc w(true);
  for (std::string_view name : {"first", "second"}) {
    core::CoverageSpan* anon = w.f.session->get_span("fixture", name, tracer::SpanFlags{}.with_coverage(3));
    anon->collector.add_callee(w.unit(w.a, 0));
  }
  w.f.session->get_span("fixture", "second", {})->elapsed = std::chrono::milliseconds(7);

  CoverageReporter rep;
  auto r = rep.report(*w.f.session, core::CompressType::Lz4);
  ASSERT_OK(r);
  auto syncer = CoverageSyncer::create(lang, *ws);
  ASSERT_OK(syncer->sync_baseline(*r->graph, core::CompressType::Zstd));
  ASSERT_OK(syncer->sync_delta_buf(r->delta, core::CompressType::Lz4));
  core::CoverageSpan* first = master_span("fixture:first");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(master_span("fixture:second"), nullptr);
  EXPECT_TRUE(first->collector.units.contains(master.unit(master.a, 0)));
  EXPECT_EQ(first->flags.coverage().value_or(0), 3);
  EXPECT_EQ(first->elapsed, std::chrono::milliseconds(7));

  // Fat collectors: the key splits at its first colon.
  core::DepsCollector deps;
  auto bad = syncer->add_fat_collector("nocolon", core::FatDepsCollector{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Invalid span key format: nocolon");
  core::FatDepsCollector fat;
  fat.collector = &deps;
  ASSERT_OK(syncer->add_fat_collector("test:tests/t.py::T::m", std::move(fat)));
  core::CoverageSpan* s = master_span("test:tests/t.py::T::m");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->typ, "test");
  EXPECT_EQ(s->name, "tests/t.py::T::m");
}

// A language session that loads every binary module it is asked for (as a
// record of the master) and keeps the paths it was asked for.
class LoadingLang : public FakeLang {
 public:
  explicit LoadingLang(LiveFixture& f) : FakeLang(*f.session), f_(f) {}
  ModuleResult get_module_by_path(env::RootedPath path, const core::ModuleInit& init) override {
    asked.push_back(path.to_string());
    if (auto m = f_.session->find_by_path(path)) return *m;
    core::ModuleCore rec = core::ModuleCore::create(*f_.arena, init, path.to_owned(), {});
    BinaryModule* b = f_.session->add_binary_module(f_.session->add_ext_module(std::move(rec)));
    f_.session->add_module(ModuleRef::binary(b));
    EXPECT_OK(f_.session->add_by_path(ModuleRef::binary(b)));
    return ModuleRef::binary(b);
  }
  std::vector<std::string> asked;

 private:
  LiveFixture& f_;
};

// A client's graph names binary modules by path, and loading one may import
// native code in the master: only those inside the master's own import
// directories are loaded, the others are recorded as unknown (broken).
TEST_F(CoverageSyncerTest, BinaryModulesOnlyFromTheMastersImportDirectories) {
  // System paths are absolute; the graph decoder already refuses ".." in
  // project paths.
  const env::SourceRootRef system = env::SourceRootRegistry::global().intern(env::SourceRoot::system());
  core::ModuleEnv& root_env = *master.f.session->root_env;
  for (const core::ImportDir& dir : {core::ImportDir{master.f.project, "lib"}, core::ImportDir{system, "/opt/py/site"}})
    root_env.import_path.push(master.f.session->graph.records.make<core::ImportDir>(dir));

  Proc w(true);
  struct Case {
    bool system_root;
    const char* rel_path;
    bool loaded;
  };
  const Case cases[] = {
      {false, "lib/fast.so", true},
      {false, "lib/pkg/deep.so", true},
      {true, "/opt/py/site/np/core.so", true},
      {true, "/opt/py/site/../../../tmp/evil.so", false},  // leads out of the directory
      {true, "/tmp/evil.so", false},                       // no import directory holds it
      {false, "elsewhere/evil.so", false},
      {false, "lib", false},          // the directory itself
      {true, "/lib/fast.so", false},  // the other root's directory
  };
  for (const Case& c : cases) {
    const env::RootedPathBuf at{c.rel_path, c.system_root ? system : w.f.project};
    auto rec = core::ModuleCore::create(*w.f.arena, *core::ModuleInit::create("m", w.f.session->root_env), at, {});
    w.f.session->add_binary_module(w.f.session->add_ext_module(std::move(rec)));
  }
  CoverageReporter rep;
  auto r = rep.report(*w.f.session, core::CompressType::Zstd);
  ASSERT_OK(r);

  LoadingLang loading(master.f);
  auto syncer = CoverageSyncer::create(loading, *ws);
  log::Capture cap(log::WARNING);
  ASSERT_OK(syncer->sync_baseline(*r->graph, core::CompressType::Zstd));
  std::vector<std::string> want;
  for (const Case& c : cases) {
    if (c.loaded) want.push_back(env::RootedPathBuf{c.rel_path, c.system_root ? system : master.f.project}.to_string());
  }
  EXPECT_EQ(loading.asked, want);
  EXPECT_EQ(syncer->map().broken_modules.size(), std::size(cases) - want.size());
}

// Built-in modules (recorded under the system root by name) are in every
// interpreter: they draw no warning. Any other module outside the import
// directories is reported once per process, however many clients and reports
// name it.
TEST_F(CoverageSyncerTest, BuiltInModulesDrawNoWarningOthersOneEach) {
  const env::SourceRootRef system = env::SourceRootRegistry::global().intern(env::SourceRoot::system());
  Proc w(true);
  for (const char* rel : {"builtins", "sys", "_io", "faulthandler", "/tmp/reported-once.so"}) {
    auto rec = core::ModuleCore::create(*w.f.arena, *core::ModuleInit::create("m", w.f.session->root_env),
                                        env::RootedPathBuf{rel, system}, {});
    w.f.session->add_binary_module(w.f.session->add_ext_module(std::move(rec)));
  }
  CoverageReporter rep;
  auto r = rep.report(*w.f.session, core::CompressType::Zstd);
  ASSERT_OK(r);

  log::Capture cap(log::WARNING);
  LoadingLang loading(master.f);
  for (int client = 0; client < 3; ++client) {
    auto syncer = CoverageSyncer::create(loading, *ws);
    ASSERT_OK(syncer->sync_baseline(*r->graph, core::CompressType::Zstd));
    EXPECT_EQ(syncer->map().broken_modules.size(), 5u);  // still recorded as unknown
  }
  EXPECT_TRUE(loading.asked.empty());
  std::vector<std::string> warnings;
  for (const auto& e : cap.events()) warnings.push_back(e.message);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "baseline bin module: not under the session's import directories, recorded as unknown: "
                          "System:/tmp/reported-once.so"});
}

}  // namespace
}  // namespace quon::live
