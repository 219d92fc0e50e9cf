// What a producer pays to hand a record to telemetry (buffered before the
// sender is configured, queued on the channel after), and what one console
// line costs to format, beside a bare fmt::format of the same fields.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tracer/console_logger.hpp"
#include "tracer/tele_sender.hpp"

namespace {

using namespace quon;

db::Log sample_log() {
  db::Log l;
  l.span_id = 123456789;
  l.span_slug = "load_modules";
  l.system_name = "pytest";
  l.scope_name = "quon_core::session";
  l.thread_id = 4711;
  l.level = 20;
  l.msg = "loaded 1234 modules in 0.8s";
  l.attribs = {{"path", "\"src/pkg/module.py\""}};
  return l;
}

void BM_SendBuffering(benchmark::State& state) {
  tracer::TeleSender tele;
  const db::Log l = sample_log();
  for (auto _ : state) tele.send_log(l);
}
// The buffer and the queue keep every record: a fixed count bounds the memory.
BENCHMARK(BM_SendBuffering)->Iterations(200000);

void BM_SendConnected(benchmark::State& state) {
  tracer::TeleSender tele;
  env::RoleConfig role;
  role.env.typ = env::EnvType::DockerCompose;
  tele.configure(role, tracer::TracerConfig{}, db::Uuid{});  // no thread: the channel only queues
  const db::Log l = sample_log();
  for (auto _ : state) tele.send_log(l);
}
BENCHMARK(BM_SendConnected)->Iterations(200000);

void BM_FormatConsoleLine(benchmark::State& state) {
  const db::Log l = sample_log();
  tracer::LineTime t;
  t.start = db::UtcTime(std::chrono::seconds(1'700'000'000));
  t.now = t.start + std::chrono::milliseconds(187'500);
  for (auto _ : state) benchmark::DoNotOptimize(tracer::format_line(l, "master", t));
}
BENCHMARK(BM_FormatConsoleLine);

void BM_PlainFormatSameFields(benchmark::State& state) {
  const db::Log l = sample_log();
  for (auto _ : state)
    benchmark::DoNotOptimize(fmt::format("{} {}.t{} {} {} {} {}\n", "00:03:07.500", "master", l.thread_id, l.span_slug,
                                         l.level, l.scope_name, l.msg));
}
BENCHMARK(BM_PlainFormatSameFields);

}  // namespace

BENCHMARK_MAIN();
