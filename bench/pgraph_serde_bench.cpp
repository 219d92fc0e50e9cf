// The program graph's encoding and its compressed payloads, on a graph of
// 20,000 code units (400 modules of 50 units in one environment, symbols in
// every module, 2,000 test spans whose collectors reach 40 units, 4 symbols
// and a fixture each, line probes for every module).
//
// Each benchmark reports throughput over the uncompressed graph stream
// (bytes_per_second) and, for the compressed ones, `compressed_bytes` and
// `ratio`: the stream alone, Zstandard at the payload level 1 and the
// baseline level 3, and LZ4 frames; decoding reads back through a fresh
// session each time.
#include <benchmark/benchmark.h>

#include "core/compress.hpp"
#include "core/pgraph.hpp"
#include "core/pgraph_serde.hpp"
#include "env/roots/source_root.hpp"

namespace quon::core {
namespace {

using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;

constexpr int MODULES = 400;
constexpr int UNITS_PER_MODULE = 50;
constexpr int TESTS = 2000;

jobs::JobRef bench_job() {
  jobs::JobRef job;
  job.pretty_id = std::string("j1.1");
  job.project_uri = std::string("gh/acme/app");
  job.version = std::string("1");
  return job;
}

// `arena` must stay declared before `graph`, whose initialiser uses it; members are initialised in
// the order of declaration.
struct BigGraph {
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  PGraph graph{arena, bench_job()};

  BigGraph() {
    env::SourceRootRegistry::init();
    const env::SourceRootRef project = env::SourceRootRegistry::global().intern(env::SourceRoot::uri("gh/acme/app"));
    ModuleEnv* menv = graph.records.make<ModuleEnv>(*arena);
    menv->import_path.push(graph.records.make<ImportDir>(ImportDir{project, "src"}));
    graph.module_envs.push(menv);
    std::vector<CodeUnit*> units;
    std::vector<SymbolCore*> symbols;
    for (int m = 0; m < MODULES; ++m) {
      // Twenty modules share a subpackage: module 45 is pkg.sub2.mod45 at pkg/sub2/mod45.py. Name
      // and path must be changed together.
      const std::string name = fmt::format("pkg.sub{}.mod{}", m / 20, m);
      const std::string path = fmt::format("pkg/sub{}/mod{}.py", m / 20, m);
      ModuleCore* core = graph.records.make<ModuleCore>(
          ModuleCore::create(*arena, *ModuleInit::create(name, menv), env::RootedPathBuf{path, project},
                             ModuleHash::create("gh/acme/app", path, name)));
      FileModuleCore* mod =
          graph.records.make<FileModuleCore>(*arena, core, SourceOffset{UNITS_PER_MODULE * 40}, GitHash::blob(path));
      graph.modules.push(mod);
      // 100 entries per module, which covers the probe numbers used below: the tests take t % 100,
      // and the line probes go up to 20.
      mod->probe_offsets.resize(UNITS_PER_MODULE * 2);
      for (int u = 0; u < UNITS_PER_MODULE; ++u) {
        // Units start 40 apart, at 0, 40 and so on up to 1960, which stays below the module's
        // 2000. Every third one, 17 of the 50, is a function.
        CodeUnit* unit = append_unit(graph.records, mod, SourceOffset{static_cast<uint32_t>(u * 40)},
                                     u % 3 == 0 ? CodeUnit::FUNCTION : 0);
        // The module number fills the upper 64 bits. The product wraps at 32 bits, but the
        // multiplier is odd, so different units keep different lower halves: unit 1 gives
        // 2654435761, unit 2 gives 1013904226. No two units of the graph share a hash.
        unit->hash = (infra::u128{static_cast<uint64_t>(m)} << 64) | static_cast<uint64_t>(u * 2654435761u);
        // The names name_0 to name_49 recur in each module, while the symbol records are separate,
        // so the stream has many records sharing few names.
        SymbolCore* sym = graph.records.make<SymbolCore>(SymbolCore{arena->intern_str(fmt::format("name_{}", u)), 0});
        core->symtable.defs.insert_check(sym);
        unit->assigns.insert_check(sym);
        // Refers to a symbol made earlier, about 7/11 of the way through the list. With 100
        // symbols so far the index is 63, which is name_13 of module 1. As `sym` is appended only
        // afterwards, a unit does not use its own symbol this way, and the very first unit uses
        // none.
        if (!symbols.empty()) unit->uses.insert_check(symbols[(symbols.size() * 7) / 11]);
        units.push_back(unit);
        symbols.push_back(sym);
      }
      graph.line_probes.get_or_insert(mod) = {0, 3, 7, 11, 20};
    }
    // Made before the tests, since each test span records a call to it.
    CoverageSpan* fixture = graph.insert_span(CoverageSpan::create(*arena, "fixture", "db", {}, "db"));
    fixture->collector.covered = true;
    for (int t = 0; t < TESTS; ++t) {
      const std::string name = fmt::format("tests/test_mod{}.py::test_case_{}", t % 100, t);
      CoverageSpan* span = graph.insert_span(CoverageSpan::create(*arena, "test", name, {}, name));
      // The stride 977 has no common factor with the 20,000 units, so the 40 picks of a test are
      // all different and spread over many modules. Test 0 takes units 0, 977, 1954 and so on, and
      // wraps at k = 21 to unit 517.
      for (int k = 0; k < 40; ++k) span->collector.add_callee(units[(t * 131 + k * 977) % units.size()]);
      for (int k = 0; k < 4; ++k) span->collector.add_symbol_read(symbols[(t * 17 + k * 4093) % symbols.size()]);
      // Test 150 marks probe 50 in the module of unit 150, which is module 3. With 2,000 tests
      // only the first 40 modules get such probes.
      span->collector.add_probe(units[t % units.size()]->module, static_cast<uint32_t>(t % 100));
      span->collector.add_called_span(fixture);
    }
  }
};

// Built once, on the first call, and shared by all benchmarks. Each of them calls `stream_bytes`
// before its timed loop, which keeps the building out of the measured time.
BigGraph& big_graph() {
  static BigGraph g;
  return g;
}

std::vector<uint8_t> stream_bytes() {
  std::vector<uint8_t> out;
  graph_serde::VecWriter w(out);
  graph_serde::Sink sink(w);
  SerializeSession s;
  (void)graph_serde::serialize(big_graph().graph, s, sink);
  (void)sink.flush();
  return out;
}

std::vector<uint8_t> zstd_at(int level) {
  std::vector<uint8_t> out;
  auto w = ZstdWriter::create(out, level);
  graph_serde::Sink sink(**w);
  SerializeSession s;
  (void)graph_serde::serialize(big_graph().graph, s, sink);
  (void)sink.flush();
  (void)(*w)->finish();
  // The order above matters: the sink must hand over its buffered bytes before `finish` ends the
  // compressed frame, and both must be done before `out` is returned.
  return out;
}

// Level 0 stands for LZ4.
std::vector<uint8_t> payload(int level) {
  if (level == 0) {
    SerializeSession s;
    return *compress(big_graph().graph, s, CompressType::Lz4);
  }
  return zstd_at(level);
}

// Throughput is counted on the uncompressed stream for all formats, so their speeds compare
// directly. A stream of 10 MB compressed to 2.5 MB has a ratio of 4.
void report(benchmark::State& state, size_t stream, size_t compressed) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream));
  state.counters["compressed_bytes"] = static_cast<double>(compressed);
  state.counters["ratio"] = static_cast<double>(stream) / static_cast<double>(compressed);
}

