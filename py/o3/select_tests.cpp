// select_tests(workers=None, trace=False): which tests a run in the current
// directory would select against its baselines and how they would spread
// over workers, without a hub, a master or any worker. Prints the selection
// report (and the selection trace when asked) to the process's log. Like a
// test session, it makes the local daemon ready first where the run would
// use it (on a machine with no environment chosen yet, it starts it).
#include <filesystem>
#include <optional>
#include <system_error>

#include "env/role_config.hpp"
#include "env/runtime_init.hpp"
#include "error_map.hpp"
#include "local_daemon.hpp"
#include "py/py_session.hpp"
#include "select/selection_report.hpp"
#include "select/test_selector.hpp"
#include "select_tests.hpp"
#include "session_ctx.hpp"
#include "tracer/tracer.hpp"

namespace quon::o3 {

PyObject* run_select_tests(std::optional<uint64_t> workers, bool trace) {
  static std::once_flag runtime_once;
  std::call_once(runtime_once, [] { env::runtime_init(); });
  auto role = load_collector_role(false);
  if (!role) return std::move(role.error()).restore();
  tracer::TracerConfig tc = tracer::TracerConfig::create();
  tc.telemetry_enabled = false;
  tracer::Tracer::instance().configure(tc, *role, "select_tests", db::Uuid{}, true, std::nullopt);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return PyErr::make(PyExc_OSError, "Cannot get current dir").restore();
  auto ctx = create_session_ctx(false, std::nullopt, cwd, std::move(*role));
  if (!ctx) return std::move(ctx.error()).restore();
  if (workers) ctx->session.config.parallel_config.workers_per_node = *workers;
  auto session = py::PySession::create(std::move(*ctx));
  if (!session) return raise_engine_error(session.error());
  py::PySession& s = **session;
  select::TestSelector selector(s.inner().arena);
  if (auto loaded = selector.load_baselines(s); !loaded) return raise_engine_error(loaded.error());
  auto sim = selector.registry.simulate(s.inner().config);
  if (!sim) return raise_engine_error(sim.error());
  select::log_report(selector, s.inner().config, sim->selected, sim->all);
  if (trace) select::print_selection_trace(selector);
  Py_RETURN_NONE;
}

}  // namespace quon::o3
