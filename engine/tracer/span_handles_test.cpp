/*
 * Runs the span handles against a context whose sink collects spans, sub-spans and logs in memory.
 * The tests open spans through guards or with_span, end them in and out of order, then compare
 * what was sent, what was logged and how many frames remain. Some leave a span open on purpose and
 * rely on TearDown to close it.
 */
#include "tracer/span_handles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"
#include "tracer/testing/sink.hpp"

namespace quon::tracer {
namespace {

using testing::CollectingSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::make_span;

class SpanHandlesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(set_trace_context(TraceContext(sink, sink->snapshot(), "w", {}, {}))); }
  void TearDown() override {
    TraceContext::close(SpanResult::OK);
    ASSERT_OK(bind_shared_trace_context(nullptr));
  }

  size_t depth() {
    // Calling value() turns an unreachable context into an exception instead of a misleading
    // depth, so this must not run inside another context operation.
    return with_trace_context([](TraceContext& c) { return c.frames.size(); }).value();
  }
  std::vector<std::string> sent_names() {
    std::vector<std::string> out;
    for (const auto& s : sink->spans) out.push_back(s.name);
    return out;
  }

  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
};

TEST_F(SpanHandlesTest, DroppedGuardSendsFinishedGuardHandsBack) {
  {
    SpanGuard g = enter_span(make_span("test", "dropped"));
    // Frame numbers are stack indexes, so the first span gets 0.
    EXPECT_EQ(g.frame_num(), 0u);
  }
  EXPECT_THAT(sent_names(), ElementsAre("dropped"));
  // Sending a span also delivers its sub-span summaries, even though no sub-span was opened here.
  EXPECT_EQ(sink->sub_spans.size(), 1u);

  SpanGuard g = enter_span(make_span("test", "kept"));
  // The guard gives up its number here, so its destructor at the end of the test does nothing.
  std::optional<SpanFrame> f = std::move(g).finish();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->span.name, "kept");
  EXPECT_THAT(sent_names(), ElementsAre("dropped")) << "a finished guard's span is not sent";
  EXPECT_EQ(depth(), 0u);
  EXPECT_THAT(sink->logs, IsEmpty());
}

TEST_F(SpanHandlesTest, GuardDroppedOverAnInnerSpanFinishesTheInnerOne) {
  {
    SpanGuard outer = enter_span(make_span("t", "outer"));
    // The stack is now outer at 0 and inner at 1. The guard holds 0 but pops 1, hence the numbers
    // in the warning.
    TraceContext::start_span(make_span("t", "inner"));
  }
  EXPECT_THAT(sink->log_messages(), ElementsAre("SpanGuard finished wrong span: 1 expected 0"));
  EXPECT_EQ(sink->logs[0].level, 30);
  EXPECT_THAT(sent_names(), ElementsAre("inner"));
  EXPECT_EQ(depth(), 1u) << "the guard's own span stays open";
}

TEST_F(SpanHandlesTest, FinishingAGuardOnAnEmptyStack) {
  SpanGuard g = enter_span(make_span("t", "a"));
  TraceContext::close(SpanResult::OK);
  // Discards anything logged so far, so that just the messages of the finish below are compared.
  sink->logs.clear();
  EXPECT_FALSE(std::move(g).finish().has_value());
  // The first message comes from the context's own finish, the second from the check in the handle
  // code.
  EXPECT_THAT(sink->log_messages(), ElementsAre("Finish_span called with no active spans, result=None",
                                                "SpanGuard finished but no active spans"));
}

TEST_F(SpanHandlesTest, SpanRefActsOnlyOnAnExistingFrame) {
  SpanGuard g = enter_span(make_span("t", "a"));
  const SpanRef ref = g.span_ref();
  ref.set_result(SpanResult::XPASS);
  ref.set_attrs({{"k", "1"}, {"j", "2"}});
  ref.set_attrs({{"k", "3"}});
  // Frame 0 is the only one open, so 1 is the first number past the top. Had this call reached
  // frame 0, the result below would be FAILED instead of XPASS.
  SpanRef(1).set_result(SpanResult::FAILED);
  SpanRef(5).set_attrs({{"x", "y"}});
  SpanRef(SpanRef::NONE).set_result(SpanResult::FAILED);
  std::optional<SpanFrame> f = std::move(g).finish();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->span.result, to_u8(SpanResult::XPASS));
  EXPECT_EQ(f->span.attribs, (db::StringMap{{"k", "3"}, {"j", "2"}}));
  EXPECT_THAT(sink->logs, IsEmpty());
}

TEST_F(SpanHandlesTest, WithSpanRunsTheWorkInsideASentSpan) {
  const int out = with_span(make_span("load", "modules"), [&](SpanRef s) {
    // Reaching the context from inside the work shows that with_span does not hold it while the
    // work runs.
    EXPECT_EQ(depth(), 1u);
    s.set_result(SpanResult::OK);
    return 42;
  });
  EXPECT_EQ(out, 42);
  ASSERT_THAT(sent_names(), ElementsAre("modules"));
  EXPECT_EQ(sink->spans[0].result, to_u8(SpanResult::OK));
  EXPECT_EQ(sink->sub_spans.size(), 1u);

  // Work that leaves an inner span open: the inner one is finished instead.
  with_span(make_span("run", "r"), [&](SpanRef) { TraceContext::start_span(make_span("t", "leak")); });
  EXPECT_THAT(sink->log_messages(), ElementsAre("with_span finished wrong span: 1 expected 0"));
  EXPECT_THAT(sent_names(), ElementsAre("modules", "leak"));
  // The frame of "r" is still open at index 0, since the finish step took "leak".
  EXPECT_EQ(depth(), 1u);
}

TEST_F(SpanHandlesTest, WithSpanOnAnEmptyStackAfterTheWorkClosedIt) {
  // The frame number was taken before the work ran, so the finish step still happens and finds an
  // empty stack.
  with_span(make_span("run", "r"), [&](SpanRef) { TraceContext::close(SpanResult::KILLED); });
  EXPECT_THAT(sink->log_messages(), ElementsAre("Finish_span called with no active spans, result=None",
                                                "with_span finished but no active spans"));
}

TEST_F(SpanHandlesTest, HandlesMadeInsideAnOperationAreInert) {
  // Opening a span from inside another operation of the same thread is
  // refused; the guard then finishes nothing and the work still runs.
  bool ran = false;
  // Holds the context for the whole lambda, which is what makes the nested opens below fail.
  with_trace_context([&](TraceContext&) {
    SpanGuard g = enter_span(make_span("t", "nested"));
    EXPECT_FALSE(g.frame_num().has_value());
    with_span(make_span("t", "nested2"), [&](SpanRef s) {
      ran = true;
      EXPECT_EQ(s.frame_num(), SpanRef::NONE);
    });
  }).value();
  EXPECT_TRUE(ran);
  EXPECT_EQ(depth(), 0u);
  EXPECT_THAT(sink->spans, IsEmpty());
}

}  // namespace
}  // namespace quon::tracer
