/*
 * Checks the live session through its public methods and then reads the tables they leave behind:
 * graph, delta, name, path and hash lookups, coverage spans, probe hits and issues. Every test
 * builds a session of its own, so no table carries over from one test to the next. Several tests
 * make the same call before and after `enable_delta`, because that switch decides whether a record
 * lands in the graph, in the delta or in both. The tests of span timing and closing also need a
 * trace context on the calling thread, which `SessionTraceTest` installs and removes. The last
 * tests cover what a child process is handed and how names resolve through modules.
 */
#include "live/live_session.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "infra/pty_logger.hpp"

#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"
#include "live/testing/live_fixture.hpp"
#include "tracer/console_logger.hpp"
#include "tracer/testing/sink.hpp"
#include "tracer/trace_access.hpp"

namespace quon::live {
namespace {

using testing::LiveFixture;
using tracer::SpanFlags;

// Starts from zero, so a field passed as 0 is unset. The span tests rely on this: merging
// `flags(0, 0)` into a span must leave both of its fields alone.
SpanFlags flags(uint8_t fixture_scope, uint8_t coverage) {
  return SpanFlags(0).with_fixture_scope(fixture_scope).with_coverage(coverage);
}

TEST(SessionTest, NewSessionHoldsTheRootEnvironment) {
  LiveFixture fx;
  Session& s = *fx.session;
  ASSERT_EQ(s.graph.module_envs.len(), 1u);
  EXPECT_EQ(*s.graph.module_envs.get(0), s.root_env);
  // The constructor enters the root environment by its hash; environments added later through
  // `add_module_env` are not entered that way.
  EXPECT_EQ(s.envs_by_hash.borrow()->at(s.root_env->hash()), s.root_env);
  EXPECT_FALSE(s.delta);
  s.enable_delta();
  // The null entry is only a marker: had the second call replaced the delta, the list would be
  // empty again and the size 0.
  s.delta->module_envs.push_back(nullptr);
  s.enable_delta();  // a second call keeps the delta
  EXPECT_EQ(s.delta->module_envs.size(), 1u);
}

// Only what is added after `enable_delta` is mirrored. `before` is made first, so the graph ends
// with two source modules while the delta lists `after` alone.
TEST(SessionTest, AdditionsAreMirroredIntoTheDelta) {
  LiveFixture fx;
  Session& s = *fx.session;
  FileModule* before = fx.file("before", "");
  s.enable_delta();
  FileModule* after = fx.file("after", "");
  BinaryModule* ext = fx.binary("ext");
  core::ModuleEnv* env = s.add_module_env(core::ModuleEnv(*fx.arena));
  EXPECT_EQ(s.delta->modules, std::vector<core::FileModuleCore*>{after->core});
  EXPECT_EQ(s.delta->bin_modules, std::vector<core::ModuleCore*>{ext->core});
  EXPECT_EQ(s.delta->module_envs, std::vector<core::ModuleEnv*>{env});
  EXPECT_EQ(s.graph.modules.len(), 2u);
  EXPECT_EQ(s.envs_by_hash.borrow()->size(), 1u);  // callers enter new environments themselves

  core::ModuleCore* a = before->core->inner;
  core::ModuleCore* b = after->core->inner;
  // A module importing itself leaves no edge, neither in the module nor in the delta, where a
  // self-import has a meaning of its own: the untraced flag.
  s.add_import(a, a);
  EXPECT_TRUE(a->imported_mods.empty());
  s.add_import(a, b);
  // The repeated import must not add a second entry. The edge is filed under the importer, so `a`
  // has one dependency and `b` has none, and it reaches the delta although `a` itself was made
  // before tracking began.
  s.add_import(a, b);
  EXPECT_TRUE(a->imported_mods.contains(b));
  ASSERT_NE(s.delta->module_deps.get(a), nullptr);
  EXPECT_EQ(s.delta->module_deps.get(a)->size(), 1u);
  EXPECT_EQ(s.delta->module_deps.get(b), nullptr);
}

// The two tables settle a collision in opposite ways: the name table keeps the module registered
// first, the hash table takes the one registered last. Both modules carry hash 7 and the name
// `dup` to force both cases.
TEST(SessionTest, ModuleTables) {
  LiveFixture fx;
  Session& s = *fx.session;
  FileModule* first = fx.file("dup", "a", 7);
  // A second module under the same name and hash but another path.
  auto second =
      FileModule::create(s, SourceFile::from_text("/w/dup2.py", "b"), fx.record("dup", "dup2.py", 7), fx.builtins);
  ASSERT_OK(second);
  // `create` only makes the module; it appears in the name and hash tables once `add_module` has
  // run.
  s.add_module(ModuleRef::file(*second));
  EXPECT_EQ(s.modules_by_name.get("dup")->as_file(), first);                     // the first name wins
  EXPECT_EQ(s.modules_by_hash.borrow()->at(first->core->inner->hash), *second);  // the last hash wins

  // The fixture has already entered `first` by its path, so even the same module is refused a
  // second time, which is why the message names `dup` as both previous and new.
  auto again = s.add_by_path(ModuleRef::file(first));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Module already exists by path: Uri(gh/acme/app):dup.py prev=dup new=dup");
}

TEST(SessionTest, SourceFilesAndRanges) {
  LiveFixture fx;
  Session& s = *fx.session;
  FileModule* m = fx.file("mod", "abc\ndef\n");
  BinaryModule* ext = fx.binary("ext");
  // The lookup returns a pointer to the source held inside the live module, not a copy. A binary
  // module's path and an unknown path both give null.
  EXPECT_EQ(s.find_source_file(m->core->inner->location()), &m->source);
  EXPECT_EQ(s.find_source_file(ext->core->location()), nullptr);
  EXPECT_EQ(s.find_source_file(env::RootedPath{fx.project, "nothing.py"}), nullptr);

  EXPECT_EQ(s.format_range(*m->core->inner, 1, 5), "File \"/w/mod.py\", line 1, col 1 until line 2, col 1");
  EXPECT_EQ(s.format_range(*ext->core, 3, 9), "Invalid source offset in binary module: ext:3:9");
  // This record was never registered with the session. Formatting still gives a usable text with
  // the name and raw offsets instead of failing.
  core::ModuleCore stray = fx.record("stray", "stray.py");
  EXPECT_EQ(s.format_range(stray, 0, 1), "Unknown module: stray:0:1");
}

TEST(SessionTest, GetSpanCreatesAndMergesFlags) {
  LiveFixture fx;
  Session& s = *fx.session;
  core::CoverageSpan* fix = s.get_span("fixture", "db", flags(17, 1));
  EXPECT_EQ(s.graph.find_span("fixture:db"), fix);
  EXPECT_EQ(fix->name, "db");
  // Zero fields carry no information in a merge, so the span keeps scope 17 and coverage 1.
  EXPECT_EQ(s.get_span("fixture", "db", flags(0, 0)), fix);
  EXPECT_EQ(fix->flags, flags(17, 1));
  s.get_span("fixture", "db", flags(15, 2));  // 15 is no fixture scope: only the coverage mode changes
  EXPECT_EQ(fix->flags, flags(17, 2));
  // Scope 20 is a valid fixture scope and replaces 17, while coverage 0 leaves the 2 set by the
  // previous call.
  s.get_span("fixture", "db", flags(20, 0));
  EXPECT_EQ(fix->flags, flags(20, 2));

  core::CoverageSpan* t = s.get_span("test", "t.py::a", flags(0, 1));
  EXPECT_EQ(s.graph.find_span("test:t.py::a"), t);

  // With a delta, a new test span is held in `own_spans` and stays out of the graph, so a repeated
  // lookup has to find it there. Spans of other kinds, such as the import below, enter the graph
  // and are also listed in `spans`.
  s.enable_delta();
  core::CoverageSpan* own = s.get_span("test", "t.py::b", flags(0, 1));
  EXPECT_EQ(s.graph.find_span("test:t.py::b"), nullptr);
  EXPECT_EQ(s.get_span("test", "t.py::b", flags(0, 0)), own);
  EXPECT_EQ(s.delta->own_spans.size(), 1u);
  core::CoverageSpan* other = s.get_span("import", "x", flags(0, 0));
  EXPECT_EQ(s.delta->spans, std::vector<core::CoverageSpan*>{other});

  // The keys of spans made earlier stay theirs while later calls look up
  // and make others.
  core::CoverageSpan* longer = s.get_span("test", "t.py::a_much_longer_name_than_the_others", flags(0, 0));
  EXPECT_EQ(s.delta->own_spans.size(), 2u);
  // `own_spans` holds the spans by value, so equal addresses show that adding the second span did
  // not move the first; callers keep such pointers.
  EXPECT_EQ(&s.delta->own_spans.at("test:t.py::b"), own);
  EXPECT_EQ(&s.delta->own_spans.at("test:t.py::a_much_longer_name_than_the_others"), longer);
  EXPECT_EQ(s.graph.find_span("fixture:db"), fix);
  EXPECT_EQ(s.graph.find_span("test:t.py::a"), t);
  EXPECT_EQ(s.graph.find_span("import:x"), other);
}

TEST(SessionTest, FixtureSpansNeedAFixtureScope) {
  LiveFixture fx;
  db::Span row;
  row.type = "fixture";
  row.name = "db";
  // 15 and 21 lie just outside the accepted range of 16 to 20, and 0 is a scope left unset.
  for (uint8_t scope : {0, 15, 21}) {
    auto r = fx.session->start_coverage_span(row, flags(scope, 1));
    ASSERT_FALSE(r) << int(scope);
    EXPECT_EQ(r.error().to_string(), "Invalid flags for fixture span");
  }
  // The scope is checked before any span is made, so a refused call leaves the graph empty.
  EXPECT_TRUE(fx.session->graph.spans.empty());
  for (uint8_t scope : {16, 20}) EXPECT_TRUE(fx.session->start_coverage_span(row, flags(scope, 1)));
  // The scope rule binds fixture spans only; a test span with scope 0 is accepted.
  row.type = "test";
  EXPECT_OK(fx.session->start_coverage_span(row, flags(0, 1)));
}

// A shared fixture's span goes to the master once, from its first set-up on
// the worker; each later set-up (another module's fixture of that name,
// another parameter) records into a record of its own that the next report
// sends. A function fixture's set-up belongs to its one test.
TEST(SessionTest, LaterSetUpsOfASharedFixtureGoAsRecords) {
  LiveFixture fx;
  Session& s = *fx.session;
  core::CodeUnit* u = fx.unit(fx.file("m", "x"), 0);
  core::CodeUnit* v = fx.unit(fx.file("n", "y"), 0);
  db::Span row;
  row.type = "fixture";
  row.name = "db";
  tracer::SpanFrame frame;
  frame.span.type = "fixture";
  frame.span.name = "db";
  // Elapsed time is in nanoseconds, so this is the 2 ms expected further down.
  frame.span.elapsed = 2'000'000;
  frame.flags = flags(18, 1);

  // Without a delta every set-up adds to the one span.
  auto first = s.start_coverage_span(row, flags(18, 1));
  ASSERT_OK(first);
  EXPECT_EQ(s.start_coverage_span(row, flags(18, 1)).value(), *first);

  s.enable_delta();
  row.name = "cache";
  frame.span.name = "cache";
  // The graph has no span named `cache` yet, so even with a delta the first set-up makes the
  // ordinary span and lists it for sending.
  core::CoverageSpan* kept = s.start_coverage_span(row, flags(18, 1)).value();
  EXPECT_EQ(s.delta->spans, std::vector<core::CoverageSpan*>{kept});
  kept->collector.add_callee(u);
  kept->result = tracer::SpanResult::OK;
  s.record_finished_frame(frame);
  // Clearing the delta stands for a finished report. The graph still holds `kept`, and that is
  // what sends the next set-up down the separate-record path.
  s.delta->clear();  // sent

  core::CoverageSpan* later = s.start_coverage_span(row, flags(18, 1)).value();
  EXPECT_NE(later, kept);
  EXPECT_EQ(later->key(), "fixture:cache");
  // The record starts with the kept span's flags, result and elapsed time. The result was set by
  // hand and the time came from the first finished frame, so both show here as copied.
  EXPECT_EQ(later->flags, kept->flags);
  EXPECT_EQ(later->result, tracer::SpanResult::OK);
  EXPECT_EQ(later->elapsed, std::chrono::milliseconds(2));
  // Both spans report the key `fixture:cache`, yet a lookup by that name must go on finding the
  // kept one.
  EXPECT_EQ(s.graph.find_span("fixture:cache"), kept);
  EXPECT_EQ(s.delta->spans, std::vector<core::CoverageSpan*>{later});
  later->collector.add_callee(v);
  frame.span.elapsed = 5'000'000;
  // Finishing a later set-up touches both spans: the record becomes covered and keeps its callee
  // `v` to itself, while the kept span takes the new time of 5 ms.
  s.record_finished_frame(frame);
  EXPECT_TRUE(later->collector.covered);
  EXPECT_FALSE(kept->collector.units.contains(v));
  EXPECT_EQ(kept->elapsed, std::chrono::milliseconds(5));

  // A kept span that recorded nothing becomes covered by a record that did:
  // the tests that call it record the call.
  row.name = "empty";
  frame.span.name = "empty";
  core::CoverageSpan* empty = s.start_coverage_span(row, flags(20, 1)).value();
  // Finishing the frame marks a span covered only if its collector holds something, and nothing
  // was recorded here.
  s.record_finished_frame(frame);
  EXPECT_FALSE(empty->collector.covered);
  core::CoverageSpan* filled = s.start_coverage_span(row, flags(20, 1)).value();
  EXPECT_NE(filled, empty);
  filled->collector.add_callee(u);
  s.record_finished_frame(frame);
  EXPECT_TRUE(empty->collector.covered);

  row.name = "tmp";
  // Scope 16 is the function scope, which is never split: after the delta is cleared the same span
  // is returned and nothing new is queued.
  core::CoverageSpan* fn = s.start_coverage_span(row, flags(16, 1)).value();
  s.delta->clear();
  EXPECT_EQ(s.start_coverage_span(row, flags(16, 1)).value(), fn);
  EXPECT_TRUE(s.delta->spans.empty());
}

TEST(SessionTest, FinishedFramesRecordElapsedTimes) {
  LiveFixture fx;
  Session& s = *fx.session;
  tracer::SpanFrame fixture;
  fixture.span.type = "fixture";
  fixture.span.name = "db";
  fixture.span.elapsed = 3'000'000;
  fixture.flags = flags(16, 1);
  core::CoverageSpan* fs = s.get_span("fixture", "db", flags(16, 1));
  // The address serves only to make the symbol set non-empty, which is what turns the span covered
  // when the frame ends. It does not point at a symbol and must not be read through.
  fs->collector.symbols.insert(reinterpret_cast<core::SymbolCore*>(fs));
  s.record_finished_frame(fixture);
  EXPECT_EQ(fs->elapsed, std::chrono::milliseconds(3));
  EXPECT_TRUE(fs->collector.covered);

  tracer::SpanFrame test;
  test.span.type = "test";
  test.span.name = "t::a";
  test.span.elapsed = 10'000'000;
  // Having `txn` makes the frame a transaction, whose fixture time is taken off its own: 10 ms
  // elapsed less 4 ms of fixtures leaves 6 ms. The span did not exist before; recording the frame
  // makes it.
  test.txn.emplace();
  test.txn->fixture_time = std::chrono::milliseconds(4);
  s.record_finished_frame(test);
  EXPECT_EQ(s.graph.find_span("test:t::a")->elapsed, std::chrono::milliseconds(6));

  log::Capture cap(log::WARNING);
  // Fixture time of 15 ms exceeds the 10 ms elapsed, and the difference would be negative. The
  // session stores 0 and logs one warning instead.
  test.txn->fixture_time = std::chrono::milliseconds(15);
  s.record_finished_frame(test);
  EXPECT_EQ(s.graph.find_span("test:t::a")->elapsed, std::chrono::nanoseconds(0));
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0],
            "Fixture times (15ms) is greater than total elapsed time (10ms) for span t::a, setting elapsed to 0");

