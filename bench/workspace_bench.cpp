// The workspace's per-module lookups: `resolve_path` (run for every module
// file the Python session meets) over a handful of nested projects and a
// dependencies directory, beside the same scan written with
// std::filesystem::path::lexically_relative; and `get_root_path` /
// `should_analyze_python`, one lookup by root identity.
//
// Each benchmark reports `heap_allocs/op`, ordinary heap allocations per
// operation (counted through heap_allocs.hpp); the workspace's lookups are
// meant to allocate nothing.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "env/workspace.hpp"
#include "heap_allocs.hpp"
#include "infra/log.hpp"

namespace quon::env {
namespace {

namespace fs = std::filesystem;

void report_allocs(benchmark::State& state, uint64_t before, uint64_t ops) {
  state.counters["heap_allocs/op"] =
      benchmark::Counter(double(g_heap_allocs.load() - before) / double(ops == 0 ? 1 : ops));
}

// A workspace of six projects (a root with nested services), a dependencies
// directory, and module paths spread over them and the system.
struct Fixture {
  fs::path dir;
  Workspace ws;
  std::vector<std::string> modules;

  static Fixture& get() {
    static Fixture f = make();
    return f;
  }

  static Fixture make() {
    std::string tmpl = (fs::temp_directory_path() / "quon-ws-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    fs::path dir = fs::canonical(tmpl);
    const char* projects[] = {"", "services/api", "services/worker", "libs/core", "libs/core/plugins", "tools"};
    for (const char* p : projects) {
      fs::path d = dir / "repo" / p;
      fs::create_directories(d / ".quon");
      std::ofstream(d / ".quon" / "config.yaml") << "project:\n  uri: \"bench/" << p << "\"\n";
    }
    fs::create_directories(dir / "repo" / ".venv");
    log::set_threshold(log::CRITICAL);
    auto ws = Workspace::create(dir / "repo");
    if (!ws) std::abort();
    for (const char* p : projects) ws->load_projects(dir / "repo" / p);
    ws->set_deps_dir(dir / "repo" / ".venv");
    std::vector<std::string> modules;
    const std::string r = (dir / "repo").string();
    for (const char* p : {"/services/api/app/views.py", "/services/worker/jobs/run.py", "/libs/core/plugins/x/y.py",
                          "/libs/core/model.py", "/tools/lint.py", "/conftest.py",
                          "/.venv/lib/python3.12/site-packages/pytest/__init__.py"})
      modules.push_back(r + p);
    modules.push_back("/usr/lib/python3.12/os.py");
    return Fixture{dir, std::move(*ws), std::move(modules)};
  }
};

void BM_ResolvePath_Workspace(benchmark::State& state) {
  Fixture& f = Fixture::get();
  uint64_t ops = 0;
  const uint64_t before = g_heap_allocs.load();
  for (auto _ : state) {
    for (const std::string& m : f.modules) {
      RootedPath p = f.ws.resolve_path(m);
      benchmark::DoNotOptimize(p);
    }
    ops += f.modules.size();
  }
  report_allocs(state, before, ops);
  state.SetItemsProcessed(static_cast<int64_t>(ops));
}
BENCHMARK(BM_ResolvePath_Workspace);

// The same scan with std::filesystem: a relative path per candidate root.
void BM_ResolvePath_LexicallyRelative(benchmark::State& state) {
  Fixture& f = Fixture::get();
  std::vector<fs::path> roots{f.ws.deps_dir()};
  for (const auto& p : f.ws.projects()) roots.push_back(p->root);
  uint64_t ops = 0;
  const uint64_t before = g_heap_allocs.load();
  for (auto _ : state) {
    for (const std::string& m : f.modules) {
      fs::path path(m);
      fs::path rest = path;
      for (const fs::path& root : roots) {
        fs::path rel = path.lexically_relative(root);
        if (!rel.empty() && *rel.begin() != "..") {
          rest = std::move(rel);
          break;
        }
      }
      benchmark::DoNotOptimize(rest);
    }
    ops += f.modules.size();
  }
  report_allocs(state, before, ops);
  state.SetItemsProcessed(static_cast<int64_t>(ops));
}
BENCHMARK(BM_ResolvePath_LexicallyRelative);

void BM_RootLookups_Workspace(benchmark::State& state) {
  Fixture& f = Fixture::get();
  std::vector<SourceRootRef> roots;
  for (const auto& p : f.ws.projects()) roots.push_back(p->source_root);
  roots.push_back(SourceRootRegistry::deps_dir());
  uint64_t ops = 0;
  const uint64_t before = g_heap_allocs.load();
  for (auto _ : state) {
    for (SourceRootRef r : roots) {
      benchmark::DoNotOptimize(f.ws.get_root_path(r));
      benchmark::DoNotOptimize(f.ws.should_analyze_python(r));
    }
    ops += roots.size();
  }
  report_allocs(state, before, ops);
  state.SetItemsProcessed(static_cast<int64_t>(ops));
}
BENCHMARK(BM_RootLookups_Workspace);

}  // namespace
}  // namespace quon::env

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(quon::env::Fixture::get().dir, ec);
  return 0;
}
