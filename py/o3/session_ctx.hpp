// The embedded session context: what the engine must know of the interpreter
// it runs in before it can model imports, read from the live interpreter.
//
// `create_session_ctx` builds the whole `PySessionContext` (the session
// builder's input) from `sys`, the workspace at the pytest root and the role
// configuration:
// - the live context: no command-line overrides, no job, no parallel
//   session, not an app session; run options from their defaults with the
//   role, a copy of the workspace, the package version (`importlib.metadata`
//   version of "quon"; empty for an app process, see `CtxUse`), the tracer settings of `level` with terminal capture
//   from the project's `capture_terminal`, and the project's
//   `collect_caches`, `tiny_tests` and `always_coverage`;
// - the Python session configuration: the workspace with its dependencies
//   directory at the canonical `sys.prefix` and the projects of every import
//   directory loaded; the venv record (canonical prefix, the existing
//   directories of `sys.path` in order and each once, an empty entry standing
//   for the current directory, `python_version` from `sys.version_info`, and
//   `bin_exts` from `importlib.machinery.EXTENSION_SUFFIXES` without the
//   leading dot, most specific first);
// - a new live loader (o3_loader.hpp);
// - the interpreter's program (`interpreter_path`), which compiles the
//   files that changed against a baseline.
// Every Python failure is returned unchanged; operating-system failures
// (canonicalising the prefix, reading the current directory, opening the
// workspace) as the OSError family. Nothing of a failed context survives.
//
// `ensure_dir_in_path` puts a directory at the front of `sys.path` and of the
// venv record's import directories, unless its canonical form is already in
// the record (checked against the record, not `sys.path`).
//
// Both run on the thread that holds the interpreter lock. Log target:
// "quon_o3::session_ctx".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "env/role_config.hpp"
#include "py/py_session_config.hpp"
#include "pyapi.hpp"

namespace quon::o3 {

inline constexpr std::string_view SESSION_CTX_LOG_TARGET = "quon_o3::session_ctx";

// `level` is a Python logging level (none: the tracer's defaults). With
// `debug` and a level below 11, the root, `sys.executable` and `sys.prefix`
// are logged first; `sys.executable` is read for nothing else. `start` says
// where the workspace makes its root project: a pytest session's is the one
// at `pytest_root` (made there when the nearest is further up), as its test
// names are relative to that directory; an application's child process keeps
// the nearest project from its directory upward, whose module names the
// parent run knows.
//
// `use` says who the context is for. A run's own processes (and `python -m
// quon select`) need everything. An app process (a Python child that a test
// started) takes its run options and its job from the master's hello: it
// reads neither the package version, whose lookup imports
// `importlib.metadata` with ~60 modules into the program, nor the git facts
// but the project URI (one git process instead of five).
enum class CtxUse { Run, AppProcess };
PyResult<py::PySessionContext> create_session_ctx(
    bool debug, std::optional<uint8_t> level, const std::filesystem::path& pytest_root, env::RoleConfig role,
    env::Workspace::StartProject start = env::Workspace::StartProject::WhenNoneFound, CtxUse use = CtxUse::Run);

// `sys.executable` in the file system's encoding, when it names a file.
std::optional<std::filesystem::path> interpreter_path();

// A directory whose canonical path is not UTF-8 cannot go into `sys.path`:
// ValueError "Cannot add a path that is not UTF-8 to sys.path: <lossy path>".
PyResult<void> ensure_dir_in_path(py::PySessionConfig& config, const std::filesystem::path& dir);

}  // namespace quon::o3
