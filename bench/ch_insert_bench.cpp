// Inserting span rows into a real ClickHouse engine (libchdb behind the test
// front): 100,000 rows per insert, with LZ4-compressed request bodies (plain
// HTTP, as in compose and k8s environments) and uncompressed (HTTP/2 through
// nghttpx, as in the local environment). Reports rows per second; the
// encode-only cases measure the client's own share (rows to RowBinary, LZ4
// blocks) without the network and the server.
#include <benchmark/benchmark.h>

#include "api/ch_compress.hpp"
#include "api/testing/ch_peer.hpp"
#include "db/span.hpp"
#include "db/testing/sample_spans.hpp"

namespace {

using namespace quon;
constexpr size_t ROWS = 100'000;

const std::vector<db::Span>& spans() {
  static const std::vector<db::Span> rows = db::testing::sample_spans(ROWS);
  return rows;
}

api::testing::Peer& peer() {
  static api::testing::Peer p;
  return p;
}

void insert_spans(benchmark::State& state, env::EnvType typ, std::string addr) {
  auto ch = api::ChClientSync::create(peer().role(typ, std::move(addr))).value();
  const auto& rows = spans();
  for (auto _ : state) {
    auto r = ch.insert<db::Span>("spans", rows);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    (void)ch.query("TRUNCATE TABLE spans").execute(*ch.runtime());
    state.ResumeTiming();
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(ROWS * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_InsertSpansCompressed(benchmark::State& state) {
  insert_spans(state, env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer().front_port));
}
BENCHMARK(BM_InsertSpansCompressed)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_InsertSpansUncompressed(benchmark::State& state) {
  insert_spans(state, env::EnvType::Local, fmt::format("http://127.0.0.1:{}", peer().h2c_port));
}
BENCHMARK(BM_InsertSpansUncompressed)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void encode_spans(benchmark::State& state, bool compress) {
  const auto& rows = spans();
  std::vector<uint8_t> body;
  std::string framed;
  for (auto _ : state) {
    body.clear();
    framed.clear();
    db::RowBinaryWriter w(body);
    for (const auto& s : rows) (void)db::write_row(w, s);
    if (compress) api::compress_blocks(body, framed);
    benchmark::DoNotOptimize(body.data());
    benchmark::DoNotOptimize(framed.data());
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(ROWS * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["body_bytes"] = static_cast<double>(compress ? framed.size() : body.size());
}

void BM_EncodeSpansCompressed(benchmark::State& state) { encode_spans(state, true); }
BENCHMARK(BM_EncodeSpansCompressed)->Unit(benchmark::kMillisecond);
void BM_EncodeSpansUncompressed(benchmark::State& state) { encode_spans(state, false); }
BENCHMARK(BM_EncodeSpansUncompressed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