  // A frame that is neither a fixture nor a transaction has no time to record, so no coverage span
  // is made for it.
  tracer::SpanFrame plain;
  plain.span.type = "import";
  plain.span.name = "m";
  s.record_finished_frame(plain);
  EXPECT_EQ(s.graph.find_span("import:m"), nullptr);
}

// Gives the test's thread a trace context that delivers finished spans to `sink`. The context
// belongs to the thread rather than to the session, so `TearDown` has to unbind it or the next
// test on this thread would inherit it.
class SessionTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tracer::set_trace_context(tracer::TraceContext(
        sink, sink->snapshot(), "w1", tracer::testing::uuid_with(1, 1), tracer::testing::uuid_with(2, 2))));
  }
  void TearDown() override { ASSERT_OK(tracer::bind_shared_trace_context(nullptr)); }

  std::shared_ptr<tracer::testing::CollectingSink> sink = std::make_shared<tracer::testing::CollectingSink>();
};

TEST_F(SessionTraceTest, FixtureTimeIsChargedToTheTest) {
  LiveFixture fx;
  Session& s = *fx.session;
  using tracer::testing::make_span;
  // The test is opened first and the fixture inside it, since `finish_span` takes the top of the
  // stack. The TXN bit gives the test frame the `txn` part in which the time of nested fixtures
  // adds up.
  tracer::TraceContext::start_span(make_span("test", "t::a", SpanFlags::TXN | flags(0, 1).bits()));
  tracer::TraceContext::start_span(make_span("fixture", "db", flags(16, 1).bits()));
  auto fixture = s.finish_span(std::nullopt);
  ASSERT_TRUE(fixture);
  // The times come from a real clock, so the test compares them with each other instead of with
  // fixed numbers.
  const auto f = std::chrono::nanoseconds(fixture->span.elapsed);
  EXPECT_GT(f.count(), 0);
  EXPECT_EQ(s.graph.find_span("fixture:db")->elapsed, f);
  EXPECT_FALSE(s.graph.find_span("fixture:db")->collector.covered);  // nothing recorded

  auto test = s.finish_span(tracer::SpanResult::OK);
  ASSERT_TRUE(test);
  ASSERT_TRUE(test->txn);
  EXPECT_EQ(test->txn->fixture_time, f);
  // The fixture's time is counted once, on the fixture's span, and the test's span gets the
  // remainder.
  EXPECT_EQ(s.graph.find_span("test:t::a")->elapsed, std::chrono::nanoseconds(test->span.elapsed) - f);
  EXPECT_FALSE(s.finish_span(std::nullopt));  // an empty stack
}

