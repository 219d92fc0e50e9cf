// Baseline selection on a 1,000-file project with one changed function: the
// branch baseline's lookup in ClickHouse (libchdb behind the test front), the
// graph's load from the KV stand-in, the diff against the working tree read
// by a fresh Python session, and the walk, each timed on its own, beside the
// whole `load_baselines`.
//
// The project: m0.py .. m999.py with three functions each, and test_0.py ..
// test_99.py with ten tests each; test k of test file j ran one function of
// each of ten library modules. m0.py's first function changes after the
// baseline is saved.
//
//   quon_selector_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "api/baseline_search.hpp"
#include "api/testing/ch_peer.hpp"
#include "core/pgraph.hpp"
#include "infra/command.hpp"
#include "infra/log.hpp"
#include "infra/testing/support.hpp"
#include "kv/connect.hpp"
#include "kv/testing/stub_process.hpp"
#include "live/live_session.hpp"
#include "py/py_session.hpp"
#include "py/testing/builtins_loader.hpp"
#include "run/baseline_save.hpp"
#include "scheduler/job_ref_from_row.hpp"
#include "select/test_selector.hpp"

namespace {

using namespace quon;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FILES = 1000;
constexpr int TEST_FILES = 100;
constexpr int TESTS_PER_FILE = 10;
// The config file, the saved job row and the lookup request all carry this string; they have to
// agree for the lookup to match the row.
constexpr std::string_view URI = "gh/acme/bench";

using quon::py::testing::BuiltinsLoader;

// Just the first function's body depends on `first_value`. For file 0, values 1 and 10 give texts
// that differ in one line (`return 1` against `return 10`), so f0b and f0c keep their text and
// their line numbers.
std::string lib_text(int i, int first_value) {
  return fmt::format("def f{0}a():\n    return {1}\n\n\ndef f{0}b():\n    return 2\n\n\ndef f{0}c():\n    return 3\n",
                     i, first_value);
}

// State shared by both benchmarks. The constructor writes the project and starts the two servers;
// `prepare` must then run once before anything looks up or loads the baseline.
struct World {
  quon::testing::TempDir dir{"quon-selbench"};
  std::unique_ptr<api::testing::Peer> peer;
  std::unique_ptr<kv::testing::KvStub> kv;
  env::RoleConfig role;
  db::JobStatus job;

  World() {
    env::SourceRootRegistry::init();
    quon::testing::write_file(dir / ".quon/config.yaml", fmt::format("project:\n  uri: \"{}\"\n", URI));
    for (int i = 0; i < FILES; ++i) quon::testing::write_file(dir / fmt::format("m{}.py", i), lib_text(i, 1));
    for (int j = 0; j < TEST_FILES; ++j) {
      std::string text;
      for (int k = 0; k < TESTS_PER_FILE; ++k) text += fmt::format("def test_{}():\n    pass\n\n\n", k);
      quon::testing::write_file(dir / fmt::format("test_{}.py", j), text);
    }
    peer = std::make_unique<api::testing::Peer>(false);
    kv = std::make_unique<kv::testing::KvStub>();
    // Both servers must exist by now: the role takes its address from the front's port, and the
    // next line points its KV address at the stub.
    role = peer->role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer->front_port));
    role.env.kv_addr = kv->addr();
    role.env.insecure = true;
  }

  // Each call builds a new session over the same directory, so a session opened after `prepare`
  // works on the changed m0.py. Throws if the workspace or the session cannot be created.
  std::unique_ptr<py::PySession> open() {
    log::Capture quiet(log::CRITICAL);
    auto ws = env::Workspace::create(dir.path());
    if (!ws) throw std::runtime_error(ws.error().to_string());
    py::PyVenv venv;
    venv.dir = dir / ".venv";
    venv.last_import_dirs = {dir.path()};
    venv.python_version = {3, 12, 1};
    venv.bin_exts = {"so"};
    py::PySessionContext ctx{live::SessionContext{}, py::PySessionConfig{std::move(*ws), {}, std::move(venv), {}},
                             std::make_shared<BuiltinsLoader>(), false};
    auto s = py::PySession::create(std::move(ctx));
    if (!s) throw std::runtime_error(s.error().to_string());
    live::SessionConfig& c = (*s)->inner().config;
    // `ws` was moved into the context above, so the config takes its workspace back from the
    // session.
    c.workspace = (*s)->workspace();
    c.role_config = role;
    return std::move(*s);
  }

  live::FileModule* module(py::PySession& s, std::string_view name) {
    auto m = s.get_module_by_name(core::ModuleInit{s.arena().intern_str(name), s.inner().root_env, 0});
    if (!m) throw std::runtime_error(fmt::format("cannot load {}", name));
    return m->to_live().as_file();
  }

  // Records and saves the baseline, stores its job row, then changes m0.py.
  void prepare() {
    auto s = open();
    // `fns[i]` collects the function units of module i. The check for exactly three keeps the
    // `rng() % 3` index below in range.
    std::vector<std::vector<core::CodeUnit*>> fns(FILES);
    for (int i = 0; i < FILES; ++i) {
      for (core::CodeUnit* u : module(*s, fmt::format("m{}", i))->core->units)
        if (u->flags & core::CodeUnit::FUNCTION) fns[i].push_back(u);
      if (fns[i].size() != 3) throw std::runtime_error("unexpected units");
    }
    // The fixed seed gives the same coverage in every run, so timings and the selected count can
    // be compared between runs.
    std::mt19937 rng(7);
    for (int j = 0; j < TEST_FILES; ++j) {
      module(*s, fmt::format("test_{}", j));
      for (int k = 0; k < TESTS_PER_FILE; ++k) {
        core::CoverageSpan* t = s->inner().get_span("test", fmt::format("test_{}.py::test_{}", j, k), {});
        t->result = tracer::SpanResult::OK;
        t->elapsed = std::chrono::milliseconds(100);
        // Draws may repeat. 1,000 tests with 10 draws each make 10,000 draws over 3,000 functions,
        // so the changed function is expected about 3.3 times: few tests depend on it.
        for (int n = 0; n < 10; ++n) t->collector.units.insert(fns[rng() % FILES][rng() % 3]);
      }
    }
    job.id = {};
    for (size_t i = 0; i < 16; ++i) job.id.bytes[i] = static_cast<uint8_t>(0x51 + i);
    job.date = db::Date(std::chrono::year(2026) / 6 / 12);
    job.serial = 1;
    job.start_time = db::UtcTime(std::chrono::sys_days(job.date));
    job.time = job.start_time;
    job.project_uri = std::string(URI);
    job.branch = "unknown";  // no git repository: the workspace's branch
    job.result = 1;
    // Replaces the placeholder above. BM_SelectorSteps asks for `job.branch`, so the stored row
    // has to hold the branch that the session reports.
    job.branch = s->workspace().git().branch;
    *s->inner().graph.job = scheduler::to_job_ref(job);
    {
      log::Capture quiet(log::CRITICAL);
      // The graph is stored under the same id as the job row inserted below. A lookup finds the
      // row first, and its id then leads to the graph.
      if (auto r = quon::run::save_baseline(s->inner().graph, role, job.id); !r)
        throw std::runtime_error(r.error().to_string());
    }
    auto ch = api::ChClientSync::create(role).value();
    std::vector<db::JobStatus> rows{job};
    if (auto r = ch.insert<db::JobStatus>("job_status", rows); !r) throw std::runtime_error(r.error().to_string());
    // Has to come after the save: the baseline must hold the old text, and sessions opened later
    // must find `return 10` in f0a.
    quon::testing::write_file(dir / "m0.py", lib_text(0, 10));
  }
};

