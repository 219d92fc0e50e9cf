// AppSessionO3(*, entrypoint, is_module): the sensor in a Python process that
// a test started. It joins the run as an app client of the master (the
// engine's AppSession), makes the same sensor as the pytest session, opens one
// "subproc" coverage span for the whole process and finds the entry point's
// module record (for a package run as a program, its __main__); `close(process_result)` finishes that span and sends the
// coverage to the master under the starting test's span. `entry_runs_plainly()`
// says that the interpreter runs the entry script itself, without probes
// (the package installs the sensor at start-up so that nothing of ours lies
// below the program's frames): at `close` every code unit of the script then
// counts as used by the process, so any change of the script reaches the test.
//
// A script outside every project raises NotImplementedError "QUON: Running
// main script outside project, instrumentation disabled" (the package then
// runs it plainly), and so does any program started in a directory of no
// project whose script lies in none either ("main module" for a module: its
// files cannot be known before it is imported); an entry point without a
// parent directory, ValueError.
//
// The entry points "-c" and "-" (is_module false) stand for a command given
// on the command line and a program read from standard input: they have no
// module record, what they run records into the process span, whose
// collector `close` sends with the entry module's; they need a project at the
// working directory ("main command" otherwise).
#include "python.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/module.hpp"
#include "env/role_config.hpp"
#include "env/workspace.hpp"
#include "error_map.hpp"
#include "infra/log.hpp"
#include "infra/redact.hpp"
#include "registered.hpp"
#include "run/app_session.hpp"
#include "sensor_methods.hpp"
#include "sensor_session.hpp"
#include "session_ctx.hpp"
#include "session_hooks.hpp"
#include "session_lock.hpp"
#include "span_o3.hpp"
#include "span_result_o3.hpp"
#include "tracer/tracer.hpp"

namespace quon::o3 {

namespace {

constexpr std::string_view APP_SESSION_O3_LOG_TARGET = "quon_o3::app_session";

struct AppSessionObject {
  SensorObject base;
  run::AppSession* app;
  SessionO3* sensor;                      // owned, the same as base.sensor
  std::optional<py::PyModuleRef>* entry;  // none for a command or standard input
  core::CoverageSpan* process_span;       // the "subproc" span's record in the session's graph
  bool closed;
  bool entry_plain;  // the entry ran without probes: all of it counts
};

AppSessionObject* self_of(PyObject* self) { return reinterpret_cast<AppSessionObject*>(self); }

PyObject* m_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"process_result", nullptr};
  PyObject* result;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:close", const_cast<char**>(keywords), &result)) return nullptr;
  auto r = span_result_from_py(result);
  if (!r) return arg_error("close", "process_result", "SpanResult", result).restore();
  AppSessionObject* o = self_of(self);
  if (o->app == nullptr || o->closed) {
    PyErr_SetString(PyExc_RuntimeError, "AppSessionO3 already closed");
    return nullptr;
  }
  auto finished = o->sensor->finish_span_impl(static_cast<tracer::SpanResult>(static_cast<uint8_t>(*r)));
  if (!finished) return std::move(finished.error()).restore();
  const std::optional<py::PyModuleRef> entry = *o->entry;
  if (o->entry_plain && entry && o->process_span != nullptr) {
    auto g = lock_session(o->sensor->session());
    if (py::PySourceModule* source = entry->as_source()) {
      for (core::CodeUnit* unit : source->file_module->core->units) o->process_span->collector.add_callee(unit);
    }
  }
  const core::DepsCollector* process = o->process_span != nullptr ? &o->process_span->collector : nullptr;
  {
    GilRelease release;
    o->app->close(entry ? &*entry : nullptr, process);
  }
  o->entry->reset();
  o->closed = true;
  Py_RETURN_NONE;
}