TEST_F(SessionTraceTest, SubprocInitContinuesTheOpenSpan) {
  LiveFixture fx;
  env::testing::ScopedEnv env;
  // Without this an inherited value would be used in place of the console output's own descriptor.
  env.unset("QUON_CONSOLE_FD");
  tracer::TraceContext::start_span(tracer::testing::make_span("test", "t::a", flags(0, 1).bits()));
  auto r = fx.session->get_subproc_init();
  ASSERT_OK(r);
  EXPECT_TRUE(r->env.contains("TRACEPARENT"));
  // The baggage carries the open span's key as type, colon and name, so the child's work can be
  // tied to the test that started it.
  EXPECT_EQ(r->env.at("BAGGAGE"), "quon.span_key=test:t::a");
  // No descriptor but the console's (no capture here: the console output's own).
  EXPECT_EQ(r->fds, std::vector<int32_t>{tracer::ConsoleOutput::get_default_output().fd()});
}

TEST_F(SessionTraceTest, CloseFinishesOpenSpansThenStopsTheTracer) {
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  SessionContext ctx;
  ctx.job = core::testing::sample_job();
  int stops = 0;
  size_t sent_at_stop = 0;
  // The hook notes how many spans the sink has at the moment it is called. That proves the order:
  // the open span is finished and delivered before the tracer's threads are told to stop. The
  // captured locals are declared before the session and so outlive it.
  ctx.stop_tracer_threads = [&] {
    ++stops;
    sent_at_stop = sink->spans.size();
  };
  Session s(arena, std::move(ctx), {});
  tracer::TraceContext::start_span(tracer::testing::make_span("test", "t"));
  s.close(tracer::SpanResult::KILLED);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(sent_at_stop, 1u);
  // A span still open at `close` ends with the result passed to it.
  EXPECT_EQ(sink->spans[0].result, static_cast<uint8_t>(tracer::SpanResult::KILLED));
}

