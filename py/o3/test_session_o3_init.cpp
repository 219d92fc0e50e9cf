// Construction of TestSessionO3: from pytest's early configuration to the
// engine session and the sensor.
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine_build.hpp"
#include "error_map.hpp"
#include "infra/log.hpp"
#include "local_daemon.hpp"
#include "sensor_session.hpp"
#include "session_ctx.hpp"
#include "session_hooks.hpp"
#include "test_session_o3.hpp"
#include "tracer/backtrace_dump.hpp"
#include "tracer/tracer.hpp"

namespace quon::o3 {

namespace {

constexpr std::string_view TEST_SESSION_INIT_LOG_TARGET = "quon_o3::test_session";

// The truth value of a required attribute.
PyResult<bool> truth(PyObject* ns, const char* name) {
  auto v = QUON_TRY(get_attr(ns, name));
  const int t = PyObject_IsTrue(v.get());
  if (t < 0) return fetch_err();
  return t == 1;
}

// None, True or False; anything else is a TypeError naming the option.
PyResult<std::optional<bool>> tri_state(PyObject* ns, const char* name) {
  auto v = QUON_TRY(get_attr(ns, name));
  if (v.get() == Py_None) return std::nullopt;
  if (!PyBool_Check(v.get())) return std::unexpected(arg_error("TestSessionO3", name, "None or bool", v.get()));
  return v.get() == Py_True;
}

// A non-negative int, or none for anything else (None and str included).
PyResult<std::optional<uint64_t>> loose_count(PyObject* ns, const char* name) {
  auto v = QUON_TRY(get_attr(ns, name));
  if (!PyLong_Check(v.get()) || PyBool_Check(v.get())) return std::nullopt;
  const unsigned long long n = PyLong_AsUnsignedLongLong(v.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<uint64_t>(n);
}

// A sequence of str; anything else (a str included) counts as empty.
PyResult<std::vector<std::string>> loose_texts(PyObject* ns, const char* name) {
  auto v = QUON_TRY(get_attr(ns, name));
  if (PyUnicode_Check(v.get())) return std::vector<std::string>{};
  auto items = to_text_list(v.get());
  if (!items) return std::vector<std::string>{};
  return std::move(*items);
}

PyResult<std::filesystem::path> fs_path(PyObject* obj) {
  PyRef p = PyRef::steal(PyOS_FSPath(obj));
  if (!p) return fetch_err();
  auto text = QUON_TRY(to_text(p.get()));
  return std::filesystem::path(text);
}

PyErr current_dir_error(const std::error_code& ec) {
  return os_error(infra::Error::from_errno(ec.value(), "Cannot get current dir"));
}

// The package root above a test path: the first directory up from it that
// has no __init__.py (the file-system root at the latest).
std::filesystem::path package_root(const std::filesystem::path& canonical) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::is_regular_file(canonical, ec) ? canonical.parent_path() : canonical;
  while (std::filesystem::exists(dir / "__init__.py", ec) && dir.has_parent_path() && dir.parent_path() != dir) {
    dir = dir.parent_path();
  }
  return dir;
}

PyResult<void> resolve_test_paths(PyObject* early_config, PyObject* ns, py::PySessionConfig& config) {
  PyRef items = PyRef::steal(PyObject_GetAttrString(ns, "file_or_dir"));
  if (!items) {
    PyErr_Clear();
    return {};
  }
  const Py_ssize_t len = PyObject_Length(items.get());
  if (len < 0) return fetch_err();
  if (len == 0) {
    auto ini = QUON_TRY(call_method(early_config, "getini", PyRef::steal(Py_BuildValue("(s)", "testpaths")).get()));
    items = std::move(ini);
  }
  PyRef it = PyRef::steal(PyObject_GetIter(items.get()));
  if (!it) return fetch_err();
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(item.get()))
      return std::unexpected(arg_error("TestSessionO3", "file_or_dir", "str", item.get()));
    auto text = QUON_TRY(to_text(item.get()));
    const std::string path_part = text.substr(0, text.find("::"));
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path_part, ec);
    if (ec) {
      QUON_LOG_WARN(TEST_SESSION_INIT_LOG_TARGET, "Cannot find test path: {}: {}", path_part, ec.message());
    } else if (auto r = ensure_dir_in_path(config, package_root(canonical)); !r) {
      return std::unexpected(std::move(r.error()));
    }
    config.test_selectors.push_back(std::move(text));
  }
  if (PyErr_Occurred()) return fetch_err();
  return {};
}

PyResult<void> resolve_ignored_paths(PyObject* ns, py::PySessionConfig& config) {
  auto ignore = QUON_TRY(get_attr(ns, "ignore"));
  PyRef it = PyRef::steal(PyObject_GetIter(ignore.get()));
  if (!it) {
    PyErr_Clear();
    return {};
  }
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    auto path = QUON_TRY(fs_path(item.get()));
    if (config.ignored_paths.contains(path)) continue;
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec) {
      QUON_LOG_WARN(TEST_SESSION_INIT_LOG_TARGET, "Cannot determine real path of ignored: {}: {}", path.string(),
                    ec.message());
      resolved = path;
    }
    config.ignored_paths.insert(std::move(resolved));
  }
  if (PyErr_Occurred()) return fetch_err();
  return {};
}

