#include "session_ctx.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "o3_loader.hpp"

namespace quon::o3 {

namespace {

// The file-system form of a str path entry (os.fspath of a str is itself).
PyResult<std::filesystem::path> path_of(PyObject* obj) {
  PyRef fs = PyRef::steal(PyOS_FSPath(obj));
  if (!fs) return fetch_err();
  if (PyBytes_Check(fs.get())) return std::filesystem::path(std::string(PyBytes_AsString(fs.get())));
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(fs.get()));
  if (!encoded) return fetch_err();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return fetch_err();
  return std::filesystem::path(std::string(data, static_cast<size_t>(size)));
}

PyResult<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::canonical(p, ec);
  if (ec) return std::unexpected(os_error(infra::Error::from_errno(ec.value(), p.string())));
  return out;
}

PyResult<std::array<uint32_t, 3>> python_version(PyObject* sys) {
  auto info = get_attr(sys, "version_info");
  if (!info) return std::unexpected(std::move(info.error()));
  std::array<uint32_t, 3> v{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(info->get(), i));
    if (!item) return fetch_err();
    auto n = to_u64(item.get());
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > UINT32_MAX) return std::unexpected(PyErr::make(PyExc_OverflowError, "version number out of range"));
    v[static_cast<size_t>(i)] = static_cast<uint32_t>(*n);
  }
  return v;
}

// EXTENSION_SUFFIXES without their leading dots, in the interpreter's order
// (most specific first).
PyResult<std::vector<std::string>> binary_suffixes() {
  auto suffixes = module_attr("importlib.machinery", "EXTENSION_SUFFIXES");
  if (!suffixes) return std::unexpected(std::move(suffixes.error()));
  auto list = to_text_list(suffixes->get());
  if (!list) return std::unexpected(std::move(list.error()));
  for (std::string& s : *list) {
    if (s.starts_with('.')) s.erase(0, 1);
  }
  return list;
}

// Entries of editable installs name path hooks, not directories.
bool is_editable_hook(const std::filesystem::path& p) {
  auto first = p.begin();
  return first != p.end() && first->native().starts_with("__editable__");
}

// The import directories of `sys.path`, in order and each once; the projects
// they hold are loaded into the workspace.
PyResult<std::vector<std::filesystem::path>> import_dirs(PyObject* sys, env::Workspace& ws) {
  auto path = get_attr(sys, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  PyRef it = PyRef::steal(PyObject_GetIter(path->get()));
  if (!it) return fetch_err();
  std::vector<std::filesystem::path> dirs;
  size_t index = 0;
  while (PyRef entry = PyRef::steal(PyIter_Next(it.get()))) {
    auto p = path_of(entry.get());
    if (!p) return std::unexpected(std::move(p.error()));
    if (p->empty()) {
      std::error_code ec;
      *p = std::filesystem::current_path(ec);
      if (ec) return std::unexpected(os_error(infra::Error::from_errno(ec.value(), "read the current directory")));
    }
    std::error_code ec;
    if (std::filesystem::is_directory(*p, ec)) {
      QUON_LOG_INFO(SESSION_CTX_LOG_TARGET, " sys.path[{}] = {}", index, p->string());
      ws.load_projects(*p);
      if (std::find(dirs.begin(), dirs.end(), *p) == dirs.end()) dirs.push_back(*p);
    } else if (!is_editable_hook(*p)) {
      QUON_LOG_DEBUG(SESSION_CTX_LOG_TARGET, "Ignoring non-existing dir in sys.path: {}", p->string());
    }
    ++index;
  }
  if (PyErr_Occurred()) return fetch_err();
  return dirs;
}

}  // namespace