// Built by the first benchmark that asks for it and reused by the next, so the costly set-up and
// the single edit of m0.py happen once per process.
World& world() {
  static World* w = [] {
    auto* made = new World();
    made->prepare();
    return made;
  }();
  return *w;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each stage feeds the next: the row's id loads the graph, the graph goes into the diff, and the
// diff's statistics drive the walk. Time stamps between the stages split the timed part into four
// sums.
void BM_SelectorSteps(benchmark::State& state) {
  World& w = world();
  double lookup = 0, load = 0, diff_ms = 0, walk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = w.open();
    select::TestSelector sel(s->inner().arena);
    log::Capture quiet(log::CRITICAL);
    state.ResumeTiming();

    auto t0 = Clock::now();
    auto ch = api::ChClientSync::create(w.role).value();
    auto row = api::find_baseline::Request{std::string(URI), w.job.branch}.handle_sync(ch);
    if (!row) state.SkipWithError(row.error().to_string().c_str());
    auto t1 = Clock::now();
    auto kv = kv::connect(w.role);
    auto graph = core::PGraph::load_by_job_id(sel.arena, **kv, row->id);
    if (!graph) state.SkipWithError(graph.error().to_string().c_str());
    auto t2 = Clock::now();
    // The diff takes over the graph. `build` and `load_baseline_tests` both run before the walk,
    // which marks tests in the same registry; the two are reported together as `diff_register_ms`.
    live::PGraphDiff d(*s, *s->inner().config.workspace, std::move(*graph));
    auto stats = d.build(sel.registry);
    sel.load_baseline_tests(*s, d);
    auto t3 = Clock::now();
    live::PGraphWalker walker(*s->inner().config.workspace, *stats);
    auto walked = walker.mark_modified(sel.registry, d);
    auto t4 = Clock::now();
    if (!walked) state.SkipWithError(walked.error().to_string().c_str());
    lookup += ms(t1 - t0);
    load += ms(t2 - t1);
    diff_ms += ms(t3 - t2);
    walk += ms(t4 - t3);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  // The sums cover all iterations, so dividing gives the mean milliseconds of one pass through
  // each stage.
  const double n = static_cast<double>(state.iterations());
  state.counters["lookup_ms"] = lookup / n;
  state.counters["load_ms"] = load / n;
  state.counters["diff_register_ms"] = diff_ms / n;
  state.counters["walk_ms"] = walk / n;
}
// The count is fixed because each iteration also opens a session off the clock. A count chosen
// from timed work alone could make the real run far longer.
BENCHMARK(BM_SelectorSteps)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadBaselines(benchmark::State& state) {
  World& w = world();
  size_t selected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = w.open();
    auto sel = std::make_unique<select::TestSelector>(s->inner().arena);
    log::Capture quiet(log::CRITICAL);
    state.ResumeTiming();
    auto r = sel->load_baselines(*s);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    state.PauseTiming();
    // Starts again at zero each time, so the counter shows the tests selected by the last
    // iteration and not a sum over five.
    selected = 0;
    for (const auto& [name, def] : sel->registry.tests)
      if (def->def().select.selected_count > 0) ++selected;
    // The selector was built on the session's arena, so it is destroyed before the session. Both
    // go while the timer is paused.
    sel.reset();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["selected_tests"] = static_cast<double>(selected);
}
BENCHMARK(BM_LoadBaselines)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
