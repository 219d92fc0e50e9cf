// SpanFrame: one open span on the span stack of a trace context, with the
// state the context keeps for it while it is open.
//
// The frame's `span` row is its accumulator: the context writes the span's
// identity, parent and measurements into it while the span is open, and the
// finished row is what goes to telemetry. Frames own everything they hold and
// are moved, never shared: the stack owns a frame while it is open, and
// finishing hands it to the finisher by value.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "db/span.hpp"
#include "db/sub_span.hpp"
#include "infra/resource_monitor.hpp"
#include "tracer/types/span_flags.hpp"

namespace quon::tracer {

// Per-type summaries of finished sub-spans, keyed by the sub-span's
// "otel_type" attribute or, without one, its type.
using SubSpanMap = std::map<std::string, db::SubSpan>;

// What a transaction span (a test) keeps beyond its row.
struct TxnState {
  // The snapshot taken when the span opened; replaced by the one taken when
  // it finished.
  infra::ResourceSnapshot snapshot;
  // Fixture time charged to the test.
  std::chrono::nanoseconds fixture_time{0};
};

struct SpanFrame {
  db::Span span;
  // The slug given by the opener; empty when none was given, and log records
  // then show the span's name.
  std::string slug;
  // Summaries of the sub-spans that finished while this frame was current.
  SubSpanMap sub_spans;
  // The frame's index on the stack (the stack length when it opened).
  size_t frame_num = 0;
  // The context's current frame when this one opened: restored when it
  // finishes, and the frame that receives its summary when it is a sub-span.
  size_t prev_current = 0;
  // The flags exactly as the opener gave them (an inherited ATTEMPTS_LEFT is
  // only in `span.flags`).
  SpanFlags flags;
  // Present exactly when `flags` has TXN.
  std::optional<TxnState> txn;

  SpanFrame() = default;
  SpanFrame(SpanFrame&&) = default;
  SpanFrame& operator=(SpanFrame&&) = default;
  SpanFrame(const SpanFrame&) = delete;
  SpanFrame& operator=(const SpanFrame&) = delete;

  bool is_sub_span() const { return flags.has(SpanFlags::SUB_SPAN); }
};

}  // namespace quon::tracer