// Reads a span records after it was made: into the span itself without a
// delta; with one, into a record of the span's type and name (the span may
// have gone to the master already), covered as the span is.
TEST(SessionTest, LateReadsOfASpan) {
  LiveFixture fx;
  Session& s = *fx.session;
  core::SymbolCore* x = s.graph.records.make<core::SymbolCore>(core::SymbolCore{fx.arena->intern_str("x"), 0});
  core::SymbolCore* y = s.graph.records.make<core::SymbolCore>(core::SymbolCore{fx.arena->intern_str("y"), 0});
  core::CoverageSpan* kept = s.get_span("module.preimported", "pkg.registry", tracer::SpanFlags(0));
  // Set by hand so that the record made later can be seen to take its covered flag from the kept
  // span.
  kept->collector.covered = true;
  const std::vector<core::SymbolCore*> first{x};
  s.add_late_reads(*kept, first);
  EXPECT_TRUE(kept->collector.symbols.contains(x));
  EXPECT_EQ(s.graph.spans.len(), 1u);

  s.enable_delta();
  const std::vector<core::SymbolCore*> second{y};
  s.add_late_reads(*kept, second);
  // The read must not go into `kept` once a delta is on, since a span already sent would not carry
  // it to the master.
  EXPECT_FALSE(kept->collector.symbols.contains(y));
  ASSERT_EQ(s.delta->spans.size(), 1u);
  const core::CoverageSpan* record = s.delta->spans.front();
  EXPECT_NE(record, kept);
  EXPECT_EQ(record->key(), "module.preimported:pkg.registry");
  EXPECT_TRUE(record->collector.symbols.contains(y));
  EXPECT_TRUE(record->collector.covered);
  EXPECT_EQ(s.graph.find_span("module.preimported:pkg.registry"), kept);
}