PyObject* m_entry_runs_plainly(PyObject* self, PyObject*) {
  AppSessionObject* o = self_of(self);
  if (!*o->entry) {
    PyErr_SetString(PyExc_RuntimeError, "AppSessionO3 has no entry script");
    return nullptr;
  }
  o->entry_plain = true;
  Py_RETURN_NONE;
}

PyResult<std::vector<std::string>> sys_argv() {
  auto argv = QUON_TRY(module_attr("sys", "argv"));
  if (!PyList_Check(argv.get())) return std::unexpected(arg_error("AppSessionO3", "sys.argv", "list", argv.get()));
  return to_text_list(argv.get());
}

struct Built {
  std::unique_ptr<run::AppSession> app;
  std::unique_ptr<SessionO3> sensor;
  std::optional<py::PyModuleRef> entry;
  core::CoverageSpan* process_span = nullptr;
};

// A command (`python -c`) or a program read from standard input: no file.
bool is_fileless(const std::string& entrypoint, bool is_module) {
  return !is_module && (entrypoint == "-c" || entrypoint == "-");
}

PyResult<Built> build(const std::string& entrypoint, bool is_module) {
  // The program's own standard error is not ours: until the tracer takes
  // over (printing only critical events then, as in every process but the
  // master), the set-up's events reach it only when QUON_DEBUG or
  // QUON_TRACE asks for them, and then from warnings up.
  if (tracer::Tracer::current() == nullptr) {
    const bool asked = std::getenv("QUON_DEBUG") != nullptr || std::getenv("QUON_TRACE") != nullptr;
    const int level = asked ? log::WARNING : log::CRITICAL;
    if (log::threshold() < level) log::set_threshold(level);
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(os_error(infra::Error::from_errno(ec.value(), "Cannot get current dir")));
  auto role = QUON_TRY_MAP(env::RoleConfig::load(env::COLLECTOR, false), os_error);
  // The workspace starts at the working directory when a project holds it;
  // else at a script's own directory when a project holds that. Anywhere
  // else nothing of the program can be mapped onto the run's project, and
  // starting there would make a project in the program's directory: the
  // program then runs without the sensor.
  const std::filesystem::path script = std::filesystem::absolute(entrypoint, ec);
  const std::filesystem::path parent = script.parent_path();
  auto no_script_dir = [&] {
    return PyErr::make(PyExc_ValueError, fmt::format("QUON: No script directory in '{}'", entrypoint));
  };
  auto outside = [](std::string_view what) {
    return PyErr::make(PyExc_NotImplementedError,
                       fmt::format("QUON: Running main {} outside project, instrumentation disabled", what));
  };
  const bool fileless = is_fileless(entrypoint, is_module);
  std::filesystem::path root = cwd;
  if (!env::Workspace::find_project_dir(cwd)) {
    if (fileless) return std::unexpected(outside("command"));
    if (is_module) return std::unexpected(outside("module"));
    if (entrypoint.empty() || parent.empty() || script == script.root_path()) return std::unexpected(no_script_dir());
    if (!env::Workspace::find_project_dir(parent)) return std::unexpected(outside("script"));
    root = parent;
  }
  auto ctx = QUON_TRY(create_session_ctx(false, std::nullopt, root, std::move(role),
                                         env::Workspace::StartProject::WhenNoneFound, CtxUse::AppProcess));
  ctx.session.module_load_subspans = true;
  auto argv = QUON_TRY(sys_argv());
  if (fileless) {
    QUON_LOG_INFO(APP_SESSION_O3_LOG_TARGET, "Running main command {} argv={}", entrypoint, infra::redact_argv(argv));
    QUON_TRY(ensure_dir_in_path(ctx.config, cwd));
  } else if (!is_module) {
    if (entrypoint.empty() || parent.empty() || script == script.root_path()) return std::unexpected(no_script_dir());
    QUON_TRY(ensure_dir_in_path(ctx.config, cwd));
    const std::string parent_text = parent.string();
    auto project = ctx.config.workspace.resolve_project_path(parent_text);
    if (!project) return std::unexpected(outside("script"));
    QUON_LOG_INFO(APP_SESSION_O3_LOG_TARGET, "Running main script {} (project {}, rel {}) argv={}", parent_text,
                  project->first->root.string(), project->second, infra::redact_argv(argv));
    QUON_TRY(ensure_dir_in_path(ctx.config, parent));
  } else {
    QUON_LOG_INFO(APP_SESSION_O3_LOG_TARGET, "Running main module {} argv={}", entrypoint, infra::redact_argv(argv));
    QUON_TRY(ensure_dir_in_path(ctx.config, cwd));
  }

  auto app = run::AppSession::create(std::move(ctx), entrypoint);
  if (!app) {
    std::fputs(fmt::format("QUON: Failed to start app session: {}\n", app.error().to_string()).c_str(), stderr);
    return std::unexpected(to_py_err(app.error()));
  }
  auto sensor = QUON_TRY(SessionO3::create((*app)->session_ref()));
  db::Span row = db::Span::create("subproc", entrypoint);
  row.flags = tracer::SpanFlags().with_coverage(1).bits();
  auto span = QUON_TRY(sensor->start_span_impl(std::move(row), std::nullopt));
  SpanState* state = span_state(span.get());
  core::CoverageSpan* process_span = state != nullptr ? state->coverage_span() : nullptr;
  if (fileless) return Built{std::move(*app), std::move(sensor), std::nullopt, process_span};

  auto lookup_error = [&](std::string text) {
    return PyErr::make(PyExc_ImportError,
                       fmt::format("QUON: Cannot load entry module/script {}: {}", entrypoint, text));
  };
  auto find_entry = [&]() -> PyResult<py::PyModuleRef> {
    auto g = lock_session(sensor->session());
    py::PySession& s = *g;
    if (!is_module) {
      auto init = core::ModuleInit::resolved("__main__", s.inner().root_env);
      if (!init) return std::unexpected(lookup_error(init.error().to_string()));
      init->flags |= core::ModuleCore::ENTRYPOINT;
      py::PyModuleResult found = s.get_module_by_spec(std::filesystem::absolute(entrypoint), *init);
      if (!found) return std::unexpected(lookup_error(found.error().to_string()));
      return *found;
    }
    // A package run as a program runs its child __main__, as the
    // interpreter's `-m` does: that module is the entry, whose units the
    // coverage is read from; the package itself is imported first, as usual.
    auto init = core::ModuleInit::resolved(entrypoint, s.inner().root_env);
    if (!init) return std::unexpected(lookup_error(init.error().to_string()));
    py::PyModuleResult found = s.get_module_by_name(*init);
    if (!found) return std::unexpected(lookup_error(found.error().to_string()));
    const core::ModuleCore* core = found->core();
    const bool package = found->is_source() ? core->rel_path.filename() == "__init__.py"
                                            : (core->flags & core::ModuleCore::PROJECT_DIR) != 0;
    if (package) {
      const std::string_view main_name = s.arena().intern_str(fmt::format("{}.__main__", entrypoint));
      auto main_init = core::ModuleInit::resolved(main_name, s.inner().root_env);
      if (!main_init) return std::unexpected(lookup_error(main_init.error().to_string()));
      main_init->flags |= core::ModuleCore::ENTRYPOINT;
      found = s.get_module_by_name(*main_init);
      if (!found) return std::unexpected(lookup_error(found.error().to_string()));
    }
    // Marked as the entry as the resolver marks "__main__" (the record may
    // exist already, made by an import).
    found->core()->flags |= core::ModuleCore::ENTRYPOINT;
    return *found;
  };
  auto entry = QUON_TRY(find_entry());
  if (!entry.is_source()) {
    return std::unexpected(
        PyErr::make(PyExc_ImportError, fmt::format("QUON: Entry point {} is not a Python source module", entrypoint)));
  }
  return Built{std::move(*app), std::move(sensor), entry, process_span};
}

PyObject* app_session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"entrypoint", "is_module", nullptr};
  PyObject *entrypoint = nullptr, *is_module = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:AppSessionO3", const_cast<char**>(keywords), &entrypoint,
                                   &is_module))
    return nullptr;
  if (entrypoint == nullptr || is_module == nullptr) {
    PyErr_Format(PyExc_TypeError, "AppSessionO3() missing required keyword argument '%s'",
                 entrypoint == nullptr ? "entrypoint" : "is_module");
    return nullptr;
  }
  if (!PyUnicode_Check(entrypoint)) return arg_error("AppSessionO3", "entrypoint", "str", entrypoint).restore();
  if (!PyBool_Check(is_module)) return arg_error("AppSessionO3", "is_module", "bool", is_module).restore();
  auto text = to_text(entrypoint);
  if (!text) return std::move(text.error()).restore();
  auto built = build(*text, is_module == Py_True);
  if (!built) return std::move(built.error()).restore();
  // The program's forks see no thread of ours, as in a worker (where that
  // cannot be arranged, the program only gets CPython's warning).
  if (auto watched = watch_test_forks(); !watched)
    QUON_LOG_DEBUG(APP_SESSION_O3_LOG_TARGET, "Forks are not watched: {}", watched.error().message());
  auto alloc_fn = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc_fn(type, 0);
  if (obj == nullptr) return nullptr;
  AppSessionObject* o = self_of(obj);
  o->sensor = built->sensor.release();
  o->base.sensor = o->sensor;
  o->app = built->app.release();
  o->entry = new std::optional<py::PyModuleRef>(built->entry);
  o->process_span = built->process_span;
  o->closed = false;
  o->entry_plain = false;
  return obj;
}

