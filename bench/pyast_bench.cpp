// Throughput of the Python parser over a set of source files: the tokenizer
// alone and the whole parse into the typed tree.
// The files are listed, one path a line, in the file named by the environment
// variable QUON_PYAST_BENCH_FILES; bench/pyast_bench.py fills it (a standard
// library or a corpus folder) and measures CPython's ast.parse beside.
// QUON_PYAST_BENCH_VERSION=3.N selects the grammar (default 3.13).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "py/ast/parser.hpp"

namespace {

using namespace quon::py::ast;

const std::vector<std::string>& sources() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    const char* list = std::getenv("QUON_PYAST_BENCH_FILES");
    if (!list) return out;
    std::ifstream in(list);
    std::string path;
    while (std::getline(in, path)) {
      std::ifstream f(path, std::ios::binary);
      std::ostringstream ss;
      ss << f.rdbuf();
      out.push_back(std::move(ss).str());
    }
    return out;
  }();
  return files;
}

Version version() {
  Version v;
  if (const char* s = std::getenv("QUON_PYAST_BENCH_VERSION"); s && std::string_view(s).starts_with("3.")) {
    v.minor = std::atoi(s + 2);
  }
  return v;
}

int64_t total_bytes() {
  int64_t n = 0;
  for (const std::string& s : sources()) n += static_cast<int64_t>(s.size());
  return n;
}

void BM_Tokenize(benchmark::State& state) {
  if (sources().empty()) return state.SkipWithError("set QUON_PYAST_BENCH_FILES to a list of .py files");
  std::vector<Token> tokens;
  const Version v = version();
  for (auto _ : state) {
    for (const std::string& s : sources()) {
      auto ok = tokenize(s, s.starts_with("\xEF\xBB\xBF") ? 3 : 0, v, tokens);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Parse(benchmark::State& state) {
  if (sources().empty()) return state.SkipWithError("set QUON_PYAST_BENCH_FILES to a list of .py files");
  Parser parser;
  const Version v = version();
  int64_t failed = 0;
  size_t arena = 0;
  for (auto _ : state) {
    failed = 0;
    arena = 0;
    for (const std::string& s : sources()) {
      auto tree = parser.parse_module(s, v);
      failed += !tree;
      if (tree) arena += tree->arena().bytes_used();
      benchmark::DoNotOptimize(tree);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.counters["files"] = static_cast<double>(sources().size());
  state.counters["rejected"] = static_cast<double>(failed);
  state.counters["arena_per_byte"] = static_cast<double>(arena) / static_cast<double>(total_bytes());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
