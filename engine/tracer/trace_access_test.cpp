/*
 * Exercises how threads get, share, replace and lose their trace context binding. The fixture
 * binds the test's own thread to a fresh shared context and installs a source that hands the same
 * one to other threads, so each test reaches the unbound path by starting a new thread. What those
 * threads did is then read from the shared context and the collecting sink without locking, which
 * is sound only because they have been joined by then.
 */
#include "tracer/trace_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "tracer/span_handles.hpp"
#include "tracer/testing/sink.hpp"

namespace quon::tracer {
namespace {

using testing::CollectingSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::make_span;
using testing::uuid_with;

// The main context the source below hands to unbound threads.
std::shared_ptr<SharedTraceContext> g_main;
// A MainContextSource is a plain function pointer and can't capture the fixture, hence the global.
std::shared_ptr<SharedTraceContext> main_source() { return g_main; }

class TraceAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This snapshot is the first one the sink counts; the last test's total includes it.
    g_main = std::make_shared<SharedTraceContext>(
        TraceContext(sink, sink->snapshot(), "master", uuid_with(1, 1), uuid_with(2, 2)));
    set_main_context_source(main_source);
    ASSERT_OK(bind_shared_trace_context(g_main));
  }
  // Unbinding also drops a Local context that a test left on this thread, so nothing carries over
  // into the next test through the thread-local cell.
  void TearDown() override {
    ASSERT_OK(bind_shared_trace_context(nullptr));
    set_main_context_source(nullptr);
    g_main.reset();
  }

  // Runs `f` on a thread that starts out Unset. The join also waits for the thread's thread-local
  // destructors, so callers may capture locals by reference and check what happened at thread
  // exit.
  template <class F>
  static void on_new_thread(F&& f) {
    std::thread t(std::forward<F>(f));
    t.join();
  }

  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
};

TEST_F(TraceAccessTest, UnboundThreadSharesTheMainContext) {
  const size_t root = TraceContext::start_span(make_span("trace.root", "root")).value();
  const uint64_t root_id = g_main->context.frames[root].span.id;

  // acquire_context builds the sharing message only when TRACE is enabled.
  log::Capture capture(log::TRACE);
  uint32_t tid = 0;
  on_new_thread([&] {
    // Asking for the binding doesn't create one; the start_span below does.
    EXPECT_EQ(current_binding(), ContextBinding::Unset);
    tid = current_thread_id();
    TraceContext::start_span(make_span("thread", "work"));
    EXPECT_EQ(current_binding(), ContextBinding::Shared);
  });
  ASSERT_EQ(g_main->context.frames.size(), 2u);
  EXPECT_EQ(g_main->context.frames[1].span.parent_id, root_id);
  EXPECT_EQ(g_main->context.frames[1].span.resource_id, uuid_with(1, 1));
  EXPECT_THAT(capture.messages(),
              ElementsAre(fmt::format("Thread tid={} has no tracing context, will share main thread's context. "
                                      "current span: trace.root:root",
                                      tid)));
  EXPECT_EQ(capture.events()[0].level, log::TRACE);
  EXPECT_EQ(capture.events()[0].target, "quon_tracer::trace_context");

  TraceContext::close(SpanResult::OK);
  log::Capture again(log::TRACE);
  on_new_thread([&] { TraceContext::set_span_result(SpanResult::OK); });
  ASSERT_EQ(again.messages().size(), 1u);
  EXPECT_THAT(again.messages()[0], ::testing::EndsWith("current span: <none>"));
}

