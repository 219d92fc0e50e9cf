/*
 * Checks the accounting, parentage and summaries of a trace context against a sink that records
 * what it is given. Time and CPU advance by a fixed step per snapshot, so the number of opens and
 * finishes determines the measured values exactly. The first group drives a context held by the
 * fixture through its `_impl` operations and inspects the frames directly. The last group binds a
 * context to the test's thread and goes through the static operations, as callers do. In between,
 * two tests feed `add_usage_delta` hand-made snapshots without a context.
 */
#include "tracer/trace_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"
#include "tracer/testing/sink.hpp"
#include "tracer/trace_access.hpp"
#include "tracer/usage_delta.hpp"

namespace quon::tracer {
namespace {

using testing::CollectingSink;
using ::testing::ElementsAre;
using testing::make_span;
using testing::uuid_with;

constexpr uint64_t STEP = CollectingSink::STEP_NS;

// A context on its own, driven through the operations on a borrowed context.
class TraceContextTest : public ::testing::Test {
 protected:
  // Declared before `ctx`, because members are initialised in declaration order and the
  // initialiser of `ctx` already uses the sink.
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  // Takes the sink's first snapshot, so the snapshot count is one more than the opens and finishes
  // of a test.
  TraceContext ctx{sink, sink->snapshot(), "p1", uuid_with(1, 1), uuid_with(2, 2)};

