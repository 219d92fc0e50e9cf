// TraceContext: the span stack of one thread, or of several threads that
// share it.
//
// A context opens and finishes spans and measures each one between resource
// snapshots: wall time, user and system CPU time, block I/O and memory
// change, each split into the span's own share (`self_*`, the time it was the
// top of the stack) and its total (that plus what finished children pass
// up). Spans flagged SUB_SPAN are not sent by themselves: when they finish
// they are folded into a per-type summary row of the current span. TXN spans
// (tests) measure memory against the end of the previous TXN span and can be
// charged fixture time.
//
// Every thread reaches its context through `with_trace_context`
// (trace_access.hpp): the static operations below each run one such access;
// the member operations run on a context already borrowed. What leaves the
// context (finished spans, summaries, log records, resource rows) goes to its
// `TraceSink`, which the tracer implements with its telemetry sender and
// console logger.
//
//   auto n = TraceContext::start_span(db::Span::create("load", "modules"), "load");
//   ...
//   TraceContext::finish_span(SpanResult::OK);   // measured, sent to telemetry
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/log_row.hpp"
#include "db/resource.hpp"
#include "db/span.hpp"
#include "infra/resource_monitor.hpp"
#include "infra/result.hpp"
#include "tracer/span_frame.hpp"
#include "tracer/types/span_flags.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::tracer {

// Where a trace context takes its measurements from and where what it
// produces goes. The tracer implements it over its resource monitor, its
// telemetry sender and its console logger. Calls come while a context is
// held (under the shared context's mutex): implementations must not call
// back into `with_trace_context`, nor log through the logging facade.
class TraceSink {
 public:
  virtual ~TraceSink() = default;

  // A resource snapshot of the process taken now.
  virtual infra::ResourceSnapshot snapshot() = 0;
  // Whether the telemetry sender is connected; spans are then also sent at
  // the moment they open.
  virtual bool connected() const = 0;
  virtual void send_span(db::Span span) = 0;
  // The summaries of one finished span (sent even when empty).
  virtual void send_sub_spans(SubSpanMap sub_spans) = 0;
  virtual void send_log(db::Log log) = 0;
  virtual void send_resource(db::Resource resource) = 0;
  // Prints one record on the console, unconditionally, with the context's
  // label.
  virtual void print_log(const db::Log& log, std::string_view prefix) = 0;
  // A new `resources` row for a process or thread labelled `label`.
  virtual db::Resource create_resource(std::string label, db::StringMap attribs) = 0;
};

// Why an operation could not reach the calling thread's trace context.
enum class ContextUnavailable {
  // Started from inside another operation of the same thread (for example
  // from a sink callback while a span finishes).
  Nested,
  // The thread is exiting and its binding is gone.
  ThreadExiting,
  // The thread has no binding and no main context can be had.
  NoMainContext,
};

// "trace context busy: nested operation on the same thread", ...
std::string_view to_string(ContextUnavailable why);

// Memory growth since the worker's base snapshot: a snapshot's values minus
// the base's, 32-bit wrapping.
struct BaseMemDelta {
  int32_t max_rss_delta = 0;  // maximum resident set size, platform unit
  int32_t rss_delta = 0;      // resident memory, KB
  int32_t private_delta = 0;  // KB
  int32_t shared_delta = 0;   // KB
  bool operator==(const BaseMemDelta&) const = default;
};

// The position a child process continues: the job (the trace id), the
// innermost span opened with a coverage mode (its id big-endian, all zero
// when there is none) and that span's key "type:name" (empty when none).
struct TraceParent {
  db::Uuid job_id;
  std::array<uint8_t, 8> span_id{};
  std::string span_key;
};

class TraceContext {
 public:
  // A context with an empty stack whose three snapshots are `snapshot`;
  // `sink` must not be null.
  TraceContext(std::shared_ptr<TraceSink> sink, const infra::ResourceSnapshot& snapshot, std::string log_prefix,
               db::Uuid resource_id, db::Uuid job_id, std::optional<uint64_t> parent_span_id = std::nullopt);

  TraceContext(TraceContext&&) = default;
  TraceContext& operator=(TraceContext&&) = default;

  // ---- Caller-facing operations: one access to the calling thread's
  // context each. When the context cannot be reached (called from inside
  // another operation of the same thread, or while the thread exits) the
  // operation is dropped: it changes nothing and returns the empty value.