PyResult<py::PySessionContext> create_session_ctx(bool debug, std::optional<uint8_t> level,
                                                  const std::filesystem::path& pytest_root, env::RoleConfig role) {
  env::SourceRootRegistry::init();
  auto sys = import_module("sys");
  if (!sys) return std::unexpected(std::move(sys.error()));
  if (debug && level && *level < 11) {
    QUON_LOG_INFO(SESSION_CTX_LOG_TARGET, "Pytest root: {}", pytest_root.string());
    for (const char* name : {"executable", "prefix"}) {
      auto v = get_attr(sys->get(), name);
      if (!v) return std::unexpected(std::move(v.error()));
      auto text = str_of(v->get());
      if (!text) return std::unexpected(std::move(text.error()));
      QUON_LOG_INFO(SESSION_CTX_LOG_TARGET, "sys.{} = {}", name, *text);
    }
  }
  auto version = python_version(sys->get());
  if (!version) return std::unexpected(std::move(version.error()));

  auto prefix_obj = get_attr(sys->get(), "prefix");
  if (!prefix_obj) return std::unexpected(std::move(prefix_obj.error()));
  auto prefix = path_of(prefix_obj->get());
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto ws = env::Workspace::create(pytest_root);
  if (!ws) return std::unexpected(os_error(ws.error()));
  auto deps_dir = canonical_path(*prefix);
  if (!deps_dir) return std::unexpected(std::move(deps_dir.error()));
  ws->set_deps_dir(*deps_dir);

  auto bin_exts = binary_suffixes();
  if (!bin_exts) return std::unexpected(std::move(bin_exts.error()));
  auto dirs = import_dirs(sys->get(), *ws);
  if (!dirs) return std::unexpected(std::move(dirs.error()));

  tracer::TracerConfig tracer_config = tracer::TracerConfig::create(level);
  const env::ProjectConfig& project = ws->root_project()->config.project;
  tracer_config.capture_output = project.capture_terminal;

  auto version_fn = module_attr("importlib.metadata", "version");
  if (!version_fn) return std::unexpected(std::move(version_fn.error()));
  PyRef args = PyRef::steal(Py_BuildValue("(s)", "quon"));
  if (!args) return fetch_err();
  auto package_version = call(version_fn->get(), args.get());
  if (!package_version) return std::unexpected(std::move(package_version.error()));
  auto package_version_text = to_text(package_version->get());
  if (!package_version_text) return std::unexpected(std::move(package_version_text.error()));

  live::SessionConfig config;
  config.role_config = std::move(role);
  config.workspace = *ws;
  config.package_version = std::move(*package_version_text);
  config.first_duration = std::chrono::seconds(1);    // hub poll interval
  config.second_duration = std::chrono::seconds(30);  // watchdog interval
  config.adaptive_parallelization = true;
  config.tracer_config = tracer_config;
  config.track_caches = project.collect_caches;
  config.skip_redundant = false;
  config.discover_deps = false;
  config.keep_modules = false;
  config.tiny_tests = project.tiny_tests;
  config.compress_type = core::CompressType::Lz4;
  config.disable_sensors = false;
  config.always_coverage = project.always_coverage;

  py::PyVenv venv;
  venv.dir = *deps_dir;
  venv.last_import_dirs = std::move(*dirs);
  venv.python_version = *version;
  venv.bin_exts = std::move(*bin_exts);

  auto loader = new_live_loader();
  if (!loader) return std::unexpected(std::move(loader.error()));

  py::PySessionContext ctx{
      .session = live::SessionContext{},
      .config = py::PySessionConfig{std::move(*ws), {}, std::move(venv), {}},
      .live_loader = std::move(*loader),
  };
  ctx.session.config = std::move(config);
  ctx.session.module_load_subspans = false;
  return ctx;
}

PyResult<void> ensure_dir_in_path(py::PySessionConfig& config, const std::filesystem::path& dir) {
  auto path = canonical_path(dir);
  if (!path) return std::unexpected(std::move(path.error()));
  auto& dirs = config.venv.last_import_dirs;
  if (std::find(dirs.begin(), dirs.end(), *path) != dirs.end()) return {};
  const std::string& text = path->native();
  if (!infra::is_valid_utf8(text)) {
    return std::unexpected(PyErr::make(
        PyExc_ValueError, "Cannot add a path that is not UTF-8 to sys.path: " + infra::from_utf8_lossy(text)));
  }
  QUON_LOG_INFO(SESSION_CTX_LOG_TARGET, "Adding {} to sys.path", text);
  auto sys_path = module_attr("sys", "path");
  if (!sys_path) return std::unexpected(std::move(sys_path.error()));
  auto item = make_str(text);
  if (!item) return std::unexpected(std::move(item.error()));
  PyRef r = PyRef::steal(PyObject_CallMethod(sys_path->get(), "insert", "nO", Py_ssize_t{0}, item->get()));
  if (!r) return fetch_err();
  dirs.insert(dirs.begin(), std::move(*path));
  return {};
}

}  // namespace quon::o3