TEST(SessionTest, ProvisionalSpans) {
  LiveFixture fx;
  Session& s = *fx.session;
  db::Span row;
  row.type = "call";
  row.name = "f";
  // The coverage mode decides how a provisional span ends up. With 3 it becomes an anonymous span
  // shared by what it recorded; with 2, used further down, it is kept under its plain name.
  row.flags = flags(0, 3).bits();
  core::CodeUnit* u = fx.unit(fx.file("m", "x"), 0);

  core::CoverageSpan p1 = s.start_provisional_span(row);
  // A provisional span is a plain value in the caller's hands; the graph learns of it only when it
  // is finished.
  EXPECT_TRUE(s.graph.spans.empty());
  p1.collector.add_callee(u);
  log::Capture cap(log::DEBUG);
  core::CoverageSpan* a1 = s.finish_provisional_span(std::move(p1));
  EXPECT_TRUE(a1->name.starts_with("f:"));
  EXPECT_TRUE(a1->collector.covered);
  EXPECT_TRUE(cap.contains("Creating anonymous span: call:f"));

  core::CoverageSpan p2 = s.start_provisional_span(row);
  p2.collector.add_callee(u);
  // `p2` recorded the same unit as `p1`, so it resolves to the same anonymous span and no new one
  // is made.
  EXPECT_EQ(s.finish_provisional_span(std::move(p2)), a1);

  // Nothing was recorded this time, so the dependencies differ from those of `a1` and a second
  // anonymous span appears: three finished spans, two entries in the graph.
  core::CoverageSpan p3 = s.start_provisional_span(row);
  core::CoverageSpan* a3 = s.finish_provisional_span(std::move(p3));
  EXPECT_NE(a3, a1);
  EXPECT_NE(a3->name, a1->name);
  EXPECT_EQ(s.graph.spans.len(), 2u);

  row.flags = flags(0, 2).bits();
  core::CoverageSpan* named = s.finish_provisional_span(s.start_provisional_span(row));
  EXPECT_EQ(s.graph.find_span("call:f"), named);
  // A later one of the same name (a fixture's teardown) adds what it
  // recorded to the kept span.
  core::CodeUnit* v = fx.unit(fx.file("n", "y"), 0);
  core::CoverageSpan p4 = s.start_provisional_span(row);
  p4.collector.add_callee(v);
  EXPECT_EQ(s.finish_provisional_span(std::move(p4)), named);
  EXPECT_TRUE(named->collector.units.contains(v));
  EXPECT_TRUE(named->collector.covered);
  // With a delta the kept span, once sent, cannot carry it: it goes as a
  // record of its own, of the same type and name, that the master merges
  // into its span.
  s.enable_delta();
  // Given a value here so that the copy into the new record can be checked below.
  named->result = tracer::SpanResult::OK;
  core::CoverageSpan p5 = s.start_provisional_span(row);
  p5.collector.add_callee(u);
  core::CoverageSpan* again = s.finish_provisional_span(std::move(p5));
  EXPECT_NE(again, named);
  EXPECT_EQ(again->key(), "call:f");
  EXPECT_EQ(again->result, named->result);
  EXPECT_TRUE(again->collector.units.contains(u));
  EXPECT_EQ(s.graph.find_span("call:f"), named);
  EXPECT_EQ(s.delta->spans, std::vector<core::CoverageSpan*>{again});
}

