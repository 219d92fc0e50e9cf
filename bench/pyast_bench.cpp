// Throughput of the Python parser front end over a set of source files:
// tree-sitter's parse alone, and parse plus lowering into the typed tree.
// The files are listed, one path a line, in the file named by the environment
// variable QUON_PYAST_BENCH_FILES; bench/pyast_bench.py sets it to the
// standard library of CPython 3.12 and measures CPython's ast.parse beside.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "py/ast/parser.hpp"

namespace {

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

int64_t total_bytes() {
  int64_t n = 0;
  for (const std::string& s : sources()) n += static_cast<int64_t>(s.size());
  return n;
}

void BM_TreeSitterParse(benchmark::State& state) {
  if (sources().empty()) return state.SkipWithError("set QUON_PYAST_BENCH_FILES to a list of .py files");
  quon::py::ast::Parser parser;
  for (auto _ : state)
    for (const std::string& s : sources()) benchmark::DoNotOptimize(parser.parse_raw(s));
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_TreeSitterParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseAndLower(benchmark::State& state) {
  if (sources().empty()) return state.SkipWithError("set QUON_PYAST_BENCH_FILES to a list of .py files");
  quon::py::ast::Parser parser;
  int64_t failed = 0;
  for (auto _ : state) {
    failed = 0;
    for (const std::string& s : sources()) {
      auto tree = parser.parse_module(s);
      failed += !tree;
      benchmark::DoNotOptimize(tree);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.counters["files"] = static_cast<double>(sources().size());
  state.counters["rejected"] = static_cast<double>(failed);
}
BENCHMARK(BM_ParseAndLower)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
