// Throughput of the Python parser over a set of source files: the tokenizer
// alone and the whole parse into the typed tree.
// The files are listed, one path a line, in the file named by the environment
// variable QUON_PYAST_BENCH_FILES; bench/pyast_bench.py fills it (a standard
// library or a corpus folder) and measures CPython's ast.parse beside.
// QUON_PYAST_BENCH_VERSION=3.N selects the grammar (default 3.13).
//
// Hostile sources need no file list: BM_HugeIntLiteral parses one integer
// literal of a million digits in a power-of-two base (CPython takes 11-35 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "py/ast/parser.hpp"

namespace {

using namespace quon::py::ast;

using quon::bench::bench_sources;
using quon::bench::bench_total_bytes;

Version version() {
  Version v;
  if (const char* s = std::getenv("QUON_PYAST_BENCH_VERSION"); s && std::string_view(s).starts_with("3.")) {
    v.minor = std::atoi(s + 2);
  }
  return v;
}

void BM_Tokenize(benchmark::State& state) {
  if (bench_sources().empty()) return state.SkipWithError("set QUON_PYAST_BENCH_FILES to a list of .py files");
  std::vector<Token> tokens;
  const Version v = version();
  for (auto _ : state) {
    for (const std::string& s : bench_sources()) {
      auto ok = tokenize(s, s.starts_with("\xEF\xBB\xBF") ? 3 : 0, v, tokens);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetBytesProcessed(state.iterations() * bench_total_bytes());
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Parse(benchmark::State& state) {
  if (bench_sources().empty()) return state.SkipWithError("set QUON_PYAST_BENCH_FILES to a list of .py files");
  Parser parser;
  const Version v = version();
  int64_t failed = 0;
  size_t arena = 0;
  for (auto _ : state) {
    failed = 0;
    arena = 0;
    for (const std::string& s : bench_sources()) {
      auto tree = parser.parse_module(s, v);
      failed += !tree;
      if (tree) arena += tree->arena().bytes_used();
      benchmark::DoNotOptimize(tree);
    }
  }
  state.SetBytesProcessed(state.iterations() * bench_total_bytes());
  state.counters["files"] = static_cast<double>(bench_sources().size());
  state.counters["rejected"] = static_cast<double>(failed);
  state.counters["arena_per_byte"] = static_cast<double>(arena) / static_cast<double>(bench_total_bytes());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// `x = 0x<digits>` (or 0o, 0b) with state.range(1) digits.
void BM_HugeIntLiteral(benchmark::State& state) {
  static constexpr std::string_view prefixes[] = {"0x", "0o", "0b"};
  static constexpr char digits[] = {'f', '7', '1'};
  const auto base = static_cast<size_t>(state.range(0));
  const std::string source =
      "x = " + std::string(prefixes[base]) + std::string(static_cast<size_t>(state.range(1)), digits[base]) + "\n";
  Parser parser;
  for (auto _ : state) {
    auto tree = parser.parse_module(source, Version{});
    if (!tree) return state.SkipWithError(tree.error().message.c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_HugeIntLiteral)
    ->ArgNames({"base", "digits"})
    ->Args({0, 300000})
    ->Args({0, 1000000})
    ->Args({1, 1000000})
    ->Args({2, 1000000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