TEST(SessionTest, ProbeHits) {
  LiveFixture fx;
  Session& s = *fx.session;
  FileModule* m = fx.file("m", "a\nb\nc\n");
  // Three offsets make the valid ordinals 0, 1 and 2; the ordinal 3 tried below is the first one
  // outside.
  m->core->probe_offsets = {0, 2, 4};
  ASSERT_OK(s.add_probe_hit(m->core, 1));
  // A second hit of one probe finds its bit already set and adds nothing to the list.
  ASSERT_OK(s.add_probe_hit(m->core, 1));
  EXPECT_EQ(*s.graph.line_probes.get(m->core), std::vector<uint32_t>{1});

  auto bad = s.add_probe_hit(m->core, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Probe ordinal 3 out of bounds for module m (3 probes)");

  s.enable_delta();
  // Probe 1 was hit before tracking began, so it is not new and stays out of the delta. Probe 2 is
  // new and goes to the delta, while the graph's own list stays at `{1}`.
  ASSERT_OK(s.add_probe_hit(m->core, 1));
  ASSERT_OK(s.add_probe_hit(m->core, 2));
  EXPECT_EQ(*s.delta->line_probes.get(m->core), std::vector<uint32_t>{2});
  EXPECT_EQ(*s.graph.line_probes.get(m->core), std::vector<uint32_t>{1});

  // With no probes even ordinal 0 is out of bounds, and the failed call must not leave an empty
  // entry in `probe_hits`.
  FileModule* empty = fx.file("e", "");
  EXPECT_FALSE(s.add_probe_hit(empty->core, 0));
  EXPECT_EQ(s.probe_hits.get(empty->core), nullptr);
}

TEST(SessionTest, RegistryElements) {
  LiveFixture fx;
  Session& s = *fx.session;
  FileModule* m = fx.file("reg", "REG = {'a': 1}\n", 0x2a);
  core::CodeUnit* holder = fx.unit(m, 0);
  core::CodeUnit* element = fx.unit(m, 7);
  // The session finds an element by its position in this list, here 0. The 7 is the source offset
  // of the key `'a'`, not an index.
  m->registry_elements.push(RegistryElement{element, holder, 7});
  const core::ModuleHash h = m->core->inner->hash;

  EXPECT_EQ(s.get_registry_element(h, 0)->unit, element);
  EXPECT_EQ(s.get_registry_element(h, 1), nullptr);
  // Ignoring an element makes its holder depend on it: the element's unit joins the units the
  // holder has collected.
  s.registry_element_ignored(h, 0);
  EXPECT_TRUE(holder->collector.units.contains(element));

  log::Capture cap(log::ERROR);
  // An unknown hash is logged as an error and otherwise passed over. The last two bytes, 01 and
  // ab, print as `1ab` because leading zeros are dropped.
  core::ModuleHash unknown;
  unknown.hash[14] = 0x01;
  unknown.hash[15] = 0xab;
  s.registry_element_ignored(unknown, 4);
  EXPECT_TRUE(cap.contains("registry_element_ignored: unknown module_hash=1ab local_index=4"));
}

// Each combination of span, text and code has a count of its own, starting at 1. Changing only the
// code or only the span starts a new count, and a null span is a valid part of the key.
TEST(SessionTest, IssuesAreCounted) {
  LiveFixture fx;
  Session& s = *fx.session;
  core::CoverageSpan* span = s.get_span("test", "t", flags(0, 1));
  EXPECT_EQ(s.add_issue(span, 1, "probe_collector"), 1u);
  EXPECT_EQ(s.add_issue(span, 1, "probe_collector"), 2u);
  EXPECT_EQ(s.add_issue(span, 2, "probe_collector"), 1u);
  EXPECT_EQ(s.add_issue(nullptr, 1, "probe_collector"), 1u);
}

TEST(SessionTest, SubprocInitConsoleFd) {
  LiveFixture fx;
  env::testing::ScopedEnv env;
  // With no identity to compare, the descriptor is handed on by number alone, so the numbers below
  // need not be open files.
  env.unset(infra::CONSOLE_FD_ID_VAR);
  struct Case {
    const char* value;
    std::optional<int32_t> fd;  // none: an error
  };
  // The whole text must be a number within 32 bits. 2147483648 is one above the largest value and
  // fails, while -2147483648 is the smallest and passes. A variable that is set but empty is an
  // error, unlike one that is not set.
  for (const Case c : {Case{"7", 7}, Case{"+7", 7}, Case{"-3", -3}, Case{"7 ", std::nullopt}, Case{"", std::nullopt},
                       Case{"x1", std::nullopt}, Case{"2147483648", std::nullopt}, Case{"-2147483648", INT32_MIN}}) {
    env.set("QUON_CONSOLE_FD", c.value);
    auto r = fx.session->get_subproc_init();
    if (!c.fd) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().to_string(), "QUON_CONSOLE_FD is not a valid fd");
      continue;
    }
    ASSERT_OK(r) << c.value;
    EXPECT_EQ(r->fds, std::vector<int32_t>{*c.fd});
    // The child gets the text as it was written, so `+7` stays `+7` in the environment while the
    // descriptor list holds 7.
    EXPECT_EQ(r->env.at("QUON_CONSOLE_FD"), c.value);
  }
  // With its identity the descriptor is handed on only while it is that file.
  {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const std::string id = infra::fd_identity(p[1]);
    env.set("QUON_CONSOLE_FD", std::to_string(p[1]));
    env.set(infra::CONSOLE_FD_ID_VAR, id);
    auto same = fx.session->get_subproc_init();
    ASSERT_OK(same);
    EXPECT_EQ(same->fds, std::vector<int32_t>{p[1]});
    EXPECT_EQ(same->env.at(infra::CONSOLE_FD_ID_VAR), id);
    int q[2];
    ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
    ASSERT_GE(::dup2(q[1], p[1]), 0);  // the number reused by another file
    auto reused = fx.session->get_subproc_init();
    ASSERT_OK(reused);
    // The number is still open but now names the other pipe, so its identity no longer matches.
    // The descriptor and its variable are left out together, and the call itself still succeeds.
    EXPECT_TRUE(reused->fds.empty());
    EXPECT_FALSE(reused->env.contains("QUON_CONSOLE_FD"));
    // After `dup2` the numbers `p[1]` and `q[1]` refer to one pipe but remain two descriptors, so
    // each needs its own close.
    for (int fd : {p[0], p[1], q[0], q[1]}) ::close(fd);
    env.unset(infra::CONSOLE_FD_ID_VAR);
  }
  // Neither captured nor handed one: the copy of standard error this
  // process's own console lines go to, never the child's standard error.
  env.unset("QUON_CONSOLE_FD");
  const int own = tracer::ConsoleOutput::get_default_output().fd();
  // Numbers 0 to 2 are the standard streams, which a child may have pointed elsewhere; the console
  // must be a separate copy.
  ASSERT_GE(own, 3);
  auto none = fx.session->get_subproc_init();
  ASSERT_OK(none);
  EXPECT_EQ(none->fds, std::vector<int32_t>{own});
  EXPECT_EQ(none->env.at("QUON_CONSOLE_FD"), std::to_string(own));
  EXPECT_EQ(none->env.at(infra::CONSOLE_FD_ID_VAR), infra::fd_identity(own));
}

