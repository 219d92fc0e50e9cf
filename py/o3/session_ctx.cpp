/*
 * Reads the running interpreter's state through the C API and turns it into the records the engine
 * models imports from. The helpers in the unnamed namespace each convert one piece of `sys` or
 * `importlib` data, and `create_session_ctx` runs them in sequence, returning at the first
 * failure. The list of import directories it stores is the one `ensure_dir_in_path` later consults
 * and extends, so that list and the live `sys.path` must be changed together. Python references
 * are held in `PyRef`, so early returns release them.
 */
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
  // Encodes with the interpreter's own file-system encoding and error handler, so on POSIX a name
  // that was not decodable gets its original bytes back.
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(fs.get()));
  if (!encoded) return fetch_err();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return fetch_err();
  return std::filesystem::path(std::string(data, static_cast<size_t>(size)));
}

// Resolves symlinks as well as "." and "..". The path must exist: a missing one comes back as an
// OSError value, since the `error_code` overload does not throw for it.
PyResult<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::canonical(p, ec);
  if (ec) return std::unexpected(os_error(infra::Error::from_errno(ec.value(), p.string())));
  return out;
}

PyResult<std::array<uint32_t, 3>> python_version(PyObject* sys) {
  auto info = QUON_TRY(get_attr(sys, "version_info"));
  // Only the first three items are read, because the fourth, the release level, is a string: (3,
  // 12, 4, 'final', 0) gives {3, 12, 4}.
  std::array<uint32_t, 3> v{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(info.get(), i));
    if (!item) return fetch_err();
    auto n = QUON_TRY(to_u64(item.get()));
    if (n > UINT32_MAX) return std::unexpected(PyErr::make(PyExc_OverflowError, "version number out of range"));
    v[static_cast<size_t>(i)] = static_cast<uint32_t>(n);
  }
  return v;
}

// EXTENSION_SUFFIXES without their leading dots, in the interpreter's order
// (most specific first).
PyResult<std::vector<std::string>> binary_suffixes() {
  auto suffixes = QUON_TRY(module_attr("importlib.machinery", "EXTENSION_SUFFIXES"));
  auto list = QUON_TRY(to_text_list(suffixes.get()));
  for (std::string& s : list) {
    // Drops one dot at the front and keeps the inner ones: ".cpython-312-x86_64-linux-gnu.so"
    // becomes "cpython-312-x86_64-linux-gnu.so", and ".so" becomes "so".
    if (s.starts_with('.')) s.erase(0, 1);
  }
  return list;
}

// Entries of editable installs name path hooks, not directories.
bool is_editable_hook(const std::filesystem::path& p) {
  // Only the first component counts, so an absolute path, whose first component is "/", does not
  // match even with such a name further down. The end check keeps an empty path from being
  // dereferenced.
  auto first = p.begin();
  return first != p.end() && first->native().starts_with("__editable__");
}

// Whether a `sys.path` entry names its directory otherwise than by a plain
// absolute path: relative, or with "." or ".." components (pytest's
// `pythonpath = ..` puts "<ini dir>/.." there).
bool indirect_entry(const std::filesystem::path& p) {
  if (p.is_relative()) return true;
  // Compares whole components: "/a/tests/.." matches through its last one, while "/a/..b" does
  // not.
  return std::any_of(p.begin(), p.end(), [](const std::filesystem::path& c) { return c == "." || c == ".."; });
}

// The import directories of `sys.path`, in order and each once; the projects
// they hold are loaded into the workspace. An entry that names its directory
// indirectly stands for the directory the import system reaches through it,
// canonical as the workspace's roots are: taken as it is written, "tests/.."
// would be a path below tests/ that climbs out of it.
PyResult<std::vector<std::filesystem::path>> import_dirs(PyObject* sys, env::Workspace& ws) {
  auto path = QUON_TRY(get_attr(sys, "path"));
  PyRef it = PyRef::steal(PyObject_GetIter(path.get()));
  if (!it) return fetch_err();
  std::vector<std::filesystem::path> dirs;
  // Counts every entry, skipped ones too, so the logged number is the position in `sys.path` and
  // not in `dirs`.
  size_t index = 0;
  while (PyRef entry = PyRef::steal(PyIter_Next(it.get()))) {
    auto p = QUON_TRY(path_of(entry.get()));
    if (p.empty()) {
      std::error_code ec;
      p = std::filesystem::current_path(ec);
      if (ec) return std::unexpected(os_error(infra::Error::from_errno(ec.value(), "read the current directory")));
    }
    std::error_code ec;
    // With an `error_code`, a path that is missing or cannot be examined yields false and is
    // skipped, as is a zip archive; none of them fails the session.
    if (std::filesystem::is_directory(p, ec)) {
      // A plain absolute entry keeps its spelling, even if it passes through a symlink. Without
      // links, "/a/tests/.." becomes "/a" and merges with an "/a" already listed.
      if (indirect_entry(p)) p = QUON_TRY(canonical_path(p));
      QUON_LOG_INFO(SESSION_CTX_LOG_TARGET, " sys.path[{}] = {}", index, p.string());
      ws.load_projects(p);
      // The linear search keeps first occurrences in place, which preserves import precedence; a
      // sorted set would lose it.
      if (std::find(dirs.begin(), dirs.end(), p) == dirs.end()) dirs.push_back(p);
    } else if (!is_editable_hook(p)) {
      QUON_LOG_DEBUG(SESSION_CTX_LOG_TARGET, "Ignoring non-existing dir in sys.path: {}", p.string());
    }
    ++index;
  }
  // `PyIter_Next` returns null both at the end and on an exception, so only this check tells a
  // finished walk from a broken one.
  if (PyErr_Occurred()) return fetch_err();
  return dirs;
}

}  // namespace

