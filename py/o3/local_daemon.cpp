/*
 * Loads the role configuration and settles the daemon check in one of two ways: inline before the
 * load, or on a thread whose result travels in the returned future. Python exceptions are built
 * only on the calling thread, once that result is collected.
 */
#include "local_daemon.hpp"

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>

#include "env/ensure_daemon.hpp"
#include "env/env_home.hpp"
#include "session_ctx.hpp"
#include "user_error.hpp"

namespace quon::o3 {

namespace {

env::EnsureDaemonOptions daemon_options() {
  env::EnsureDaemonOptions options;
  options.interpreter = interpreter_path();
  return options;
}

PyResult<void> as_user_error(const infra::Result<void>& ready) {
  if (ready) return {};
  auto type = QUON_TRY(quon_user_error_type());
  return std::unexpected(PyErr::make(type, ready.error().to_string()));
}

PyResult<void> ensure_daemon_or_user_error() { return as_user_error(env::ensure_daemon(daemon_options())); }

}  // namespace

PyResult<env::RoleConfig> load_collector_role(bool offline) {
  auto begun = QUON_TRY(begin_collector_role(offline));
  QUON_TRY(daemon_ready(begun));
  return std::move(begun.role);
}

PyResult<CollectorRole> begin_collector_role(bool offline) {
  bool daemon_checked = false;
  if (!offline) {
    auto env_id = env::current_env_id();
    // A failed lookup is not reported here: control goes on to the load.
    if (env_id && !env_id->has_value()) {
      QUON_TRY(ensure_daemon_or_user_error());
      daemon_checked = true;
    }
  }
  auto role = QUON_TRY_MAP(env::RoleConfig::load(env::COLLECTOR, offline), os_error);
  CollectorRole begun{std::move(role), {}};
  if (!offline && !daemon_checked && begun.role.env.typ == env::EnvType::Local) {
    // The options are computed before the thread starts, which then runs only `ensure_daemon`.
    auto check = [options = daemon_options()] { return env::ensure_daemon(options); };
    try {
      begun.daemon = std::async(std::launch::async, std::move(check)).share();
    } catch (const std::system_error&) {
      // No thread could be started, so the check runs inline and `daemon` stays not valid.
      QUON_TRY(ensure_daemon_or_user_error());
    }
  }
  return begun;
}

PyResult<void> daemon_ready(const CollectorRole& begun) {
  if (!begun.daemon.valid()) return {};
  // `get` on a shared future leaves it valid, so repeated calls give the same outcome.
  return as_user_error(begun.daemon.get());
}

}  // namespace quon::o3
