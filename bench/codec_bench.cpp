// Decoding and encoding the scheduler's messages in the compact message
// encoding, in bytes of message per second and heap allocations per message:
// work assignments (200 test tasks with their selection facts), batched finish
// reports (50 tests with their span rows and run-layer payloads), a single
// finish report, and the small messages (task started, work request, steal).
// Each is decoded into the owning message types and into the forms read in
// place that the receivers use. A checked LEB128 loop over the same number of
// varints is the yardstick for what reading varints alone costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "heap_allocs.hpp"
#include "infra/codec.hpp"
#include "scheduler/protocol.hpp"

namespace quon::scheduler {

using jobs::TaskId;
using jobs::WorkerTask;
using jobs::WorkerTaskKind;

namespace {

std::vector<uint8_t> assign_work() {
  Sched2WorkerMsg::AssignWork work;
  for (uint64_t i = 0; i < 200; ++i) {
    WorkerTask t;
    t.kind = WorkerTaskKind::Test;
    t.name = "tests/unit/test_module_" + std::to_string(i / 20) + ".py::TestCase::test_behaviour_" + std::to_string(i) +
             "[param-" + std::to_string(i % 7) + "]";
    t.id = TaskId{i, std::nullopt};
    t.select.baseline_count = 2;
    t.select.selected_count = i % 3 == 0 ? 1 : 0;
    t.select.change_count = static_cast<uint32_t>(i % 5);
    if (i % 3 == 0) t.select.reasons.push_back("pkg/module_" + std::to_string(i) + ".py:func_" + std::to_string(i));
    work.tasks.push_back(std::move(t));
  }
  return Sched2WorkerMsg{std::move(work)}.encode();
}

TaskFinishedMsg finished_report(uint64_t i) {
  TaskFinishedMsg m;
  m.task_id = TaskId{i, i % 4 == 0 ? std::optional<uint64_t>(i / 4) : std::nullopt};
  m.span =
      db::Span::create("test", "tests/unit/test_module_" + std::to_string(i / 10) + ".py::test_" + std::to_string(i));
  m.span.elapsed = 1'234'567 + i;
  m.span.cpu = 987'654 + i;
  m.span.attribs.emplace("worker", std::to_string(i % 8));
  m.payload.assign(200, static_cast<uint8_t>(i));
  return m;
}

std::vector<uint8_t> finished_batch() {
  Worker2SchedMsg::FinishedBatch batch;
  for (uint64_t i = 0; i < 50; ++i) batch.results.push_back(finished_report(i));
  return infra::encode(Worker2SchedMsg{std::move(batch)});
}

std::vector<uint8_t> task_finished() {
  return Worker2SchedMsg{Worker2SchedMsg::TaskFinished{finished_report(7)}}.encode();
}
std::vector<uint8_t> task_started() {
  return Worker2SchedMsg{Worker2SchedMsg::TaskStarted{TaskId{1234, std::nullopt}}}.encode();
}
std::vector<uint8_t> request_work() { return Worker2SchedMsg{Worker2SchedMsg::RequestWork{1500, 40}}.encode(); }
std::vector<uint8_t> steal_work() { return Sched2WorkerMsg{Sched2WorkerMsg::StealWork{12}}.encode(); }

// Decodes `bytes` as one message again and again.
template <class Decode>
void decode_rate(benchmark::State& state, const std::vector<uint8_t>& bytes, Decode decode) {
  const uint64_t allocs_before = g_heap_allocs.load();
  for (auto _ : state) {
    auto m = decode(bytes);
    if (!m) return state.SkipWithError(m.error().to_string().c_str());
    benchmark::DoNotOptimize(m);
  }
  const double allocs = static_cast<double>(g_heap_allocs.load() - allocs_before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["message_bytes"] = static_cast<double>(bytes.size());
  state.counters["allocs_per_msg"] = allocs / static_cast<double>(state.iterations());
}

// Each message decoded into the owning types (BM_Decode_*) and read in place
// as the worker and the scheduler receive them (BM_DecodeView_*).
struct Message {
  const char* name;
  std::vector<uint8_t> (*bytes)();
  bool to_worker;  // a Sched2WorkerMsg, else a Worker2SchedMsg
};
const Message MESSAGES[] = {
    {"AssignWork", assign_work, true},      {"FinishedBatch", finished_batch, false},
    {"TaskFinished", task_finished, false}, {"TaskStarted", task_started, false},
    {"RequestWork", request_work, false},   {"StealWork", steal_work, true},
};

template <class Msg>
void decode_as(benchmark::State& state, const Message& m) {
  decode_rate(state, m.bytes(), [](std::span<const uint8_t> b) { return Msg::decode(b); });
}

[[maybe_unused]] const bool registered = [] {
  for (const Message& m : MESSAGES) {
    benchmark::RegisterBenchmark((std::string("BM_Decode_") + m.name).c_str(), [m](benchmark::State& state) {
      m.to_worker ? decode_as<Sched2WorkerMsg>(state, m) : decode_as<Worker2SchedMsg>(state, m);
    });
  }
  for (const Message& m : MESSAGES) {
    benchmark::RegisterBenchmark((std::string("BM_DecodeView_") + m.name).c_str(), [m](benchmark::State& state) {
      m.to_worker ? decode_as<Sched2WorkerView>(state, m) : decode_as<Worker2SchedView>(state, m);
    });
  }
  return true;
}();

void BM_Encode_AssignWork(benchmark::State& state) {
  const std::vector<uint8_t> bytes = assign_work();
  const Sched2WorkerMsg msg = *Sched2WorkerMsg::decode(bytes);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    msg.encode_into(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Encode_AssignWork);

// The yardstick: 4096 varints of one to three bytes read by a plain checked
// loop, and by the codec's reader.
std::vector<uint8_t> varints() {
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < 4096; ++i) values.push_back((i * 2654435761u) % (i % 3 == 0 ? 100 : 100'000));
  return infra::encode(values);
}

void BM_Varints_PlainLoop(benchmark::State& state) {
  const std::vector<uint8_t> bytes = varints();
  for (auto _ : state) {
    const uint8_t* p = bytes.data() + 2;  // past the count
    const uint8_t* end = bytes.data() + bytes.size();
    uint64_t sum = 0;
    while (p < end) {
      uint64_t v = 0;
      for (unsigned shift = 0;; shift += 7) {
        if (p == end || shift > 63) return state.SkipWithError("bad varint");
        const uint8_t b = *p++;
        v |= uint64_t{b & 0x7Fu} << shift;
        if (b < 0x80) break;
      }
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Varints_PlainLoop);

void BM_Varints_CodecReader(benchmark::State& state) {
  const std::vector<uint8_t> bytes = varints();
  for (auto _ : state) {
    infra::CodecReader r(bytes);
    auto n = r.len();
    uint64_t sum = 0;
    for (uint64_t i = 0; i < *n; ++i) {
      auto v = r.varint<uint64_t>();
      if (!v) return state.SkipWithError("bad varint");
      sum += *v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Varints_CodecReader);

}  // namespace
}  // namespace quon::scheduler

BENCHMARK_MAIN();
