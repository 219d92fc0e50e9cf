/*
 * Opens, edits and finishes spans on the calling thread's trace context for the handle types.
 * Access goes through with_trace_context, and when that is refused the operation quietly does
 * nothing. Both ways of finishing share finish_expected, which pops the top frame and logs any
 * mismatch; a guard then sends the span after the context access has ended, while with_span sends
 * it inside.
 */
#include "tracer/span_handles.hpp"

#include <fmt/format.h>

namespace quon::tracer {

namespace {

// Finishes the top frame with no result and checks it against `expected`;
// `what` names the handle in the warnings.
std::optional<SpanFrame> finish_expected(TraceContext& c, size_t expected, std::string_view what) {
  // Read before finishing, because popping the last frame also leaves the stack empty.
  const bool was_empty = c.frames.empty();
  std::optional<SpanFrame> f = c.finish_span_impl(std::nullopt);
  if (was_empty || !f) {
    c.log(30, fmt::format("{} finished but no active spans", what));
    f.reset();
    return f;  // one returned name throughout: the frame is never moved again
  }
  if (f->frame_num != expected) {
    c.log(30, fmt::format("{} finished wrong span: {} expected {}", what, f->frame_num, expected));
  }
  return f;
}

// Carries the sink out with the frame, so the guard can send after the access ends; the shared
// pointer keeps the sink alive meanwhile.
struct Finished {
  std::optional<SpanFrame> frame;
  std::shared_ptr<TraceSink> sink;
};

std::optional<Finished> guard_finish(size_t expected) {
  auto done =
      with_trace_context([&](TraceContext& c) { return Finished{finish_expected(c, expected, "SpanGuard"), c.sink}; });
  if (!done) return std::nullopt;
  return std::move(*done);
}

}  // namespace

void SpanRef::set_result(SpanResult result) const {
  (void)with_trace_context([&](TraceContext& c) {
    if (SpanFrame* f = c.frame_at(frame_num_)) f->span.result = to_u8(result);
  });
}

void SpanRef::set_attrs(db::StringMap attrs) const {
  (void)with_trace_context([&](TraceContext& c) {
    SpanFrame* f = c.frame_at(frame_num_);
    if (f == nullptr) return;
    for (auto& [k, v] : attrs) f->span.attribs.insert_or_assign(k, std::move(v));
  });
}

SpanGuard::~SpanGuard() {
  // A guard that was moved from or already finished has no number and must not pop someone else's
  // span.
  if (!frame_num_) return;
  auto done = guard_finish(*frame_num_);
  if (done && done->frame) TraceContext::handle_finished_span(*done->sink, *done->frame);
}

std::optional<SpanFrame> SpanGuard::finish() && {
  // Cleared before any work, so the destructor that still runs on this guard finds nothing to
  // finish.
  const std::optional<size_t> n = std::exchange(frame_num_, std::nullopt);
  if (!n) return std::nullopt;
  auto done = guard_finish(*n);
  if (!done) return std::nullopt;
  return std::move(done->frame);
}

SpanGuard enter_span(db::Span span) {
  auto n = with_trace_context([&](TraceContext& c) { return c.start_span_impl(std::move(span), std::nullopt); });
  return SpanGuard(n ? std::optional<size_t>(*n) : std::nullopt);
}

namespace detail {

std::optional<size_t> with_span_open(db::Span span) {
  auto n = with_trace_context([&](TraceContext& c) { return c.start_span_impl(std::move(span), std::nullopt); });
  if (!n) return std::nullopt;
  return *n;
}

void with_span_finish(size_t expected) {
  (void)with_trace_context([&](TraceContext& c) {
    std::optional<SpanFrame> f = finish_expected(c, expected, "with_span");
    if (f) TraceContext::handle_finished_span(*c.sink, *f);
  });
}

}  // namespace detail

}  // namespace quon::tracer
