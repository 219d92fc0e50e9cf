// Span open and finish on a thread's own trace context, with the real
// resource snapshots: the cost every measured span pays. Beside them, one
// console line formatted (elapsed time, padded columns, styles, two
// attributes) and, for scale, a plain format of the same fields.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tracer/console_logger.hpp"

#include "infra/resource_monitor.hpp"
#include "tracer/span_handles.hpp"
#include "tracer/trace_access.hpp"

namespace {

using namespace quon;
using tracer::SpanFlags;

// Measures with the process's resource usage and discards what is sent.
class NullSink : public tracer::TraceSink {
 public:
  infra::ResourceSnapshot snapshot() override { return infra::ResourceMonitor::snapshot(); }
  // Reports no connection, and the send and print methods below drop their arguments, so the
  // figures hold no transport or output cost.
  bool connected() const override { return false; }
  void send_span(db::Span) override {}
  void send_sub_spans(tracer::SubSpanMap) override {}
  void send_log(db::Log) override {}
  void send_resource(db::Resource) override {}
  void print_log(const db::Log&, std::string_view) override {}
  db::Resource create_resource(std::string, db::StringMap) override { return {}; }
};

// Gives the calling thread its own context and opens a root span that stays open through the loop,
// so the measured spans are opened beneath it. Pair each call with `unbind`.
void bind_local() {
  auto sink = std::make_shared<NullSink>();
  (void)tracer::set_trace_context(tracer::TraceContext(sink, sink->snapshot(), "bench", {}, {}));
  tracer::TraceContext::start_span(db::Span::create("session", "root"));
}

void unbind() {
  // Closing acts on the thread's current context, so it must come before the null binding that
  // removes it.
  tracer::TraceContext::close(tracer::SpanResult::OK);
  (void)tracer::bind_shared_trace_context(nullptr);
}

// The snapshot alone, for reference: open and finish take one each.
void BM_Snapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(infra::ResourceMonitor::snapshot());
}
BENCHMARK(BM_Snapshot);

// An iteration includes creating the span and two snapshots. Subtracting twice the BM_Snapshot
// time leaves roughly the cost of the tracing itself.
void BM_StartFinishSpan(benchmark::State& state) {
  bind_local();
  for (auto _ : state) {
    tracer::TraceContext::start_span(db::Span::create("test", "test_name"));
    benchmark::DoNotOptimize(tracer::TraceContext::finish_span(tracer::SpanResult::OK));
  }
  unbind();
}
BENCHMARK(BM_StartFinishSpan);

// Times an outer span with one sub-span inside it. The difference from BM_StartFinishSpan is about
// what the sub-span adds.
void BM_SubSpanFold(benchmark::State& state) {
  bind_local();
  for (auto _ : state) {
    tracer::TraceContext::start_span(db::Span::create("test", "t"));
    db::Span sub = db::Span::create("db", "query");
    // Set before the start call, because the span is moved into it.
    sub.flags = SpanFlags::SUB_SPAN;
    tracer::TraceContext::start_span(std::move(sub));
    // Spans finish innermost first: this call ends the sub-span and the next one ends the outer
    // test span.
    benchmark::DoNotOptimize(tracer::TraceContext::finish_span());
    tracer::TraceContext::finish_span();
  }
  unbind();
}
BENCHMARK(BM_SubSpanFold);

// The same open and finish through the callback form: the callback sets the result on its handle,
// and no explicit finish is needed here.
void BM_WithSpan(benchmark::State& state) {
  bind_local();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracer::with_span(db::Span::create("load", "step"), [](tracer::SpanRef s) {
      s.set_result(tracer::SpanResult::OK);
      return 1;
    }));
  }
  unbind();
}
BENCHMARK(BM_WithSpan);

// Both line benchmarks format this record, so their times compare like with like. The job value
// carries its own quotes, while the modules value has none.
db::Log console_record() {
  db::Log r;
  r.span_slug = "load_modules";
  r.scope_name = "quon_engine::core::pgraph";
  r.thread_id = 259;
  r.level = 20;
  r.msg = "Baseline saved, compressed=4679kb time=0.231s";
  r.attribs = {{"job", "\"j1.17\""}, {"modules", "400"}};
  return r;
}

void BM_ConsoleLine(benchmark::State& state) {
  const db::Log r = console_record();
  tracer::LineTime t;
  t.start = tracer::process_start();
  // A fixed offset keeps clock reads out of the loop and the elapsed time the same for each line.
  t.now = t.start + std::chrono::milliseconds(187'500);
  for (auto _ : state) benchmark::DoNotOptimize(tracer::format_line(r, "master", t));
}
BENCHMARK(BM_ConsoleLine);

void BM_PlainLine(benchmark::State& state) {
  const db::Log r = console_record();
  // Splits into 0 hours, 187500 / 60000 = 3 minutes, 187 % 60 = 7 seconds and 500 ms, printed as
  // 00:03:07.500.
  const int64_t ms = 187'500;
  for (auto _ : state) {
    std::string line =
        fmt::format("{:02}:{:02}:{:02}.{:03} {}.t{} {} {} {} {}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                    ms % 1000, "master", r.thread_id, r.span_slug, r.level, r.scope_name, r.msg);
    // Attributes are appended to the same string, as in ` modules=400`, so their cost counts here
    // too.
    for (const auto& [k, v] : r.attribs) fmt::format_to(std::back_inserter(line), " {}={}", k, v);
    line += '\n';
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PlainLine);

}  // namespace

BENCHMARK_MAIN();
