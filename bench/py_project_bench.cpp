// Whole-project load (parse, analyse, bind imports, resolve uses) of the
// project in the directory named by QUON_PROJECT_BENCH_DIR, beside the parse
// alone of the same files, in one run. The directory holds
// `.quon/config.yaml`; bench/py_project_bench.py prepares the standard
// library of CPython 3.12 and the largest of the real test projects that
// way and reports files/s and MB/s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "infra/log.hpp"
#include "py/ast/parser.hpp"
#include "py/project_load.hpp"

namespace {

namespace fs = std::filesystem;

const char* project_dir() { return std::getenv("QUON_PROJECT_BENCH_DIR"); }

// The project's .py files, as the whole-project load finds them.
const std::vector<std::string>& sources() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    if (project_dir() == nullptr) return out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(project_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (it->is_directory()) {
        if (name.starts_with(".") || name == "__pycache__" || name.find("venv") != std::string::npos)
          it.disable_recursion_pending();
        continue;
      }
      if (!name.ends_with(".py")) continue;
      std::ifstream f(it->path(), std::ios::binary);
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

void counters(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sources().size()));
  state.counters["files"] = static_cast<double>(sources().size());
}

void BM_ParseOnly(benchmark::State& state) {
  if (sources().empty()) return state.SkipWithError("set QUON_PROJECT_BENCH_DIR to a project directory");
  quon::py::ast::Parser parser;
  for (auto _ : state) {
    for (const std::string& s : sources()) {
      auto tree = parser.parse_module(s);
      benchmark::DoNotOptimize(tree);
    }
  }
  counters(state);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ProjectLoad(benchmark::State& state) {
  if (sources().empty()) return state.SkipWithError("set QUON_PROJECT_BENCH_DIR to a project directory");
  quon::log::set_threshold(quon::log::CRITICAL);
  size_t modules = 0;
  for (auto _ : state) {
    auto session = quon::py::open_project_session(project_dir(), 12, {});
    if (!session) return state.SkipWithError(session.error().c_str());
    quon::py::load_project_files(**session, project_dir());
    modules = (*session)->source_modules().borrow()->size();
    benchmark::DoNotOptimize(session);
  }
  counters(state);
  state.counters["modules"] = static_cast<double>(modules);
}
BENCHMARK(BM_ProjectLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
