// The local daemon end to end, started here from the repository's qorl/
// sources (in a home of its own, on free ports) and stopped at exit:
//   - a baseline of a 100,000-unit program graph saved through the KV client
//     into the daemon's KV service (durably committed before the put is
//     acknowledged) and loaded back: save, load, and both in one iteration,
//     which is what a run pays (target: 0.5 s), beside the same through the
//     in-memory KV stand-in;
//   - 100,000 span rows inserted through the result-store client (HTTP/2
//     without TLS, uncompressed, as in the local environment) into the
//     daemon's embedded ClickHouse engine;
//   - the small requests a run sends the result store (a query, a one-row
//     insert), each pair from a client of its own as a run's components
//     have: the time per request and the connections opened per pair.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "api/ch_client.hpp"
#include "core/baseline.hpp"
#include "core/testing/large_graph.hpp"
#include "db/resource.hpp"
#include "db/testing/sample_spans.hpp"
#include "infra/log.hpp"
#include "kv/connect.hpp"
#include "kv/testing/stub_process.hpp"
#include "run/baseline_save.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = quon::core;
namespace kvt = quon::kv::testing;
using namespace quon;

constexpr uint32_t UNITS = 100'000;
constexpr size_t SPAN_ROWS = 100'000;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The daemon as `qorl daemon up --bg` starts it; stopped with `daemon down`.
struct LocalDaemon {
  fs::path home;
  int web_port = free_port();
  int kv_port = free_port();

  LocalDaemon() {
    std::string tmpl = (fs::temp_directory_path() / "quon-daemon-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    home = tmpl;
    fs::create_directories(home / ".quon/local.env");
    std::ofstream(home / ".quon/local.env/daemon.yaml")
        << fmt::format("listen:\n  web_port: {}\n  kv_port: {}\n", web_port, kv_port);
    if (std::system(qorl("up --bg").c_str()) != 0) throw std::runtime_error("the daemon did not start");
  }
  ~LocalDaemon() {
    (void)std::system(qorl("down").c_str());
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::string qorl(std::string_view command) const {
    return fmt::format("HOME='{}' PYTHONPATH='{}' '{}' -m qorl daemon {} >/dev/null", home.string(),
                       (kvt::source_dir() / "qorl/src").string(), kvt::python(), command);
  }
  env::RoleConfig role() const {
    env::RoleConfig r = kvt::role_for(fmt::format("localhost:{}", kv_port), true);
    r.env.web_addr = fmt::format("http://localhost:{}", web_port);
    r.env.db_addr = r.env.web_addr + "/clickhouse";
    return r;
  }
};

struct Setup {
  LocalDaemon daemon;
  env::RoleConfig role = daemon.role();
  // Beside it, the in-memory KV stand-in (no durability, no storage): the
  // difference is the daemon's own share.
  kvt::KvStub stub;
  env::RoleConfig stub_role = kvt::role_for(stub.addr(), true);
  core::testing::GraphBuilder graph;

  Setup() {
    core::testing::add_project(graph, UNITS);
    log::set_threshold(log::WARNING);  // no line per save
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

bool load_once(benchmark::State& state, Setup& s, const env::RoleConfig& role) {
  auto kv = kv::connect(role);
  if (!kv) return state.SkipWithError(kv.error().to_string().c_str()), false;
  auto loaded = core::PGraph::load_by_job_id(infra::StableAlloc::create(), **kv, s.graph.graph.job->id);
  if (!loaded) return state.SkipWithError(loaded.error().to_string().c_str()), false;
  if (loaded->modules.len() != s.graph.graph.modules.len())
    return state.SkipWithError("the graph read back differs"), false;
  state.PauseTiming();
  {
    auto drop = std::move(*loaded);
  }
  state.ResumeTiming();
  return true;
}

void BM_DaemonBaselineSave(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (auto r = run::save_baseline(s.graph.graph, s.role, s.graph.graph.job->id); !r)
      return state.SkipWithError(r.error().to_string().c_str());
  }
  state.counters["units"] = UNITS;
}

void BM_DaemonBaselineLoad(benchmark::State& state) {
  Setup& s = setup();
  if (auto r = run::save_baseline(s.graph.graph, s.role, s.graph.graph.job->id); !r)
    return state.SkipWithError(r.error().to_string().c_str());
  for (auto _ : state) {
    if (!load_once(state, s, s.role)) return;
  }
  auto kv = kv::connect(s.role);
  if (!kv) return state.SkipWithError(kv.error().to_string().c_str());
  auto value = (*kv)->get_owned(kv::NS_PROGRAM_GRAPHS, s.graph.graph.job->id.bytes);
  if (!value) return state.SkipWithError(value.error().to_string().c_str());
  state.counters["stored_bytes"] = static_cast<double>(value->size());
  state.counters["units"] = UNITS;
}

void save_and_load(benchmark::State& state, const env::RoleConfig& role) {
  Setup& s = setup();
  for (auto _ : state) {
    if (auto r = quon::run::save_baseline(s.graph.graph, role, s.graph.graph.job->id); !r)
      return state.SkipWithError(r.error().to_string().c_str());
    if (!load_once(state, s, role)) return;
  }
  state.counters["units"] = UNITS;
}

void BM_DaemonBaselineSaveAndLoad(benchmark::State& state) { save_and_load(state, setup().role); }
void BM_StubBaselineSaveAndLoad(benchmark::State& state) {
  if (setup().stub.port() == 0) return state.SkipWithError("the KV stand-in did not start");
  save_and_load(state, setup().stub_role);
}

void BM_DaemonInsertSpans(benchmark::State& state) {
  Setup& s = setup();
  static const std::vector<db::Span> rows = db::testing::sample_spans(SPAN_ROWS);
  auto ch = api::ChClientSync::create(s.role);
  if (!ch) return state.SkipWithError(ch.error().to_string().c_str());
  for (auto _ : state) {
    if (auto r = ch->insert<db::Span>("spans", rows); !r) return state.SkipWithError(r.error().to_string().c_str());
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(SPAN_ROWS * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DaemonSmallRequests(benchmark::State& state) {
  Setup& s = setup();
  const db::Resource row;
  const size_t connections = api::http_pool_stats().connections;
  for (auto _ : state) {
    auto ch = api::ChClientSync::create(s.role);
    if (!ch) return state.SkipWithError(ch.error().to_string().c_str());
    auto one = ch->query("SELECT ?").bind(uint64_t{1}).fetch_one<uint64_t>(*ch->runtime());
    if (!one) return state.SkipWithError(one.error().to_string().c_str());
    if (auto r = ch->insert<db::Resource>("resources", std::span(&row, 1)); !r)
      return state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(2 * state.iterations());
  state.counters["connections_per_pair"] =
      static_cast<double>(api::http_pool_stats().connections - connections) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_DaemonBaselineSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DaemonBaselineLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DaemonBaselineSaveAndLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StubBaselineSaveAndLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DaemonInsertSpans)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DaemonSmallRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