TEST_F(TraceAccessTest, WithoutAMainContextUnboundThreadsGetNone) {
  set_main_context_source(nullptr);
  on_new_thread([] {
    auto r = with_trace_context([](TraceContext&) { return 1; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ContextUnavailable::NoMainContext);
    EXPECT_FALSE(TraceContext::start_span(make_span("t", "x")).has_value());
  });
}

TEST_F(TraceAccessTest, ThreadedChildContinuesTheSpanOnTop) {
  TraceContext::start_span(make_span("trace.root", "root"));
  TraceContext::start_span(make_span("vassal", "v"));
  const uint64_t top_id = g_main->context.frames[1].span.id;

  db::Span first;
  on_new_thread([&] {
    // The new thread is first bound as Shared, to read the span on top of the main stack, and that
    // binding is then replaced by the Local one.
    ASSERT_OK(TraceContext::init_threaded_child("worker1"));
    EXPECT_EQ(current_binding(), ContextBinding::Local);
    TraceContext::start_span(make_span("test", "t"));
    auto f = TraceContext::finish_span(SpanResult::OK);
    ASSERT_TRUE(f);
    first = f->span;
    auto made = TraceContext::create_log("", 20, "hi", {});
    EXPECT_EQ(made->second, "worker1");
  });
  // SetUp passes its resource id in directly, so the only resource sent is the child's.
  ASSERT_EQ(sink->resources.size(), 1u);
  const db::Resource& r = sink->resources[0];
  EXPECT_EQ(r.short_id, "worker1");
  EXPECT_EQ(first.parent_id, top_id);
  EXPECT_EQ(first.resource_id, r.id);
  EXPECT_NE(first.resource_id, uuid_with(1, 1));
  EXPECT_EQ(first.job_id, uuid_with(2, 2));
  EXPECT_EQ(g_main->context.frames.size(), 2u) << "the main stack is unchanged";
  EXPECT_EQ(g_main->context.current_frame, 1u);
  TraceContext::close(SpanResult::OK);
}

TEST_F(TraceAccessTest, ThreadedChildOfAnEmptyStackTakesTheContextsParent) {
  // With no open frame to continue, the child falls back to this value as its parent.
  g_main->context.parent_span_id = 4242;
  on_new_thread([&] {
    ASSERT_OK(TraceContext::init_threaded_child("w"));
    const size_t n = TraceContext::start_span(make_span("t", "x")).value();
    EXPECT_EQ(with_trace_context([&](TraceContext& c) { return c.frames[n].span.parent_id; }).value(), 4242u);
  });
}

TEST_F(TraceAccessTest, SpansLeftOpenOnALocalContextAtThreadExitAreNotSent) {
  on_new_thread([&] {
    ASSERT_OK(TraceContext::init_threaded_child("w"));
    TraceContext::start_span(make_span("t", "abandoned"));
  });
  EXPECT_THAT(sink->spans, IsEmpty());
}

TEST_F(TraceAccessTest, CallsDuringThreadExitAreIgnored) {
  // A thread-local made before the thread's first trace-context access is
  // destroyed after the binding is gone; its late calls must find nothing.
  struct LateCaller {
    std::optional<size_t>* out;
    ~LateCaller() { *out = TraceContext::start_span(make_span("t", "late")); }
  };
  // Starts as a value so that nullopt at the end proves the late call ran and was refused.
  std::optional<size_t> late = 99;
  on_new_thread([&] {
    // Must stay ahead of init_threaded_child: thread-locals are destroyed in reverse order of
    // construction, so the cell made by that call goes first.
    thread_local LateCaller caller{nullptr};
    caller.out = &late;
    ASSERT_OK(TraceContext::init_threaded_child("w"));
    TraceContext::start_span(make_span("t", "open"));
  });
  EXPECT_EQ(late, std::nullopt);
  EXPECT_THAT(sink->spans, IsEmpty());
}

TEST_F(TraceAccessTest, NestedOperationsAreRefusedNotDeadlocked) {
  // Returns the inner access's result; `.value()` unwraps only the outer one, which must succeed.
  const auto nested = [] {
    return with_trace_context([](TraceContext&) {
             auto inner = with_trace_context([](TraceContext&) { return 1; });
             EXPECT_FALSE(TraceContext::start_span(make_span("t", "inner")).has_value());
             // The rebind is refused before the cell is touched, so the context with the null sink
             // is never installed.
             EXPECT_FALSE(set_trace_context(TraceContext(nullptr, {}, "", {}, {})).has_value());
             return inner;
           })
        .value();
  };
  // Shared: the mutex would deadlock.
  auto shared = nested();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), ContextUnavailable::Nested);
  // Local: the context would be aliased.
  ASSERT_OK(set_trace_context(TraceContext(sink, sink->snapshot(), "w", {}, {})));
  auto local = nested();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), ContextUnavailable::Nested);
  EXPECT_EQ(to_string(ContextUnavailable::Nested), "trace context busy: nested operation on the same thread");
  // Usable again afterwards.
  EXPECT_TRUE(TraceContext::start_span(make_span("t", "after")).has_value());
}

TEST_F(TraceAccessTest, ThreadsSharingTheMainContextTakeTurns) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 200;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < ROUNDS; ++r) {
        with_trace_context([&](TraceContext& c) {
          // fetch_add returns the count before the increment, so anything but 0 means another
          // thread is inside an operation at the same time.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          // Works on the context already held; going through with_trace_context again here would
          // be refused as Nested.
          const size_t n = c.start_span_impl(make_span("t", "x"), std::nullopt);
          auto f = c.finish_span_impl(SpanResult::OK);
          EXPECT_EQ(f->frame_num, n);
          inside.fetch_sub(1);
        }).value();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(g_main->context.frames.empty());
  // One snapshot from SetUp plus one for each span start and one for each finish: 1 + 2 * 8 * 200
  // = 3201.
  EXPECT_EQ(sink->snapshots, 1 + 2 * THREADS * ROUNDS);
}

}  // namespace
}  // namespace quon::tracer