void BM_Encode(benchmark::State& state) {
  const size_t stream = stream_bytes().size();
  for (auto _ : state) benchmark::DoNotOptimize(stream_bytes());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream));
  state.counters["stream_bytes"] = static_cast<double>(stream);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::vector<uint8_t> bytes = stream_bytes();
  for (auto _ : state) {
    DeserializeSession s(infra::StableAlloc::create());
    graph_serde::SpanReader r(bytes);
    graph_serde::Source in(r);
    auto g = graph_serde::deserialize<PGraph>(s, in);
    if (!g) {
      state.SkipWithError(g.error().to_string().c_str());
      // The library requires leaving the loop after SkipWithError; it does not end the loop by
      // itself.
      break;
    }
    benchmark::DoNotOptimize(g);
    // The session is moved from here, so this must stay its last use. The handover is inside the
    // loop and counts in the decoding time.
    adopt_session_records(*g, std::move(s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Compress(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const size_t stream = stream_bytes().size();
  size_t compressed = 0;
  for (auto _ : state) {
    // Each pass serializes the graph again, so the time is that of encoding and compressing
    // together; BM_Encode gives the share of the encoding.
    std::vector<uint8_t> out = payload(level);
    compressed = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(level == 0 ? "lz4" : fmt::format("zstd level {}", level));
  report(state, stream, compressed);
}
BENCHMARK(BM_Compress)->Arg(1)->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Decompress(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const size_t stream = stream_bytes().size();
  const std::vector<uint8_t> bytes = payload(level);
  // Must agree with the choice in `payload`, where level 0 means LZ4 and other levels Zstandard.
  const CompressType type = level == 0 ? CompressType::Lz4 : CompressType::Zstd;
  for (auto _ : state) {
    DeserializeSession s(infra::StableAlloc::create());
    auto g = decompress<PGraph>(s, bytes, type);
    if (!g) {
      state.SkipWithError(g.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(g);
    adopt_session_records(*g, std::move(s));
  }
  state.SetLabel(level == 0 ? "lz4" : fmt::format("zstd level {}", level));
  report(state, stream, bytes.size());
}
BENCHMARK(BM_Decompress)->Arg(1)->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond);

// The decompressor alone behind the stream's 8 KiB source: every byte read
// through the source without decoding a value (zero: the plain stream).
void BM_ReadThroughSource(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const std::vector<uint8_t> stream = stream_bytes();
  const std::vector<uint8_t> bytes = level < 0 ? stream : payload(level);
  const CompressType type = level == 0 ? CompressType::Lz4 : CompressType::Zstd;
  std::array<uint8_t, 64> word;
  for (auto _ : state) {
    // Held through the common base, so the reading loop below is the same for the plain, LZ4 and
    // Zstandard forms.
    std::unique_ptr<graph_serde::ByteReader> reader;
    if (level < 0) {
      reader = std::make_unique<graph_serde::SpanReader>(bytes);
    } else {
      auto r = FrameReader::create(type, bytes, MAX_GRAPH_STREAM_BYTES);
      if (!r) return state.SkipWithError(r.error().to_string().c_str());
      reader = std::move(*r);
    }
    graph_serde::Source in(*reader);
    // The number of reads follows from the uncompressed size, so each form delivers the same
    // amount. Only whole blocks of 64 bytes are read: a stream of 200 bytes would take three reads
    // and leave its last 8 bytes.
    for (size_t at = 0; at + word.size() <= stream.size(); at += word.size()) {
      if (auto r = in.read_exact(word.data(), word.size()); !r)
        return state.SkipWithError(r.error().to_string().c_str());
    }
    benchmark::DoNotOptimize(word);
  }
  state.SetLabel(level < 0 ? "plain" : level == 0 ? "lz4" : fmt::format("zstd level {}", level));
  report(state, stream.size(), bytes.size());
}
BENCHMARK(BM_ReadThroughSource)->Arg(-1)->Arg(1)->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quon::core

BENCHMARK_MAIN();