void app_session_dealloc(PyObject* self) {
  AppSessionObject* o = self_of(self);
  delete o->entry;
  delete o->sensor;
  delete o->app;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(Py_TYPE(self), Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

#define O3_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyObject* the_type = nullptr;

}  // namespace

PyResult<PyObject*> app_session_type() {
  if (the_type != nullptr) return the_type;
  static PyMethodDef* methods = method_table({
      sensor("finish_span"),
      {"close", O3_METHOD(m_close), METH_VARARGS | METH_KEYWORDS, "close($self, process_result)\n--\n\n"},
      {"entry_runs_plainly", O3_METHOD(m_entry_runs_plainly), METH_NOARGS, "entry_runs_plainly($self)\n--\n\n"},
      sensor("get_subproc_init"),
      sensor("should_instrument"),
      sensor("get_config_fingerprint"),
      sensor("start_span"),
      sensor("start_module_load"),
      sensor("register_package"),
      sensor("instrument_module_code"),
      sensor("finish_module_load"),
      sensor("log"),
      sensor("inject_ast_hooks"),
      sensor("needs_ast_hooks"),
      sensor("ast_hooks_key"),
      sensor("ignore_registry_elements"),
      sensor("code_cache_dir"),
      sensor("wrap_dynamic_import"),
      sensor("add_called_span"),
      sensor("mark_child_unfollowed"),
      sensor("install_hooks"),
      sensor("uninstall_hooks"),
      sensor("import_hook"),
      sensor("record_import"),
      sensor("on_import"),
      sensor("record_module_run"),
      sensor("install_dynamic_import_hooks"),
      sensor("uninstall_dynamic_import_hooks"),
      sensor("mark_untraced"),
      sensor("exec_module"),
  });
  auto t = QUON_TRY(make_session_type("quon.sensor.o3.AppSessionO3", sizeof(AppSessionObject),
                                      "AppSessionO3(*, entrypoint, is_module)\n--\n\n", app_session_new,
                                      app_session_dealloc, methods, SENSOR_GETSETS));
  the_type = t.release();
  return the_type;
}

}  // namespace quon::o3
