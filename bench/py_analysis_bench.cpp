// Throughput of the statement analysis (canonical text, code units and their
// hashes), parse included, beside the parse alone, over the same files in one
// run. The files are listed, one path a line, in the file named by the
// environment variable QUON_PYAST_BENCH_FILES; bench/py_analysis_bench.py sets
// it to the standard library of CPython 3.12.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_files.hpp"

#include "py/ast/parser.hpp"
#include "py/unit_dump.hpp"

namespace {

using quon::bench::bench_sources;
using quon::bench::bench_total_bytes;

void BM_Parse(benchmark::State& state) {
  if (bench_sources().empty()) return state.SkipWithError("set QUON_PYAST_BENCH_FILES to a list of .py files");
  quon::py::ast::Parser parser;
  for (auto _ : state) {
    for (const std::string& s : bench_sources()) {
      auto tree = parser.parse_module(s);
      benchmark::DoNotOptimize(tree);
    }
  }
  state.SetBytesProcessed(state.iterations() * bench_total_bytes());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseAndAnalyse(benchmark::State& state) {
  if (bench_sources().empty()) return state.SkipWithError("set QUON_PYAST_BENCH_FILES to a list of .py files");
  quon::py::ast::Parser parser;
  int64_t units = 0;
  int64_t text = 0;
  for (auto _ : state) {
    units = 0;
    text = 0;
    for (const std::string& s : bench_sources()) {
      auto file = quon::py::analyse_source(parser, s);
      if (!file) continue;
      units += static_cast<int64_t>(file->module().units.len());
      text += static_cast<int64_t>(file->analysis.text.size());
      benchmark::DoNotOptimize(file);
    }
  }
  state.SetBytesProcessed(state.iterations() * bench_total_bytes());
  state.counters["units"] = static_cast<double>(units);
  state.counters["text_MB"] = static_cast<double>(text) / 1e6;
}
BENCHMARK(BM_ParseAndAnalyse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