// The console that this process's output capture keeps is handed to children
// although it was never put into the process's environment.
TEST(SessionTest, SubprocInitHandsOnTheCapturedConsole) {
  LiveFixture fx;
  env::testing::ScopedEnv env;
  env.unset("QUON_CONSOLE_FD");
  env.unset(infra::CONSOLE_FD_ID_VAR);
  // Capturing output changes the whole process, so it is done in a child and the other tests keep
  // their console. The child reports through its exit code, with a different number for each check
  // that can fail.
  auto child = quon::testing::run_in_child([&] {
    auto logger = infra::PtyLogger::create([](std::string) {});
    if (!logger) return 10;
    const int saved = logger->saved_stderr();
    auto r = fx.session->get_subproc_init();
    if (!r) return 11;
    // Shows that the values checked next come from the descriptor the capture published, not from
    // this process's environment.
    if (std::getenv("QUON_CONSOLE_FD") != nullptr || std::getenv(infra::CONSOLE_FD_ID_VAR) != nullptr) return 12;
    if (r->fds != std::vector<int32_t>{saved}) return 13;
    if (r->env.at("QUON_CONSOLE_FD") != std::to_string(saved)) return 14;
    if (r->env.at(infra::CONSOLE_FD_ID_VAR) != infra::fd_identity(saved)) return 15;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.output;
}

TEST(SessionTest, SubprocInitCarriesTheParallelSession) {
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  SessionContext ctx;
  ctx.job = core::testing::sample_job();
  jobs::ParallelSession par;
  par.master_addr = "127.0.0.1:4000";
  // The context takes a copy and is then moved into the session, so `par` can still supply the
  // expected value at the end.
  ctx.parallel = par;
  Session s(arena, std::move(ctx), {});
  env::testing::ScopedEnv env;
  env.unset("QUON_CONSOLE_FD");
  auto r = s.get_subproc_init();
  ASSERT_OK(r);
  EXPECT_EQ(r->env.at("QUON_MASTER_ADDR"), par.master_addr_var());
}

TEST(SessionTest, BindParentAndResolveSym) {
  LiveFixture fx;
  Session& s = *fx.session;
  FileModule* pkg = fx.file("pkg", "");
  FileModule* sub = fx.file("pkg.sub", "");
  BinaryModule* ext = fx.binary("ext");
  BinaryModule* ext_child = fx.binary("ext.child");
  // The child is bound in its parent under the last part of its dotted name, so `pkg.sub` is found
  // in `pkg` as `sub`.
  ModuleRef::bind_parent(ModuleRef::file(sub), *fx.arena, ModuleRef::file(pkg));
  auto b = ModuleRef::file(pkg).resolve_sym("sub");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->get<SymbolBinding::Module>()->module, ModuleRef::file(sub));

  ModuleRef::bind_parent(ModuleRef::binary(ext_child), *fx.arena, ModuleRef::binary(ext));
  ModuleRef::bind_parent(ModuleRef::file(sub), *fx.arena, ModuleRef::binary(ext));  // an existing member stays
  auto c = ModuleRef::binary(ext).resolve_sym("child");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get<SymbolBinding::Module>()->module, ModuleRef::binary(ext_child));
  EXPECT_FALSE(ModuleRef::binary(ext).resolve_sym("other"));

  // A plain value in the module's scope comes back from `resolve_sym` tagged as an alias, whereas
  // the submodules above came back as module bindings.
  pkg->scope.bind_sym(*fx.arena, false, "VAL", SymbolBinding::value(true), 0);
  auto v = ModuleRef::file(pkg).resolve_sym("VAL");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tag(), SymbolBinding::Tag::Alias);
  (void)s;
}

// A child lookup in a project directory's module that finds nothing must return an error naming
// the call and the child, here `get_child_module:x`, rather than an empty result.
TEST(LangSessionTest, ChildLookupOfBinaryModuleGivesBroken) {
  LiveFixture fx;
  testing::FakeLang lang(*fx.session);
  BinaryModule* dir = fx.binary("nsdir", core::ModuleCore::PROJECT_DIR);
  auto r = lang.get_child_module(ModuleRef::binary(dir), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Module not found: get_child_module:x");
  EXPECT_EQ(&lang.inner(), fx.session.get());
}

}  // namespace
}  // namespace quon::live