// Dumps the Python stacks whenever the backtraces of all threads are dumped.
PyResult<void> add_python_dump_collector() {
  auto dump = QUON_TRY(module_attr("faulthandler", "dump_traceback"));
  auto shared = std::make_shared<SharedPyRef>(std::move(dump));
  tracer::add_debug_collector([shared] {
    if (!Py_IsInitialized()) return;
    Gil gil;
    PyObject* r = PyObject_CallNoArgs(shared->get());
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  });
  return {};
}

std::string django_settings_module(PyObject* early_config) {
  PyRef r = PyRef::steal(PyObject_CallMethod(early_config, "getini", "s", "DJANGO_SETTINGS_MODULE"));
  if (!r) {
    PyErr_Clear();
    return {};
  }
  if (!PyUnicode_Check(r.get())) return {};
  auto text = to_text(r.get());
  if (!text) {
    PyErr_Clear();
    return {};
  }
  return std::move(*text);
}

// Whether the run goes on with other threads alive in the master at the
// vassal's fork: the option `quon_tolerate_threads`, else the ini value of
// that name (absent from a namespace or configuration made without the
// plugin's options: not tolerated).
PyResult<bool> tolerate_threads(PyObject* early_config) {
  auto ns = QUON_TRY(get_attr(early_config, "known_args_namespace"));
  PyRef opt = PyRef::steal(PyObject_GetAttrString(ns.get(), "quon_tolerate_threads"));
  if (!opt) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_err();
    PyErr_Clear();
  } else {
    const int t = PyObject_IsTrue(opt.get());
    if (t < 0) return fetch_err();
    if (t == 1) return true;
  }
  PyRef ini = PyRef::steal(PyObject_CallMethod(early_config, "getini", "s", "quon_tolerate_threads"));
  if (!ini) {
    PyErr_Clear();
    return false;
  }
  const int t = PyObject_IsTrue(ini.get());
  if (t < 0) return fetch_err();
  return t == 1;
}

}  // namespace