  size_t open(std::string type, std::string name, uint32_t flags = 0, std::optional<std::string> slug = {}) {
    return ctx.start_span_impl(make_span(std::move(type), std::move(name), flags), std::move(slug));
  }
  // Needs an open span: a failed EXPECT does not leave the function, and the result is
  // dereferenced right after it.
  SpanFrame finish(std::optional<SpanResult> result = std::nullopt) {
    auto f = ctx.finish_span_impl(result);
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
  }
};

// Snapshots fall at steps 0 (context), 1 and 2 (opens), 3 and 4 (finishes). `b` covers 2 to 3; `a`
// is on top from 1 to 2 and from 3 to 4, which makes 2 steps of self time and 3 in total. Its end
// time is therefore 4 steps after the context's snapshot.
TEST_F(TraceContextTest, SelfTimeExcludesChildrenAndTotalsIncludeThem) {
  open("outer", "a");
  open("inner", "b");
  SpanFrame b = finish();
  SpanFrame a = finish();
  // a: one step before b opened, one after b finished; b: the step between.
  EXPECT_EQ(b.span.elapsed, STEP);
  EXPECT_EQ(b.span.self_elapsed, b.span.elapsed);
  EXPECT_EQ(a.span.self_elapsed, 2 * STEP);
  EXPECT_EQ(a.span.elapsed, a.span.self_elapsed + b.span.elapsed);
  EXPECT_EQ(a.span.self_cpu, 2 * CollectingSink::CPU_STEP_NS);
  EXPECT_EQ(a.span.cpu, 3 * CollectingSink::CPU_STEP_NS);
  EXPECT_EQ(a.span.kcpu, 3 * CollectingSink::KCPU_STEP_NS);
  EXPECT_EQ(a.span.self_iops, 2u);
  EXPECT_EQ(a.span.iops, 3u);
  // Identity and end time come from the context and the finishing snapshot.
  EXPECT_EQ(a.span.resource_id, uuid_with(1, 1));
  EXPECT_EQ(a.span.job_id, uuid_with(2, 2));
  EXPECT_EQ(a.span.end_time, db::UtcTime(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(4 * STEP));
  EXPECT_EQ(b.span.parent_id, a.span.id);
  // Exactly one snapshot per open and per finish (plus the context's own).
  EXPECT_EQ(sink->snapshots, 5);
}

// Covers the three sources of a parent id by precedence: the current span, the context's parent,
// the value already in the span. 77 and 99 differ so that the winner can be told.
TEST_F(TraceContextTest, ParentIsTheCurrentSpanOrTheContextsParent) {
  db::Span orphan = make_span("t", "orphan");
  orphan.parent_id = 77;
  ctx.start_span_impl(std::move(orphan), std::nullopt);
  EXPECT_EQ(ctx.frames[0].span.parent_id, 77u) << "kept when there is neither current span nor context parent";
  finish();

  ctx.parent_span_id = 99;
  db::Span s = make_span("t", "top");
  s.parent_id = 77;
  ctx.start_span_impl(std::move(s), std::nullopt);
  EXPECT_EQ(ctx.frames[0].span.parent_id, 99u);
  const uint64_t top = ctx.frames[0].span.id;

  // Sub-spans between do not become the parent.
  open("db", "q1", SpanFlags::SUB_SPAN);
  open("db", "q2", SpanFlags::SUB_SPAN);
  // The stack becomes top, q1, q2, child as frames 0 to 3. The sub-spans left `current_frame` at
  // 0, so child takes frame 0 as its parent and stores 0 to return to.
  open("t", "child");
  EXPECT_EQ(ctx.frames[3].span.parent_id, top);
  EXPECT_EQ(ctx.frames[1].span.parent_id, top);
  EXPECT_EQ(ctx.current_frame, 3u);
  EXPECT_EQ(ctx.frames[3].prev_current, 0u);
}

// The fixture span gets the flag in its row but not in its frame's flags, and the call below it
// looks at the latter. Row and frame are therefore checked separately.
TEST_F(TraceContextTest, AttemptsLeftIsInheritedOnlyFromTheCurrentSpan) {
  open("test", "t1", SpanFlags::ATTEMPTS_LEFT | SpanFlags::TXN);
  open("db", "q", SpanFlags::SUB_SPAN);
  open("fixture", "f");  // current is still the test: inherits
  open("call", "c");     // current is the fixture, whose own flags lack it
  EXPECT_TRUE(SpanFlags(ctx.frames[1].span.flags).has(SpanFlags::ATTEMPTS_LEFT));
  EXPECT_TRUE(SpanFlags(ctx.frames[2].span.flags).has(SpanFlags::ATTEMPTS_LEFT));
  EXPECT_FALSE(ctx.frames[2].flags.has(SpanFlags::ATTEMPTS_LEFT)) << "the frame keeps the opener's flags";
  EXPECT_FALSE(SpanFlags(ctx.frames[3].span.flags).has(SpanFlags::ATTEMPTS_LEFT));
}

// Connecting does not send spans opened earlier, and a sub-span is left out even while connected,
// so one row remains. It was sent at open and thus carries no usage or end time.
TEST_F(TraceContextTest, SpansAreSentAtOpenOnlyWhileConnected) {
  open("t", "buffered");
  EXPECT_TRUE(sink->spans.empty());
  sink->is_connected = true;
  open("t", "live");
  open("db", "sub", SpanFlags::SUB_SPAN);
  ASSERT_EQ(sink->spans.size(), 1u);
  EXPECT_EQ(sink->spans[0].name, "live");
  EXPECT_EQ(sink->spans[0].elapsed, 0u);
  EXPECT_EQ(sink->spans[0].end_time, db::UtcTime{});
}

// Three sub-spans give two rows: q1 and q2 share `db` with a count of 2 and one failure, and the
// tagged one goes under `net`, as its attribute takes precedence over the type.
TEST_F(TraceContextTest, SubSpansFoldIntoOneSummaryPerType) {
  open("test", "t");
  const uint64_t test_id = ctx.frames[0].span.id;
  const db::UtcTime test_start = ctx.frames[0].span.start_time;

  open("db", "q1", SpanFlags::SUB_SPAN);
  SpanFrame q1 = finish(SpanResult::FAILED);
  open("db", "q2", SpanFlags::SUB_SPAN);
  SpanFrame q2 = finish(SpanResult::OK);
  db::Span tagged = make_span("http", "get", SpanFlags::SUB_SPAN);
  tagged.attribs["otel_type"] = "net";
  ctx.start_span_impl(std::move(tagged), std::nullopt);
  finish(SpanResult::ERROR);
  EXPECT_EQ(ctx.current_frame, 0u) << "sub-spans never become current";

  // Refers into frame 0, so these checks must come before `finish` moves that frame off the stack.
  const SubSpanMap& sums = ctx.frames[0].sub_spans;
  ASSERT_EQ(sums.size(), 2u);
  const db::SubSpan& db = sums.at("db");
  EXPECT_EQ(db.count, 2u);
  EXPECT_EQ(db.failed, 1u);
  EXPECT_EQ(db.elapsed, q1.span.elapsed + q2.span.elapsed);
  EXPECT_EQ(db.self_elapsed, q1.span.self_elapsed + q2.span.self_elapsed);
  EXPECT_EQ(db.cpu, q1.span.cpu + q2.span.cpu);
  EXPECT_EQ(db.parent_id, test_id);
  EXPECT_EQ(db.job_id, uuid_with(2, 2));
  EXPECT_EQ(db.type, "db");
  EXPECT_EQ(db.type_path, "db");
  EXPECT_EQ(db.time, test_start);
  EXPECT_EQ(sums.at("net").failed, 1u) << "summarised under otel_type, ERROR counts as failed";
  EXPECT_FALSE(sums.contains("http"));

  // The holder's hand-over sends its row, then its summaries, and empties them.
  SpanFrame t = finish();
  TraceContext::handle_finished_span(*sink, t);
  ASSERT_EQ(sink->spans.size(), 1u);
  EXPECT_EQ(sink->spans[0].name, "t");
  ASSERT_EQ(sink->sub_spans.size(), 1u);
  EXPECT_EQ(sink->sub_spans[0].size(), 2u);
  EXPECT_TRUE(t.sub_spans.empty());
  // A sub-span's hand-over sends nothing.
  TraceContext::handle_finished_span(*sink, q1);
  EXPECT_EQ(sink->spans.size(), 1u);
}

// Separates two paths: the summary of the inner sub-span goes to frame 0, its totals to frame 1
// right below it. Once inner has finished, outer holds 1 step of its own and 1 from inner, 2 in
// total.
TEST_F(TraceContextTest, SubSpansFoldIntoTheCurrentFrameNotTheTop) {
  open("test", "t");
  open("db", "outer", SpanFlags::SUB_SPAN);
  open("db", "inner", SpanFlags::SUB_SPAN);
  SpanFrame inner = finish();
  EXPECT_TRUE(ctx.frames[1].sub_spans.empty());
  EXPECT_EQ(ctx.frames[0].sub_spans.at("db").count, 1u);
  // The enclosing sub-span still received the inner one's totals.
  EXPECT_EQ(ctx.frames[1].span.elapsed, ctx.frames[1].span.self_elapsed + inner.span.elapsed);
}

// A receiver thus gets one summary map per finished span that is not a sub-span, even if nothing
// was folded into it.
TEST_F(TraceContextTest, HandOverSendsAnEmptySummaryMapToo) {
  open("t", "plain");
  SpanFrame f = finish();
  TraceContext::handle_finished_span(*sink, f);
  ASSERT_EQ(sink->sub_spans.size(), 1u);
  EXPECT_TRUE(sink->sub_spans[0].empty());
}

// The frame is still returned, while its summary has nowhere to go. Checking `printed` as well as
// `logs` confirms that the context's own messages reach both outputs, the console with the label.
TEST_F(TraceContextTest, SubSpanWithNothingBelowIsReportedAndNotFolded) {
  open("db", "lonely", SpanFlags::SUB_SPAN);
  SpanFrame f = finish();
  EXPECT_EQ(f.span.name, "lonely");
  ASSERT_EQ(sink->logs.size(), 1u);
  EXPECT_EQ(sink->logs[0].level, 40);
  EXPECT_EQ(sink->logs[0].msg, "sub-span finished with no active spans: db:lonely");
  EXPECT_THAT(sink->printed, ElementsAre(std::pair<std::string, std::string>(sink->logs[0].msg, "p1")));
}

// The 2 in `Some(2)` is the number of FAILED. A result given here is reported, but there is no
// span to take it.
TEST_F(TraceContextTest, FinishingAnEmptyStackWarns) {
  EXPECT_FALSE(ctx.finish_span_impl(std::nullopt).has_value());
  EXPECT_FALSE(ctx.finish_span_impl(SpanResult::FAILED).has_value());
  EXPECT_THAT(sink->log_messages(), ElementsAre("Finish_span called with no active spans, result=None",
                                                "Finish_span called with no active spans, result=Some(2)"));
  EXPECT_EQ(sink->logs[0].level, 30);
}

// The result is written into the frame directly, since `set_span_result` would look for the
// context of the thread and not for `ctx`.
TEST_F(TraceContextTest, ResultGivenAtFinishOverridesTheOneSet) {
  open("t", "a");
  ctx.frames[0].span.result = to_u8(SpanResult::OK);
  EXPECT_EQ(finish().span.result, to_u8(SpanResult::OK)) << "kept without a result";
  open("t", "b");
  ctx.frames[0].span.result = to_u8(SpanResult::OK);
  EXPECT_EQ(finish(SpanResult::XFAIL).span.result, to_u8(SpanResult::XFAIL));
}

// Two measures run side by side: a test's own row starts from the end of the previous test,
// whereas the session adds up the intervals between snapshots.
TEST_F(TraceContextTest, TransactionMemoryIsMeasuredFromThePreviousTransactionEnd) {
  // Private memory per snapshot (KB): set before each operation.
  auto priv = [&](uint32_t kb) { sink->next.counters[1] = kb; };
  // `last_snapshot` needs no such change: the session opens on an empty stack, so the interval
  // before it is charged to no span.
  ctx.txn_base_snapshot.counters[1] = 1000;  // as if the context were made at 1000 KB
  priv(1000);
  open("session", "s");
  priv(1100);
  open("test", "t1", SpanFlags::TXN);
  ASSERT_TRUE(ctx.frames[1].txn.has_value());
  EXPECT_EQ(ctx.txn_frame, 1u);
  priv(1300);
  // Opening t1 charged the session 1100 - 1000 = 100, and this finish passes up 1300 - 1100 = 200,
  // hence 300 for the session. The row of t1 also says 300, but as 1300 - 1000.
  SpanFrame t1 = finish();
  // Against the base (1000), not against its own start (1100).
  EXPECT_EQ(t1.span.rss_private_delta, 300);
  EXPECT_EQ(t1.txn->snapshot.counters[1], 1300u);
  // Its parent received the accumulated delta instead.
  EXPECT_EQ(ctx.frames[0].span.rss_private_delta, 300);

  priv(1350);
  open("test", "t2", SpanFlags::TXN);
  priv(1250);
  // The row of t2 gets 1250 - 1300 = -50. The session had 300, gained 50 when t2 opened at 1350
  // and now receives 1250 - 1350 = -100, which makes 250.
  SpanFrame t2 = finish();
  EXPECT_EQ(t2.span.rss_private_delta, -50) << "measured from the end of t1";
  // The session saw 1000 -> 1250 in all.
  EXPECT_EQ(ctx.frames[0].span.rss_private_delta, 250);
}

// CPU time, block operations and memory are counted per process, so their difference across two
// pids means nothing. They are non-zero in the second snapshot, and comparing whole spans would
// reveal a value that leaked through.
TEST(UsageDeltaTest, AcrossProcessesOnlyWallTimeCounts) {
  infra::ResourceSnapshot a{}, b{};
  a.pid = 1;
  b.pid = 2;
  b.instant = a.instant + std::chrono::nanoseconds(500);
  b.usage.ru_utime.tv_sec = 3;
  b.usage.ru_inblock = 9;
  b.counters = {5, 6, 7};
  b.usage.ru_maxrss = 100;
  db::Span s;
  add_usage_delta(s, a, b);
  EXPECT_EQ(s.elapsed, 500u);
  EXPECT_EQ(s.self_elapsed, 500u);
  db::Span zero;
  zero.elapsed = zero.self_elapsed = 500;
  EXPECT_EQ(s, zero);
}

// An instant that runs backwards gives 0 elapsed rather than a huge unsigned value, while the
// other fields are still computed.
TEST(UsageDeltaTest, CountersWithinOneProcess) {
  infra::ResourceSnapshot a{}, b{};
  a.pid = b.pid = 7;
  // b earlier than a: no wall time.
  a.instant = b.instant + std::chrono::seconds(1);
  // 1.9 s -> 2.1 s of user time: 200000 µs across a second boundary.
  a.usage.ru_utime = {1, 900000};
  b.usage.ru_utime = {2, 100000};
  a.usage.ru_stime = {0, 10};
  b.usage.ru_stime = {0, 25};
  // Block operations and memory wrap at 32 bits.
  a.usage.ru_inblock = 0xFFFFFFFF;
  // Input operations go from 0xFFFFFFFF to 1, which is 2 modulo 2^32; with 2 output operations
  // that makes 4.
  b.usage.ru_inblock = 1;
  b.usage.ru_oublock = 2;
  a.counters = {0, 500, 40};
  b.counters = {0, 200, 50};
  a.usage.ru_maxrss = 0x1'0000'0010;  // only the low 32 bits count
  // The low halves are 0x10 and 0, so the peak falls by 0x10 although the full values rise.
  b.usage.ru_maxrss = 0x2'0000'0000;
  db::Span s;
  // Non-zero starting values show that the deltas are added on top: 10 + 4 for `iops` and 1 - 300
  // for private memory, while `self_iops` starts at 0 and ends at 4.
  s.iops = 10;
  s.rss_private_delta = 1;
  add_usage_delta(s, a, b);
  EXPECT_EQ(s.elapsed, 0u);
  EXPECT_EQ(s.cpu, 200000u * 1000);
  EXPECT_EQ(s.self_cpu, s.cpu);
  EXPECT_EQ(s.kcpu, 15000u);
  EXPECT_EQ(s.iops, 10u + 4);
  EXPECT_EQ(s.self_iops, 4u);
  EXPECT_EQ(s.rss_private_delta, 1 - 300);
  EXPECT_EQ(s.rss_shared_delta, 10);
  EXPECT_EQ(s.rss_peak_delta, -0x10);
}

// ---------------------------------------------------------------------------
// Log records, identity and the worker's base.

TEST_F(TraceContextTest, LogRecordsCarryTheCurrentSpan) {
  struct Case {
    const char* what;
    uint32_t flags;
    std::optional<std::string> slug;
    const char* expected_slug;
  };
  // The last two rows end alike because a missing slug is stored as an empty one, and
  // `create_log_impl` falls back to the name for an empty slug.
  const Case cases[] = {
      {"explicit slug", 0, "abc", "abc"},
      {"no slug: the name", 0, std::nullopt, "name"},
      {"empty slug: the name", 0, "", "name"},
  };
  for (const Case& c : cases) {
    open("t", "name", c.flags, c.slug);
    auto [log, prefix] = ctx.create_log_impl("scope", 20, "hello", {{"k", "v"}});
    EXPECT_EQ(log.span_slug, c.expected_slug) << c.what;
    EXPECT_EQ(log.span_id, ctx.frames[0].span.id) << c.what;
    finish();
  }

  open("test", "t", 0, "the-test");
  const uint64_t test_id = ctx.frames[0].span.id;
  // The slug `query` must not show up in the record, which describes the current span, and that is
  // still the test.
  open("db", "q", SpanFlags::SUB_SPAN, "query");
  auto [log, prefix] = ctx.create_log_impl("quon_x::y", 25, "inside", {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(log.span_id, test_id) << "a sub-span's records carry the enclosing span";
  EXPECT_EQ(log.span_slug, "the-test");
  EXPECT_EQ(prefix, "p1");
  EXPECT_EQ(log.job_id, uuid_with(2, 2));
  EXPECT_EQ(log.resource_id, uuid_with(1, 1));
  EXPECT_EQ(log.system_name, "pytest");
  EXPECT_EQ(log.scope_name, "quon_x::y");
  EXPECT_EQ(log.thread_id, current_thread_id());
  EXPECT_EQ(log.kind, 0);
  EXPECT_EQ(log.level, 25);
  EXPECT_EQ(log.msg, "inside");
  EXPECT_EQ(log.attribs, (db::AttribList{{"a", "1"}, {"b", "2"}}));
  EXPECT_NE(log.time, db::UtcTime{});
  EXPECT_TRUE(sink->logs.empty()) << "making a record sends nothing";

  finish();
  finish();
  // `current_frame` is 0 here as well, but the stack is empty, so the span fields stay at their
  // defaults.
  auto [none, p] = ctx.create_log_impl("", 20, "idle", {});
  EXPECT_EQ(none.span_id, 0u);
  EXPECT_EQ(none.span_slug, "");
}

// With no open spans there is nothing to send again; the new ids take effect with the next open.
TEST_F(TraceContextTest, IdentityOnAnEmptyStackOnlyRecordsIt) {
  ctx.set_identity("master", uuid_with(9, 9), uuid_with(8, 8), 1234);
  EXPECT_EQ(ctx.log_prefix, "master");
  EXPECT_EQ(ctx.job_id, uuid_with(9, 9));
  EXPECT_EQ(ctx.resource_id, uuid_with(8, 8));
  EXPECT_EQ(ctx.parent_span_id, 1234u);
  EXPECT_TRUE(sink->spans.empty());
  ctx.set_identity("master", uuid_with(9, 9), uuid_with(8, 8), std::nullopt);
  EXPECT_EQ(ctx.parent_span_id, std::nullopt) << "an absent parent clears it";
}

// The sink is not connected, so the opens send nothing and both rows come from `set_identity`.
// Going from the bottom up sends a parent's row before its child's.
TEST_F(TraceContextTest, IdentityResendsOpenSpansBottomFirst) {
  open("trace.root", "root");
  open("load", "l");
  const uint64_t root_id = ctx.frames[0].span.id;
  ctx.set_identity("master", uuid_with(9, 9), uuid_with(8, 8), 555);
  ASSERT_EQ(sink->spans.size(), 2u);
  EXPECT_EQ(sink->spans[0].name, "root");
  EXPECT_EQ(sink->spans[0].parent_id, 555u);
  EXPECT_EQ(sink->spans[1].name, "l");
  EXPECT_EQ(sink->spans[1].parent_id, root_id) << "only the bottom span takes the parent";
  for (const auto& s : sink->spans) {
    EXPECT_EQ(s.job_id, uuid_with(9, 9));
    EXPECT_EQ(s.resource_id, uuid_with(8, 8));
  }
}

TEST_F(TraceContextTest, BaseUpdateResetsTheBaseAndLogsTheChange) {
  infra::ResourceSnapshot before = ctx.worker_base_snapshot;
  before.counters = {4096, 2048, 0};
  ctx.worker_base_snapshot = before;
  open("worker", "w");
  // The counters hold resident, private and shared KB in this order. The old base thus prints as
  // 2048 / 1024 = 2.0 private and 4096 / 1024 = 4.0 resident, the new one as 3.0 and 5.0.
  infra::ResourceSnapshot s = sink->snapshot();
  s.counters = {5120, 3072, 100};
  s.usage.ru_maxrss = 9000;
  ctx.update_base(s);
  EXPECT_THAT(sink->log_messages(),
              ElementsAre("Updating worker base memory, prev=2.0 priv 4.0 rss, new=3.0 priv 5.0 rss"));
  EXPECT_EQ(sink->logs[0].level, 10);
  EXPECT_EQ(ctx.base_delta(s), BaseMemDelta{});

  infra::ResourceSnapshot later = s;
  later.counters = {5000, 3100, 90};
  later.usage.ru_maxrss = 9500;
  // Peak 9500 - 9000, resident 5000 - 5120, private 3100 - 3072, shared 90 - 100.
  EXPECT_EQ(ctx.base_delta(later), (BaseMemDelta{500, -120, 28, -10}));

  // The time up to the base update is charged to no span.
  const uint64_t before_finish = ctx.frames[0].span.self_elapsed;
  SpanFrame w = finish();
  EXPECT_EQ(before_finish, 0u);
  // Counts the step from the base snapshot to the finish; the step from the open to the base was
  // skipped when `last_snapshot` moved.
  EXPECT_EQ(w.span.self_elapsed, STEP);
}

// The two spans opened after the covered one have no mode and are passed over. The id has eight
// distinct bytes, so a wrong byte order would be visible.
TEST_F(TraceContextTest, TraceParentIsTheInnermostCoverageSpan) {
  EXPECT_EQ(ctx.trace_parent().span_key, "");
  EXPECT_EQ(ctx.trace_parent().span_id, (std::array<uint8_t, 8>{}));
  open("session", "s");
  db::Span cov = make_span("test", "test_a", SpanFlags().with_coverage(2).bits());
  cov.id = 0x0102030405060708;
  ctx.start_span_impl(std::move(cov), std::nullopt);
  open("fixture", "f");
  open("call", "c");
  const TraceParent p = ctx.trace_parent();
  EXPECT_EQ(p.job_id, uuid_with(2, 2));
  EXPECT_EQ(p.span_id, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(p.span_key, "test:test_a");
}

// The raw bits go around `with_coverage`. The search from the top passes over `b` and settles on
// `a` further out.
TEST_F(TraceContextTest, TraceParentSkipsInvalidCoverageModes) {
  open("a", "valid", SpanFlags().with_coverage(1).bits());
  open("b", "mode5", 5u << 5);
  EXPECT_EQ(ctx.trace_parent().span_key, "a:valid");
}

// ---------------------------------------------------------------------------
// The caller-facing operations on the calling thread's context.

class ThreadContextTest : public ::testing::Test {
 protected:
  // Installs a context where the static operations look for it; the fixture keeps its own pointer
  // to the sink for the checks.
  void SetUp() override {
    ASSERT_OK(set_trace_context(TraceContext(sink, sink->snapshot(), "w1", uuid_with(1, 1), uuid_with(2, 2))));
  }
  void TearDown() override { ASSERT_OK(bind_shared_trace_context(nullptr)); }

  // Reads the thread's context in one access. The static operations must not be called inside `f`,
  // as they would be nested. The plain `auto` return type hands out copies instead of references
  // into the context.
  template <class F>
  auto peek(F&& f) {
    return with_trace_context(std::forward<F>(f)).value();
  }

  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
};

TEST_F(ThreadContextTest, FinishSendsTheSpanAndReturnsItWithoutSummaries) {
  TraceContext::start_span(make_span("test", "t"), "slug");
  TraceContext::start_span(make_span("db", "q", SpanFlags::SUB_SPAN));
  // Folds `q` into the summaries of `t`; they reach the sink when `t` finishes, and the frame
  // returned for `t` no longer has them.
  auto q = TraceContext::finish_span();
  ASSERT_TRUE(q);
  EXPECT_TRUE(sink->spans.empty()) << "a sub-span is not sent";
  auto t = TraceContext::finish_span(SpanResult::OK);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->slug, "slug");
  EXPECT_TRUE(t->sub_spans.empty());
  ASSERT_EQ(sink->spans.size(), 1u);
  EXPECT_EQ(sink->spans[0].result, to_u8(SpanResult::OK));
  ASSERT_EQ(sink->sub_spans.size(), 1u);
  EXPECT_EQ(sink->sub_spans[0].at("db").count, 1u);
}

// The OK set on the innermost span is replaced, because `close` passes its own result to each
// finish. Three empty summary maps are sent too, one per span.
TEST_F(ThreadContextTest, CloseFinishesEverySpanWithTheResultInnermostFirst) {
  TraceContext::start_span(make_span("t", "outer"));
  TraceContext::start_span(make_span("t", "middle"));
  TraceContext::start_span(make_span("t", "inner"));
  TraceContext::set_span_result(SpanResult::OK);
  TraceContext::close(SpanResult::KILLED);
  ASSERT_EQ(sink->spans.size(), 3u);
  EXPECT_EQ(sink->spans[0].name, "inner");
  EXPECT_EQ(sink->spans[1].name, "middle");
  EXPECT_EQ(sink->spans[2].name, "outer");
  for (const auto& s : sink->spans) EXPECT_EQ(s.result, 5);
  EXPECT_EQ(sink->sub_spans.size(), 3u);
  EXPECT_TRUE(peek([](TraceContext& c) { return c.frames.empty(); }));
}

// Frames 0 and 1 exist, so 7 and 9 are out of range. A missing frame leads to a record for a
// result but to silence for an error text.
TEST_F(ThreadContextTest, SettersAtFrameNumbers) {
  const size_t outer = TraceContext::start_span(make_span("t", "outer")).value();
  TraceContext::start_span(make_span("db", "q", SpanFlags::SUB_SPAN));

  EXPECT_TRUE(TraceContext::set_span_result_at(outer, SpanResult::FAILED));
  EXPECT_FALSE(TraceContext::set_span_result_at(7, SpanResult::FAILED));
  EXPECT_THAT(sink->log_messages(), ElementsAre("Error setting span result to 2, frame_num: 7"));
  EXPECT_EQ(sink->logs[0].level, 40);

  TraceContext::set_span_error_at(outer, "first");
  TraceContext::set_span_error_at(outer, "boom");
  TraceContext::set_span_error_at(9, "dropped");
  // The top frame (the sub-span) takes the attribute, not the current one.
  TraceContext::set_current_span_attrib("k", "v1");
  TraceContext::set_current_span_attrib("k", "v2");
  TraceContext::set_span_result(SpanResult::SKIPPED_IN_CODE);

  // Has to run before `close`, which would overwrite the results and empty the stack.
  peek([&](TraceContext& c) {
    EXPECT_EQ(c.frames[0].span.result, to_u8(SpanResult::FAILED));
    EXPECT_EQ(c.frames[0].span.error, "boom");
    EXPECT_TRUE(c.frames[0].span.attribs.empty());
    EXPECT_EQ(c.frames[1].span.attribs, (db::StringMap{{"k", "v2"}}));
    EXPECT_EQ(c.frames[1].span.result, to_u8(SpanResult::SKIPPED_IN_CODE));
    return 0;
  });
  EXPECT_EQ(sink->logs.size(), 1u) << "missing errors are dropped silently";
  TraceContext::close(SpanResult::OK);
}

// The single message comes from `finish_span`: the setters say nothing, and the loop in `close`
// makes no finish call on an empty stack.
TEST_F(ThreadContextTest, EmptyStackOperationsDoNothing) {
  EXPECT_FALSE(TraceContext::finish_span().has_value());
  TraceContext::set_span_result(SpanResult::OK);
  TraceContext::set_current_span_attrib("k", "v");
  TraceContext::close(SpanResult::OK);
  EXPECT_THAT(sink->log_messages(), ElementsAre("Finish_span called with no active spans, result=None"));
  EXPECT_TRUE(sink->spans.empty());
}

TEST_F(ThreadContextTest, CreateLogAndBaseDeltaUseTheThreadsContext) {
  TraceContext::start_span(make_span("t", "n"), "s");
  auto made = TraceContext::create_log("target", 30, "msg", {});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first.span_slug, "s");
  EXPECT_EQ(made->second, "w1");
  // Starting from the base itself makes the expected delta equal to the one change, 64 KB in the
  // resident counter.
  infra::ResourceSnapshot s = peek([](TraceContext& c) { return c.worker_base_snapshot; });
  s.counters[0] += 64;
  EXPECT_EQ(TraceContext::calc_base_delta(s), (BaseMemDelta{0, 64, 0, 0}));
  TraceContext::close(SpanResult::OK);
}

TEST_F(ThreadContextTest, FixtureTimeGoesToTheOpenTransactionOnly) {
  // Dereferences `txn_frame`, so it must not be called until a TXN span has been opened. The value
  // -1 means no TXN state and cannot be confused with a fixture time of zero.
  auto txn_fixture_time = [] {
    return with_trace_context([](TraceContext& c) {
             SpanFrame* f = c.frame_at(*c.txn_frame);
             return f && f->txn ? f->txn->fixture_time : std::chrono::nanoseconds(-1);
           })
        .value();
  };
  TraceContext::add_txn_fixture_time(std::chrono::milliseconds(5));  // no transaction yet: nothing
  TraceContext::start_span(make_span("session", "s"));
  TraceContext::start_span(make_span("test", "t", SpanFlags::TXN));
  TraceContext::start_span(make_span("fixture", "f"));
  TraceContext::add_txn_fixture_time(std::chrono::milliseconds(5));
  TraceContext::add_txn_fixture_time(std::chrono::milliseconds(2));
  EXPECT_EQ(txn_fixture_time(), std::chrono::milliseconds(7));
  TraceContext::finish_span();
  TraceContext::finish_span();
  // The slot of the finished test is reused by a span without transaction state.
  TraceContext::start_span(make_span("other", "o"));
  // The session is frame 0, so `other` gets number 1, which `txn_frame` still holds. The frame is
  // found, but its `txn` is empty and the 5 ms are dropped.
  TraceContext::add_txn_fixture_time(std::chrono::milliseconds(5));
  EXPECT_EQ(txn_fixture_time(), std::chrono::nanoseconds(-1));
  TraceContext::close(SpanResult::OK);
}

}  // namespace
}  // namespace quon::tracer
