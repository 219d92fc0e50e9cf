// Making sure the local daemon runs before a pytest run uses the local
// environment.
//
// `ensure_daemon` returns at once when `QUON_URL` names a daemon or the
// current environment is not "local". Otherwise it recognises a running daemon
// (`default.env` present, a live pid in `daemon.pid` of the "local" home, and an
// answer on `/health` of its web address), or starts one with
// "qorl daemon up --bg" and waits up to 10 s (polling every 100 ms) until it
// is up. The errors carry the messages users read. Log target
// "quon_env::ensure_daemon".
//
// The daemon's listen ports come from its configuration file through
// `prepare` (which reads or creates `daemon.yaml`); its error is returned
// unchanged.
//
// `qorl` (or `quon-qorl`) is looked for, as an executable regular file,
// beside the running interpreter (the directory of its executable, where a
// virtual environment that is not activated keeps the tools installed into
// it), then in the absolute directories of `PATH` and then in
// `~/.local/bin`; a developer build looks first at `DEV_QORL_RELATIVE_PATH` in
// the repository it was built from.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/error.hpp"

namespace quon::env {

// The daemon's listening ports, as its configuration file holds them.
struct DaemonPorts {
  uint16_t web_port;
  uint16_t kv_port;
};

// Reads (or creates with defaults) the daemon's configuration.
using PrepareDaemonPorts = std::function<infra::Result<DaemonPorts>()>;

struct EnsureDaemonOptions {
  std::chrono::milliseconds start_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds poll_interval{100};
  // The running interpreter's executable (`sys.executable`), when the caller
  // runs in one: `qorl` is looked for in its directory first.
  std::optional<std::filesystem::path> interpreter;
};

// The ports of `daemon.yaml` of the environment "local" (read or created by
// `DaemonConfig::prepare`).
infra::Result<DaemonPorts> daemon_ports_from_config();

infra::Result<void> ensure_daemon(const PrepareDaemonPorts& prepare, const EnsureDaemonOptions& options = {});
// The same with the ports of `daemon_ports_from_config`.
infra::Result<void> ensure_daemon(const EnsureDaemonOptions& options = {});

// Whether anything answers GET "<web_addr>/health" (any status counts).
bool check_health(std::string_view web_addr);

// The process id in `pid_file` (white space around it allowed, an optional
// '+', decimal digits, from 1 to the largest pid) when that process exists.
std::optional<pid_t> read_live_pid(const std::filesystem::path& pid_file);

// Where `qorl` is looked for.
struct QorlSearch {
  std::optional<std::filesystem::path> dev_path;         // developer builds only
  std::optional<std::filesystem::path> interpreter_dir;  // the running interpreter's directory
  std::optional<std::string> path_var;                   // `PATH`
  std::optional<std::filesystem::path> home;             // `HOME`
};

// The search of this process: its `PATH` and `HOME`, and the development copy
// in developer builds.
QorlSearch qorl_search_from_env();

// The first executable regular file among: the development copy; "qorl" and
// "quon-qorl" in the interpreter's directory (when absolute); "qorl" in each
// absolute `PATH` directory; "quon-qorl" in each; then "qorl" and
// "quon-qorl" in `<home>/.local/bin`.
std::optional<std::filesystem::path> find_qorl(const QorlSearch& search);

// "QUON daemon is not running and no 'qorl' binary found.\n" and the install hint.
std::string no_qorl_message();

}  // namespace quon::env