// Treats every failure as "no interpreter known" instead of an error, so a missing or odd
// `sys.executable` does not stop `create_session_ctx`.
std::optional<std::filesystem::path> interpreter_path() {
  PyObject* exe = PySys_GetObject("executable");  // borrowed
  if (exe == nullptr || !PyUnicode_Check(exe)) return std::nullopt;
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(exe));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!encoded || PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) {
    // The caller sees only an empty result, so a pending exception left here would surface in some
    // unrelated later call.
    PyErr_Clear();
    return std::nullopt;
  }
  if (size == 0) return std::nullopt;
  return std::filesystem::path(std::string(data, static_cast<size_t>(size)));
}

PyResult<py::PySessionContext> create_session_ctx(bool debug, std::optional<uint8_t> level,
                                                  const std::filesystem::path& pytest_root, env::RoleConfig role,
                                                  env::Workspace::StartProject start, CtxUse use) {
  env::SourceRootRegistry::init();
  auto sys = QUON_TRY(import_module("sys"));
  // A level of 10 logs these lines and 11 does not; without a level nothing is logged, even with
  // `debug`.
  if (debug && level && *level < 11) {
    QUON_LOG_INFO(SESSION_CTX_LOG_TARGET, "Pytest root: {}", pytest_root.string());
    for (const char* name : {"executable", "prefix"}) {
      auto v = QUON_TRY(get_attr(sys.get(), name));
      auto text = QUON_TRY(str_of(v.get()));
      QUON_LOG_INFO(SESSION_CTX_LOG_TARGET, "sys.{} = {}", name, text);
    }
  }
  auto version = QUON_TRY(python_version(sys.get()));

  auto prefix_obj = QUON_TRY(get_attr(sys.get(), "prefix"));
  auto prefix = QUON_TRY(path_of(prefix_obj.get()));
  const bool app = use == CtxUse::AppProcess;
  auto ws =
      QUON_TRY_MAP(env::Workspace::create(pytest_root, start,
                                          app ? infra::GitWorktree::Facts::ProjectUri : infra::GitWorktree::Facts::All),
                   os_error);
  // Fails the whole context if the prefix does not exist. The same resolved path goes to the
  // workspace and to the venv record, so the two agree.
  auto deps_dir = QUON_TRY(canonical_path(prefix));
  ws.set_deps_dir(deps_dir);

  auto bin_exts = QUON_TRY(binary_suffixes());
  auto dirs = QUON_TRY(import_dirs(sys.get(), ws));

  tracer::TracerConfig tracer_config = tracer::TracerConfig::create(level);
  const env::ProjectConfig& project = ws.root_project()->config.project;
  tracer_config.capture_output = project.capture_terminal;

  std::string package_version_text;
  if (!app) {
    auto version_fn = QUON_TRY(module_attr("importlib.metadata", "version"));
    // The parentheses in the format build a one-element argument tuple, not a bare string.
    PyRef args = PyRef::steal(Py_BuildValue("(s)", "quon"));
    if (!args) return fetch_err();
    auto package_version = QUON_TRY(call(version_fn.get(), args.get()));
    package_version_text = QUON_TRY(to_text(package_version.get()));
  }

  live::SessionConfig config;
  config.role_config = std::move(role);
  // Copied, because `ws` itself is moved into the Python configuration further down. It has to
  // come after `import_dirs`, which loads the projects into `ws`, and before that move.
  config.workspace = ws;
  config.package_version = std::move(package_version_text);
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
  venv.dir = deps_dir;
  venv.last_import_dirs = std::move(dirs);
  venv.python_version = version;
  venv.bin_exts = std::move(bin_exts);

  auto loader = QUON_TRY(new_live_loader());

  py::PySessionContext ctx{
      .session = live::SessionContext{},
      .config = py::PySessionConfig{std::move(ws), {}, std::move(venv), {}},
      .live_loader = std::move(loader),
      .interpreter = interpreter_path(),
  };
  ctx.session.config = std::move(config);
  ctx.session.module_load_subspans = false;
  return ctx;
}

// With a record of [/a, /b], adding /c gives [/c, /a, /b]; adding it again, in any spelling that
// resolves to /c, changes nothing.
PyResult<void> ensure_dir_in_path(py::PySessionConfig& config, const std::filesystem::path& dir) {
  auto path = QUON_TRY(canonical_path(dir));
  auto& dirs = config.venv.last_import_dirs;
  if (std::find(dirs.begin(), dirs.end(), path) != dirs.end()) return {};
  const std::string& text = path.native();
  // Checked before anything is touched, so a rejected directory leaves both `sys.path` and the
  // record as they were.
  if (!infra::is_valid_utf8(text)) {
    return std::unexpected(PyErr::make(
        PyExc_ValueError, "Cannot add a path that is not UTF-8 to sys.path: " + infra::from_utf8_lossy(text)));
  }
  QUON_LOG_INFO(SESSION_CTX_LOG_TARGET, "Adding {} to sys.path", text);
  auto sys_path = QUON_TRY(module_attr("sys", "path"));
  auto item = QUON_TRY(make_str(text));
  // The "n" format reads a `Py_ssize_t` from the variadic arguments, hence the typed zero: a plain
  // int may have another width. "O" takes its own reference, so `item` still releases its one.
  PyRef r = PyRef::steal(PyObject_CallMethod(sys_path.get(), "insert", "nO", Py_ssize_t{0}, item.get()));
  if (!r) return fetch_err();
  // Done only once the insert has succeeded, so a failed call does not leave the record ahead of
  // `sys.path`. `text` refers into `path` and must not be used after this move.
  dirs.insert(dirs.begin(), std::move(path));
  return {};
}

}  // namespace quon::o3
