/*
 * Charges process usage to a stack of open spans by taking differences between successive
 * snapshots. Opening a span charges the interval to the old top and pushes a frame; finishing pops
 * it, charges the last interval, adds its totals to the frame below and folds a sub-span into a
 * summary. The top of the stack receives usage, while `current_frame` decides parentage, log
 * identity and the place for summaries. The static operations borrow the calling thread's context
 * for this work; `finish_span` and `close` send afterwards, outside that access.
 */
#include "tracer/trace_context.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "tracer/trace_access.hpp"
#include "tracer/usage_delta.hpp"

// Accounting. Only the top frame ever receives usage, always from
// `last_snapshot` to a fresh snapshot, after which `last_snapshot` becomes
// that snapshot. A frame's self fields therefore count the time during which
// it was the top of the stack; its totals count that plus what its children
// pass up when they finish. Self fields are never passed up. Every open and
// finish takes exactly one snapshot.

namespace quon::tracer {

namespace {

db::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

db::UtcTime to_utc(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

std::string format_optional_result(std::optional<SpanResult> r) {
  return r ? fmt::format("Some({})", to_u8(*r)) : std::string("None");
}

// Takes the raw number because `span.result` stores it that way. A result other than these two
// raises a summary's `count` but not its `failed`.
bool is_failure(uint8_t result) { return result == to_u8(SpanResult::FAILED) || result == to_u8(SpanResult::ERROR); }

}  // namespace

std::string_view to_string(ContextUnavailable why) {
  switch (why) {
    case ContextUnavailable::Nested: return "trace context busy: nested operation on the same thread";
    case ContextUnavailable::ThreadExiting: return "trace context gone: the thread is exiting";
    case ContextUnavailable::NoMainContext: return "no trace context: the thread is unbound and there is no tracer";
  }
  return "trace context unavailable";
}

uint32_t current_thread_id() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// The three snapshots start out equal, so a first TXN span measures its memory from the creation
// of the context.
TraceContext::TraceContext(std::shared_ptr<TraceSink> sink_, const infra::ResourceSnapshot& snapshot,
                           std::string log_prefix_, db::Uuid resource_id_, db::Uuid job_id_,
                           std::optional<uint64_t> parent_span_id_)
    : sink(std::move(sink_)),
      parent_span_id(parent_span_id_),
      last_snapshot(snapshot),
      txn_base_snapshot(snapshot),
      worker_base_snapshot(snapshot),
      log_prefix(std::move(log_prefix_)),
      resource_id(resource_id_),
      job_id(job_id_) {}

// The pointer goes into `frames`, so an open or finish can leave it dangling; look the number up
// again instead of keeping it.
SpanFrame* TraceContext::frame_at(size_t frame_num) { return frame_num < frames.size() ? &frames[frame_num] : nullptr; }

// ---------------------------------------------------------------------------
// Open and finish.

size_t TraceContext::start_span_impl(db::Span span, std::optional<std::string> slug) {
  span.resource_id = resource_id;
  span.job_id = job_id;
  // One snapshot ends the old top's interval and starts the new span's, so the two meet without
  // gap or overlap. It is charged before the push, while `frames.back()` is still the old top.
  const infra::ResourceSnapshot b = sink->snapshot();
  if (!frames.empty()) add_usage_delta(frames.back().span, last_snapshot, b);

  // Taken before ATTEMPTS_LEFT can be added below. The frame keeps these flags and a child reads
  // them from there, so the flag passes down one level: from a test to its fixture, but not on to
  // a call inside that fixture.
  const SpanFlags given(static_cast<uint32_t>(span.flags));
  bool inherits = false;
  // Once the stack is empty `current_frame` is 0 again, so the comparison with the size is what
  // tells that no span is current. Without a context parent either, the span keeps the `parent_id`
  // it came with.
  if (current_frame < frames.size()) {
    const SpanFrame& parent = frames[current_frame];
    span.parent_id = parent.span.id;
    inherits = parent.flags.has(SpanFlags::ATTEMPTS_LEFT);
  } else if (parent_span_id) {
    span.parent_id = *parent_span_id;
  }
  last_snapshot = b;
  if (inherits) span.flags |= SpanFlags::ATTEMPTS_LEFT;

  // Built in place on the stack: a frame is a few hundred bytes of strings,
  // maps and a snapshot, and every move of it shows in what a span costs.
  const size_t n = frames.size();
  SpanFrame& f = frames.emplace_back();
  if (slug) f.slug = std::move(*slug);  // empty: readers fall back to the span's name
  f.span = std::move(span);
  f.frame_num = n;
  // For an ordinary span this is restored at finish; for a sub-span it names the frame that
  // receives the summary.
  f.prev_current = current_frame;
  f.flags = given;
  if (given.has(SpanFlags::TXN)) {
    f.txn = TxnState{b, std::chrono::nanoseconds{0}};
    txn_frame = n;
  }

  if (!f.is_sub_span()) {
    current_frame = n;
    if (sink->connected()) sink->send_span(f.span);
  }
  return n;
}

std::optional<SpanFrame> TraceContext::finish_span_impl(std::optional<SpanResult> result) {
  // The frame leaves the stack straight into the returned value (one name for
  // every return, so that the value is built where the caller wants it).
  std::optional<SpanFrame> out;
  // This path takes no snapshot and leaves `last_snapshot` alone, so a stray finish does not
  // disturb the accounting.
  if (frames.empty()) {
    log(30, fmt::format("Finish_span called with no active spans, result={}", format_optional_result(result)));
    return out;
  }
  out.emplace(std::move(frames.back()));
  frames.pop_back();
  SpanFrame& f = *out;
  if (result) f.span.result = to_u8(*result);

  const infra::ResourceSnapshot b = sink->snapshot();
  // Has to precede the hand-up below, which reads these totals. Example with snapshots one step
  // apart: open parent, open child, finish child, finish parent. The child gets 1 step; the parent
  // gets 2 of its own and 1 from the child, so `elapsed` is 3 and `self_elapsed` 2.
  add_usage_delta(f.span, last_snapshot, b);
  f.span.end_time = to_utc(b.wall_time);
  last_snapshot = b;

  if (!frames.empty()) {
    db::Span& p = frames.back().span;
    p.elapsed += f.span.elapsed;
    p.cpu += f.span.cpu;
    p.kcpu += f.span.kcpu;
    p.iops += f.span.iops;
    // The unsigned cast lets a negative delta be added modulo 2^32: 350 KB in the parent and -100
    // KB from the child give 250 KB.
    p.rss_private_delta = wrapping_add(p.rss_private_delta, static_cast<uint32_t>(f.span.rss_private_delta));
    p.rss_shared_delta = wrapping_add(p.rss_shared_delta, static_cast<uint32_t>(f.span.rss_shared_delta));
    p.rss_peak_delta = wrapping_add(p.rss_peak_delta, static_cast<uint32_t>(f.span.rss_peak_delta));
  }

  if (f.txn) {
    // A test's memory is what grew since the previous test ended; its parent
    // has already received the accumulated deltas above.
    f.txn->snapshot = b;
    f.span.rss_peak_delta = static_cast<int32_t>(snapshot_max_rss_low(b) - snapshot_max_rss_low(txn_base_snapshot));
    f.span.rss_private_delta = static_cast<int32_t>(snapshot_private_kb(b) - snapshot_private_kb(txn_base_snapshot));
    f.span.rss_shared_delta = static_cast<int32_t>(snapshot_shared_kb(b) - snapshot_shared_kb(txn_base_snapshot));
    // Memory that grows between two tests is therefore charged to the second one.
    txn_base_snapshot = b;
  }

  if (!f.is_sub_span()) {
    current_frame = f.prev_current;
    return out;
  }

  if (frames.empty()) {
    log(40, fmt::format("sub-span finished with no active spans: {}:{}", f.span.type, f.span.name));
    return out;
  }
  // Only spans of a shared context finished out of order can leave the
  // receiving frame gone; the summary is then dropped.
  SpanFrame* t = frame_at(f.prev_current);
  if (t == nullptr) return out;

  auto otel_type = f.span.attribs.find("otel_type");
  // `key` refers into `f.span`, which stays alive in `out`. A span of type `http` whose
  // `otel_type` is `net` is counted under `net`.
  const std::string& key = otel_type != f.span.attribs.end() ? otel_type->second : f.span.type;
  const uint32_t failed = is_failure(f.span.result) ? 1 : 0;
  auto it = t->sub_spans.find(key);
  if (it != t->sub_spans.end()) {
    db::SubSpan& sum = it->second;
    sum.count += 1;
    sum.failed += failed;
    sum.elapsed += f.span.elapsed;
    sum.self_elapsed += f.span.self_elapsed;
    sum.cpu += f.span.cpu;
    sum.self_cpu += f.span.self_cpu;
  } else {
    // One row covers many sub-spans, so its time is the start of the receiving frame. When
    // sub-spans of one key are nested, the summed `elapsed` contains the inner time twice, as the
    // outer total includes it; `self_elapsed` does not.
    db::SubSpan sum;
    sum.job_id = job_id;
    sum.parent_id = t->span.id;
    sum.type = key;
    sum.type_path = key;
    sum.count = 1;
    sum.failed = failed;
    sum.elapsed = f.span.elapsed;
    sum.self_elapsed = f.span.self_elapsed;
    sum.cpu = f.span.cpu;
    sum.self_cpu = f.span.self_cpu;
    sum.time = t->span.start_time;
    t->sub_spans.emplace(key, std::move(sum));
  }
  return out;
}

// Works on the sink and a frame already off the stack, so it can run after the access has ended.
// The span is copied to the sink and stays usable for the caller.
void TraceContext::handle_finished_span(TraceSink& sink, SpanFrame& frame) {
  if (frame.is_sub_span()) return;
  sink.send_span(frame.span);
  sink.send_sub_spans(std::exchange(frame.sub_spans, {}));
}

// ---------------------------------------------------------------------------
// Logs, identity and the worker's base.

std::pair<db::Log, std::string> TraceContext::create_log_impl(std::string scope_name, uint8_t level, std::string msg,
                                                              db::AttribList attribs) const {
  db::Log r;
  r.job_id = job_id;
  // Uses the current frame, not the top, so a record made during a sub-span names the span around
  // it. With no current span the span fields keep their defaults.
  if (current_frame < frames.size()) {
    const SpanFrame& f = frames[current_frame];
    r.span_id = f.span.id;
    r.span_slug = f.slug.empty() ? f.span.name : f.slug;
  }
  r.resource_id = resource_id;
  r.system_name = "pytest";
  r.scope_name = std::move(scope_name);
  r.thread_id = current_thread_id();
  r.time = utc_now();
  r.kind = 0;
  r.level = level;
  r.msg = std::move(msg);
  r.attribs = std::move(attribs);
  return {std::move(r), log_prefix};
}

void TraceContext::log(uint8_t level, std::string msg) {
  auto [record, prefix] = create_log_impl({}, level, std::move(msg), {});
  // Printing comes first because sending moves the record away.
  sink->print_log(record, prefix);
  sink->send_log(std::move(record));
}

void TraceContext::set_identity(std::string prefix, db::Uuid job, db::Uuid resource, std::optional<uint64_t> parent) {
  job_id = job;
  resource_id = resource;
  log_prefix = std::move(prefix);
  parent_span_id = parent;
  if (frames.empty()) return;
  // The other frames refer to span ids, which a new identity leaves unchanged.
  if (parent) frames.front().span.parent_id = *parent;
  for (SpanFrame& f : frames) {
    f.span.resource_id = resource;
    f.span.job_id = job;
    sink->send_span(f.span);
  }
}

void TraceContext::update_base(const infra::ResourceSnapshot& s) {
  const auto mb = [](uint32_t kb) { return static_cast<double>(kb) / 1024.0; };
  // Logged before the assignments, since the text needs the old base.
  log(10, fmt::format("Updating worker base memory, prev={:.1f} priv {:.1f} rss, new={:.1f} priv {:.1f} rss",
                      mb(snapshot_private_kb(worker_base_snapshot)), mb(snapshot_rss_kb(worker_base_snapshot)),
                      mb(snapshot_private_kb(s)), mb(snapshot_rss_kb(s))));
  worker_base_snapshot = s;
  // Drops the usage since the last open or finish: the top span is not charged for it.
  last_snapshot = s;
  txn_base_snapshot = s;
}

BaseMemDelta TraceContext::base_delta(const infra::ResourceSnapshot& s) const {
  const infra::ResourceSnapshot& base = worker_base_snapshot;
  // Subtracted unsigned, then read as signed, so a drop comes out negative: 5000 KB against a base
  // of 5120 KB gives -120.
  return BaseMemDelta{
      static_cast<int32_t>(snapshot_max_rss_low(s) - snapshot_max_rss_low(base)),
      static_cast<int32_t>(snapshot_rss_kb(s) - snapshot_rss_kb(base)),
      static_cast<int32_t>(snapshot_private_kb(s) - snapshot_private_kb(base)),
      static_cast<int32_t>(snapshot_shared_kb(s) - snapshot_shared_kb(base)),
  };
}

TraceParent TraceContext::trace_parent() const {
  TraceParent p;
  p.job_id = job_id;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    auto mode = it->flags.coverage();
    if (!mode || *mode == 0) continue;
    // Index 0 takes the top byte (shift 56) and index 7 the lowest, so id 0x0102030405060708
    // becomes 1, 2 and so on up to 8.
    for (size_t i = 0; i < 8; ++i) p.span_id[i] = static_cast<uint8_t>(it->span.id >> (8 * (7 - i)));
    p.span_key = fmt::format("{}:{}", it->span.type, it->span.name);
    break;
  }
  return p;
}

// ---------------------------------------------------------------------------
// Caller-facing operations.

std::optional<size_t> TraceContext::start_span(db::Span span, std::optional<std::string> slug) {
  auto n = with_trace_context([&](TraceContext& c) { return c.start_span_impl(std::move(span), std::move(slug)); });
  if (!n) return std::nullopt;
  return *n;
}

std::optional<SpanFrame> TraceContext::finish_span(std::optional<SpanResult> result) {
  // The frame is written straight into the caller's value; the sink is kept
  // alive beyond the lease, since sending happens outside it.
  std::optional<SpanFrame> out;
  std::shared_ptr<TraceSink> sink;
  auto done = with_trace_context([&](TraceContext& c) {
    out = c.finish_span_impl(result);
    if (out) sink = c.sink;
  });
  if (!done || !out) return std::nullopt;
  handle_finished_span(*sink, *out);
  // `handle_finished_span` returns early for a sub-span and leaves its map alone; clearing here
  // gives the caller an empty map for both kinds.
  out->sub_spans.clear();
  return out;
}

void TraceContext::set_span_result(SpanResult result) {
  (void)with_trace_context([&](TraceContext& c) {
    if (!c.frames.empty()) c.frames.back().span.result = to_u8(result);
  });
}

bool TraceContext::set_span_result_at(size_t frame_num, SpanResult result) {
  auto ok = with_trace_context([&](TraceContext& c) {
    if (SpanFrame* f = c.frame_at(frame_num)) {
      f->span.result = to_u8(result);
      return true;
    }
    // Goes through `c.log` because the context is already borrowed; another access from this
    // thread would be nested.
    c.log(40, fmt::format("Error setting span result to {}, frame_num: {}", to_u8(result), frame_num));
    return false;
  });
  return ok.value_or(false);
}

void TraceContext::set_span_error_at(size_t frame_num, std::string error) {
  (void)with_trace_context([&](TraceContext& c) {
    if (SpanFrame* f = c.frame_at(frame_num)) f->span.error = std::move(error);
  });
}

void TraceContext::set_current_span_attrib(std::string key, std::string value) {
  (void)with_trace_context([&](TraceContext& c) {
    if (!c.frames.empty()) c.frames.back().span.attribs.insert_or_assign(std::move(key), std::move(value));
  });
}

void TraceContext::add_txn_fixture_time(std::chrono::nanoseconds duration) {
  (void)with_trace_context([&](TraceContext& c) {
    // `txn_frame` outlives its span, so the number may lie past the stack or belong to a later
    // frame. The check of `f->txn` keeps the time off a span that is not TXN.
    if (!c.txn_frame) return;
    SpanFrame* f = c.frame_at(*c.txn_frame);
    if (f != nullptr && f->txn) f->txn->fixture_time += duration;
  });
}

void TraceContext::close(SpanResult result) {
  auto done = with_trace_context([&](TraceContext& c) {
    std::vector<SpanFrame> popped;
    popped.reserve(c.frames.size());
    // Ends because a finish on a non-empty stack pops one frame. Going from the top lets totals
    // and summaries reach the outer frames before those are finished.
    while (!c.frames.empty()) {
      if (auto f = c.finish_span_impl(result)) popped.push_back(std::move(*f));
    }
    return std::pair(std::move(popped), c.sink);
  });
  if (!done) return;
  for (SpanFrame& f : done->first) handle_finished_span(*done->second, f);
}

BaseMemDelta TraceContext::calc_base_delta(const infra::ResourceSnapshot& snapshot) {
  return with_trace_context([&](TraceContext& c) { return c.base_delta(snapshot); }).value_or(BaseMemDelta{});
}

std::optional<std::pair<db::Log, std::string>> TraceContext::create_log(std::string scope_name, uint8_t level,
                                                                        std::string msg, db::AttribList attribs) {
  auto r = with_trace_context([&](TraceContext& c) {
    return c.create_log_impl(std::move(scope_name), level, std::move(msg), std::move(attribs));
  });
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace quon::tracer