PyResult<py::PySessionContext> read_test_session_options(PyObject* early_config) {
  tracer::Tracer::instance();
  auto ns_ref = QUON_TRY(get_attr(early_config, "known_args_namespace"));
  PyObject* ns = ns_ref.get();
  auto root_obj = QUON_TRY(get_attr(early_config, "rootpath"));
  auto root = QUON_TRY(fs_path(root_obj.get()));

  std::optional<uint8_t> level;
  auto trace = QUON_TRY(truth(ns, "quon_trace"));
  if (trace) {
    level = 5;
  } else {
    auto debug = QUON_TRY(truth(ns, "quon_debug"));
    if (debug) level = 10;
  }

  auto offline = QUON_TRY(truth(ns, "quon_offline"));
  // The daemon is made ready while the workspace is read (its git facts);
  // the admin configuration's row is read once it is, and applied by the
  // master once the workspace and the options are known (a vassal node drops
  // it). A daemon that cannot be made ready is the error, as before the
  // workspace.
  auto begun = QUON_TRY(begin_collector_role(offline));
  auto web_tunnel = QUON_TRY(truth(ns, "quon_web_tunnel"));
  env::RoleConfig role_config = std::move(begun.role).with_web_tunnel(web_tunnel);
  live::AdminConfigFetch admin_config = live::AdminConfigFetch::start(role_config, begun.daemon);

  auto made =
      create_session_ctx(level.has_value(), level, root, std::move(role_config), env::Workspace::StartProject::AtStart);
  QUON_TRY(daemon_ready(begun));
  auto ctx = QUON_TRY(std::move(made));
  ctx.session.admin_config = std::move(admin_config);
  static std::once_flag thread_tracer_once;
  std::call_once(thread_tracer_once, [] { tracer::install_thread_tracer(); });

  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(current_dir_error(ec));
  QUON_TRY(ensure_dir_in_path(ctx.config, cwd));
  if (auto saved = ctx.config.save(); !saved) {
    QUON_LOG_WARN(TEST_SESSION_INIT_LOG_TARGET, "Cannot save the interpreter record: {}", saved.error().to_string());
  }

  live::SessionConfig& cfg = ctx.session.config;
  api::AdminConfig& cli = ctx.session.cli_overrides;
  auto tunnel_again = QUON_TRY(truth(ns, "quon_web_tunnel"));
  cfg.role_config.env.use_web_tunnel = tunnel_again;
  auto canary = QUON_TRY(truth(ns, "quon_canary"));
  cfg.canary = canary;
  auto capture = tri_state(ns, "quon_capture");
  if (!capture) {
    // Any object counts here: its truth value.
    PyErr_Clear();
    auto t = QUON_TRY(truth(ns, "quon_capture"));
    capture = std::optional<bool>(t);
  }
  if (*capture) {
    cfg.tracer_config.capture_output = **capture;
  } else if (cfg.tracer_config.console_level < 11) {
    cfg.tracer_config.capture_output = false;
  }
  struct Flag {
    const char* name;
    bool* target;
    bool only_set;
  };
  bool threaded = false;
  for (const Flag& f :
       {Flag{"quon_discover_deps", &cfg.discover_deps, false}, Flag{"quon_keep_modules", &cfg.keep_modules, false},
        Flag{"quon_disable_sensors", &cfg.disable_sensors, false}, Flag{"quon_tiny_tests", &cfg.tiny_tests, true},
        Flag{"quon_threaded_workers", &threaded, false}}) {
    auto v = QUON_TRY(truth(ns, f.name));
    if (v || !f.only_set) *f.target = v;
  }
  cfg.threaded = threaded;
  auto workers = QUON_TRY(loose_count(ns, "quon_workers"));
  if (threaded) workers = std::optional<uint64_t>(1);
  auto parallel = jobs::ParallelConfig::create(workers);
  if (!parallel) {
    return std::unexpected(
        PyErr::make(PyExc_RuntimeError, fmt::format("Parallel init error: {}", parallel.error().to_string())));
  }
  cfg.parallel_config = std::move(*parallel);

  auto no_baseline = QUON_TRY(truth(ns, "quon_no_baseline"));
  cfg.ignore_baseline = no_baseline;
  auto stealing = QUON_TRY(truth(ns, "quon_stealing"));
  cli.work_stealing = stealing;
  auto baseline = QUON_TRY(get_attr(ns, "quon_baseline"));
  cfg.baselines.clear();
  if (baseline.get() != Py_None) {
    auto ids = QUON_TRY(to_text_list(baseline.get()));
    cfg.baselines = std::move(ids);
  }
  auto rerun = QUON_TRY(loose_texts(ns, "quon_rerun_failed"));
  if (!rerun.empty()) {
    cfg.baselines.insert(cfg.baselines.end(), rerun.begin(), rerun.end());
    cfg.rerun_failed = true;
  }
  if (!cfg.baselines.empty()) cfg.ignore_baseline = false;

  auto mem = QUON_TRY(get_attr(ns, "quon_max_worker_mem_mb"));
  if (!PyLong_Check(mem.get())) {
    return std::unexpected(arg_error("TestSessionO3", "quon_max_worker_mem_mb", "int", mem.get()));
  }
  auto mem_mb = QUON_TRY(to_u64(mem.get()));
  cfg.max_worker_mem_mb = mem_mb;
  auto skip = QUON_TRY(tri_state(ns, "quon_skip_redundant"));
  cli.skip_redundant = skip;
  auto always = QUON_TRY(tri_state(ns, "quon_always_coverage"));
  cli.always_coverage = always;

  if (ctx.config.venv.python_version[1] > MAX_PROBE_MINOR) {
    // Modules run without probes here: no coverage can show a test to be
    // redundant, and a graph recorded without them must not become a baseline.
    QUON_LOG_WARN(TEST_SESSION_INIT_LOG_TARGET,
                  "No bytecode probes on CPython 3.{}: every test runs and no baseline is saved",
                  ctx.config.venv.python_version[1]);
    cli.skip_redundant = false;
    cfg.disable_sensors = true;
  }

  QUON_TRY(resolve_test_paths(early_config, ns, ctx.config));
  QUON_TRY(resolve_ignored_paths(ns, ctx.config));
  return ctx;
}

PyResult<BuiltTestSession> build_test_session(PyObject* early_config, PyObject* session_hooks) {
  auto ctx = QUON_TRY(read_test_session_options(early_config));
  QUON_TRY(add_python_dump_collector());

  auto sensor_slot = std::make_shared<SensorSlot>();
  auto hooks =
      std::make_shared<O3SessionHooks>(django_settings_module(early_config), PyRef::borrow(session_hooks), sensor_slot);
  auto forker = std::make_shared<Forker>(sensor_slot);
  auto tolerate = QUON_TRY(tolerate_threads(early_config));
  auto built = QUON_TRY(build_engine_session(std::move(ctx), forker, hooks, tolerate));
  const bool is_master = built.is_master;
  auto sensor = QUON_TRY(SessionO3::create(built.session_ref));
  // The sensor lives for the rest of the process, and so does what it reads.
  SessionO3* s = sensor.release();
  keep_for_process(std::move(built.keep_alive));
  sensor_slot->set(s);
  tracer::Tracer::instance().start_pty_logger();
  return BuiltTestSession{s, std::move(built.session), is_master};
}

}  // namespace quon::o3