  // Opens `span` with `slug` (none: the span's name); the new frame's number.
  static std::optional<size_t> start_span(db::Span span, std::optional<std::string> slug = std::nullopt);
  // Finishes the top span (with `result` when given, else keeping the result
  // set on it) and, unless it is a sub-span, sends it and its summaries. The
  // frame comes back with its summaries taken out.
  static std::optional<SpanFrame> finish_span(std::optional<SpanResult> result = std::nullopt);
  // Sets the result of the top span; nothing on an empty stack.
  static void set_span_result(SpanResult result);
  // Sets the result of frame `frame_num`; false (and an error record
  // "Error setting span result to {}, frame_num: {}") when there is none.
  static bool set_span_result_at(size_t frame_num, SpanResult result);
  // Sets the error text of frame `frame_num`; dropped when there is none.
  static void set_span_error_at(size_t frame_num, std::string error);
  // Sets one attribute of the top frame's span (not the current frame's).
  static void set_current_span_attrib(std::string key, std::string value);
  // Adds fixture time to the last TXN span opened, while it is still open.
  static void add_txn_fixture_time(std::chrono::nanoseconds duration);
  // Finishes every open span with `result`, then sends them innermost first.
  static void close(SpanResult result);
  // Memory growth since the worker's base (zeros when unreachable).
  static BaseMemDelta calc_base_delta(const infra::ResourceSnapshot& snapshot);
  // A log record in the context of the current span, with the context's label.
  static std::optional<std::pair<db::Log, std::string>> create_log(std::string scope_name, uint8_t level,
                                                                   std::string msg, db::AttribList attribs);

  // Gives the calling thread (a threaded-mode worker) a context of its own
  // named `name`, continuing the span on top of the context it reaches now:
  // a new resource row (sent to telemetry), the same job, the top span as
  // parent of its first spans.
  static infra::Expected<void, ContextUnavailable> init_threaded_child(std::string name);

  // ---- Operations on a borrowed context.

  // Opens a span (see the accounting rules in the .cpp); returns its frame number.
  size_t start_span_impl(db::Span span, std::optional<std::string> slug);
  // Pops and measures the top frame; folds a sub-span into its summary.
  // Nothing (and a warning) on an empty stack.
  std::optional<SpanFrame> finish_span_impl(std::optional<SpanResult> result);
  // Sends a finished frame that is not a sub-span: its row, then its
  // summaries (taken out of the frame).
  static void handle_finished_span(TraceSink& sink, SpanFrame& frame);
  // The frame with number `frame_num`, or null.
  SpanFrame* frame_at(size_t frame_num);
  // Makes a record with no scope name and no attributes, prints it and sends
  // it. The context's own warnings and errors go through here.
  void log(uint8_t level, std::string msg);
  // The record for a log event made in this context, and the context's label.
  std::pair<db::Log, std::string> create_log_impl(std::string scope_name, uint8_t level, std::string msg,
                                                  db::AttribList attribs) const;
  // The identity of the process (run when the tracer is configured): label,
  // job, resource and parent; the open spans take the new ids and are sent
  // again, and the bottom one gets `parent` when given.
  void set_identity(std::string prefix, db::Uuid job_id, db::Uuid resource_id, std::optional<uint64_t> parent);
  // Makes `snapshot` the worker's memory base and the last accounting point.
  void update_base(const infra::ResourceSnapshot& snapshot);
  // `snapshot` minus the worker's base.
  BaseMemDelta base_delta(const infra::ResourceSnapshot& snapshot) const;
  // The innermost span opened with a coverage mode, for child processes.
  TraceParent trace_parent() const;

  // ---- State (the accounting rule is spelled out in the .cpp).
  std::shared_ptr<TraceSink> sink;
  // The parent of a span opened while no frame is current.
  std::optional<uint64_t> parent_span_id;
  // The frame number of the last TXN span opened (not cleared when it finishes).
  std::optional<size_t> txn_frame;
  // The stack; frames[i].frame_num == i.
  std::vector<SpanFrame> frames;
  // The last accounting point: the last open, finish or base update.
  infra::ResourceSnapshot last_snapshot;
  // The end of the last TXN span (or the creation / last base update).
  infra::ResourceSnapshot txn_base_snapshot;
  // The worker's memory base.
  infra::ResourceSnapshot worker_base_snapshot;
  // The process or thread label printed on the console.
  std::string log_prefix;
  db::Uuid resource_id;
  db::Uuid job_id;
  // The innermost open span that is not a sub-span; valid only while below
  // the stack length.
  size_t current_frame = 0;
};

// The calling thread's id in the numbering of the process thread listing.
uint32_t current_thread_id();

}  // namespace quon::tracer
