// The test-only module `_o3_testhooks`: reaches the extension's internals
// that Python code otherwise meets only through the sessions, so that tests
// can run them on every interpreter. Not installed, not part of the package.
//
//   to_py_err(kind, *fields)        raises the mapping of a made engine error
//   from_py_err(fn)                 fn() raises: (kind name, engine error text)
//   through_engine(fn)              fn()'s exception, to an engine error and back
//   carried(fn, when)               fn()'s exception kept in a `Py` error, raised again
//   from_py_err_on_thread(fn)       from_py_err on a thread without the lock
//   drop_carried_on_thread(fn)      a `Py` error released on a thread without the lock
//   session_imports()               the 43 members of SessionImports, in order
//   session_ctx(debug, level, root, dirs)  facts of create_session_ctx after
//                                   ensure_dir_in_path of each of `dirs`
//   pytest_options(early_config)    what TestSessionO3 makes of pytest's options before it
//                                   builds the engine: run options, overrides, paths
//   resolve_path(root, path)        "<root>:<rel>" as the context's workspace resolves it
//   load_modules(root, names, sources=[])  each name through the live loader into
//                                   a new Python session: its record's facts; the
//                                   `sources` are first looked up by the session itself
//   find_module_origin(root, name, dir)  the live loader's answer, or None
//   print_stack()                   the live loader's stack print
//   rearm_class_hooks()             the class hooks back in place, as a test starts
//   repeat_load(root, name, n)      n loads of one module into one session
//   repeat_find_origin(root, name, dir, n)  n origin look-ups
//   probe_instrument_module(root, name, code, all=False)  code instrumented over the
//                                   module's analysed tree: (code, probe count)
//   probe_*                         bytecode probes (testing/probe_lab.cpp)
//   sensor_session(root, ...)       a sensor session over a project (testing/sensor_lab.cpp)
//   ObservedCall                    the module's class, for the sanitized scenarios
#include "python.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/error.hpp"
#include "class_hook.hpp"
#include "error_map.hpp"
#include "instrument_module.hpp"
#include "o3_loader.hpp"
#include "py/module_record.hpp"
#include "py/py_session.hpp"
#include "pyapi.hpp"
#include "registered.hpp"
#include "session_ctx.hpp"
#include "session_imports.hpp"
#include "test_session_o3.hpp"
#include "testing/probe_lab.hpp"
#include "testing/proxy_lab.hpp"
#include "testing/sensor_lab.hpp"

namespace quon::o3 {
namespace {

const char* kind_name(live::Error::Kind k) {
  using K = live::Error::Kind;
  switch (k) {
    case K::Io: return "Io";
    case K::MasterDown: return "MasterDown";
    case K::Errno: return "Errno";
    case K::Py: return "Py";
    case K::Other: return "Other";
    case K::Module: return "Module";
    case K::Signaled: return "Signaled";
    case K::InitFailed: return "InitFailed";
    case K::Encoding: return "Encoding";
    case K::MsgBus: return "MsgBus";
  }
  return "?";
}

// The text field `i` of the arguments (a TypeError when it is no str).
PyResult<std::string> text_arg(PyObject* args, Py_ssize_t i) {
  PyObject* v = PyTuple_GetItem(args, i);
  if (v == nullptr) return fetch_err();
  return to_text(v);
}

// An engine error of the named kind from the remaining arguments:
//   Io(message, when) MasterDown(when) Errno(errno, when) Other(msg, *causes)
//   Module(name) Signaled() InitFailed() Encoding(message) MsgBus(msg, *contexts)
PyResult<live::Error> make_error(const std::string& kind, PyObject* args) {
  const Py_ssize_t n = PyTuple_Size(args);
  auto text = [&](Py_ssize_t i) { return text_arg(args, i); };
  if (kind == "Io") {
    auto msg = text(1), when = text(2);
    if (!msg || !when) return std::unexpected(std::move(!msg ? msg.error() : when.error()));
    return live::Error::io(infra::Error::not_found(*msg), *when);
  }
  if (kind == "MasterDown") {
    auto when = QUON_TRY(text(1));
    return live::Error::master_down(when);
  }
  if (kind == "Errno") {
    auto code = to_u64(PyTuple_GetItem(args, 1));
    auto when = text(2);
    if (!code || !when) return std::unexpected(std::move(!code ? code.error() : when.error()));
    return live::Error::from_errno(static_cast<int>(*code), *when);
  }
  if (kind == "Other" || kind == "MsgBus") {
    // The innermost message last: wrap from the end.
    auto last = QUON_TRY(text(n - 1));
    api::GeneralError g(last);
    for (Py_ssize_t i = n - 2; i >= 1; --i) {
      auto ctx = QUON_TRY(text(i));
      g = std::move(g).context(ctx);
    }
    if (kind == "Other") return live::Error(std::move(g));
    // A message-bus error arrives by its display text: the chain joined.
    return live::Error::msg_bus(g.to_string());
  }
  if (kind == "Module") {
    auto name = QUON_TRY(text(1));
    return live::Error(live::ModuleError::not_found("get_child_module", name));
  }
  if (kind == "Signaled") return live::Error::signaled();
  if (kind == "InitFailed") return live::Error::init_failed();
  if (kind == "Encoding") {
    auto msg = QUON_TRY(text(1));
    return live::Error::encoding(infra::Error::invalid_data(msg));
  }
  return std::unexpected(PyErr::make(PyExc_ValueError, "unknown error kind: " + kind));
}

PyObject* hook_to_py_err(PyObject*, PyObject* args) {
  auto kind = text_arg(args, 0);
  if (!kind) return std::move(kind.error()).restore();
  auto err = make_error(*kind, args);
  if (!err) return std::move(err.error()).restore();
  return raise_engine_error(*err);
}

// Calls fn(); its exception, or none when it returned.
std::optional<PyErr> exception_of(PyObject* fn) {
  auto r = call(fn);
  if (r) return std::nullopt;
  return std::move(r.error());
}

PyObject* hook_from_py_err(PyObject*, PyObject* fn) {
  auto exc = exception_of(fn);
  if (!exc) Py_RETURN_NONE;
  live::Error e = from_py_err(std::move(*exc));
  return Py_BuildValue("(ss)", kind_name(e.kind()), e.to_string().c_str());
}

PyObject* hook_through_engine(PyObject*, PyObject* fn) {
  auto exc = exception_of(fn);
  if (!exc) Py_RETURN_NONE;
  return raise_engine_error(from_py_err(std::move(*exc)));
}

PyObject* hook_carried(PyObject*, PyObject* args) {
  PyObject* fn;
  const char* when;
  if (!PyArg_ParseTuple(args, "Os:carried", &fn, &when)) return nullptr;
  auto exc = exception_of(fn);
  if (!exc) Py_RETURN_NONE;
  return raise_engine_error(py_error(std::move(*exc), when));
}

PyObject* hook_from_py_err_on_thread(PyObject*, PyObject* fn) {
  auto exc = exception_of(fn);
  if (!exc) Py_RETURN_NONE;
  std::optional<live::Error> out;
  {
    GilRelease unlocked;
    std::thread t([&] { out = from_py_err(std::move(*exc)); });
    t.join();
  }
  return Py_BuildValue("(ss)", kind_name(out->kind()), out->to_string().c_str());
}

PyObject* hook_drop_carried_on_thread(PyObject*, PyObject* fn) {
  auto exc = exception_of(fn);
  if (!exc) Py_RETURN_NONE;
  std::optional<live::Error> e = py_error(std::move(*exc), "a test");
  {
    GilRelease unlocked;
    std::thread t([&] { e.reset(); });
    t.join();
  }
  Py_RETURN_NONE;
}

PyObject* hook_session_imports(PyObject*, PyObject*) {
  auto s = SessionImports::create();
  if (!s) return std::move(s.error()).restore();
  const auto members = s->members();
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(members.size()));
  if (t == nullptr) return nullptr;
  for (size_t i = 0; i < members.size(); ++i) PyTuple_SetItem(t, static_cast<Py_ssize_t>(i), Py_NewRef(members[i]));
  return t;
}

// A list of str from texts.
PyObject* str_list(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& item : items) {
    auto s = make_str(item);
    if (!s) return std::move(s.error()).restore();
    if (PyList_Append(list.get(), s->get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* path_list(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.string());
  return str_list(texts);
}

// A context for `root` with the tracer's defaults and an offline role.
PyResult<py::PySessionContext> context_at(const char* root) {
  return create_session_ctx(false, std::nullopt, root, env::RoleConfig{});
}

PyObject* hook_session_ctx(PyObject*, PyObject* args) {
  int debug = 0;
  PyObject *level_obj, *dirs;
  const char* root;
  if (!PyArg_ParseTuple(args, "pOsO:session_ctx", &debug, &level_obj, &root, &dirs)) return nullptr;
  std::optional<uint8_t> level;
  if (level_obj != Py_None) {
    auto n = to_u64(level_obj);
    if (!n) return std::move(n.error()).restore();
    level = static_cast<uint8_t>(*n);
  }
  // Directories as str, or as bytes for names that are not UTF-8.
  std::vector<std::string> extra;
  PyRef items = PyRef::steal(PySequence_List(dirs));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    if (PyBytes_Check(item)) {
      extra.emplace_back(PyBytes_AsString(item), static_cast<size_t>(PyBytes_Size(item)));
      continue;
    }
    auto text = to_text(item);
    if (!text) return std::move(text.error()).restore();
    extra.push_back(std::move(*text));
  }
  auto ctx = create_session_ctx(debug != 0, level, root, env::RoleConfig{});
  if (!ctx) return std::move(ctx.error()).restore();
  for (const auto& d : extra) {
    if (auto r = ensure_dir_in_path(ctx->config, d); !r) return std::move(r.error()).restore();
  }
  const auto& venv = ctx->config.venv;
  const auto& cfg = ctx->session.config;
  return Py_BuildValue("{s:N,s:N,s:[III],s:s,s:s,s:s,s:O,s:O,s:O,s:O}",                   //
                       "bin_exts", str_list(venv.bin_exts),                               //
                       "last_import_dirs", path_list(venv.last_import_dirs),              //
                       "python_version", venv.python_version[0], venv.python_version[1],  //
                       venv.python_version[2],                                            //
                       "venv_dir", venv.dir.c_str(),                                      //
                       "deps_dir", ctx->config.workspace.deps_dir().c_str(),              //
                       "package_version", cfg.package_version.c_str(),                    //
                       "track_caches", cfg.track_caches ? Py_True : Py_False,             //
                       "tiny_tests", cfg.tiny_tests ? Py_True : Py_False,                 //
                       "always_coverage", cfg.always_coverage ? Py_True : Py_False,       //
                       "capture_output", cfg.tracer_config.capture_output ? Py_True : Py_False);
}

PyObject* tri_state(std::optional<bool> v) {
  PyObject* o = !v ? Py_None : *v ? Py_True : Py_False;
  Py_INCREF(o);
  return o;
}

PyObject* truth(bool v) { return PyBool_FromLong(v ? 1 : 0); }

PyObject* count_or_none(std::optional<uint64_t> v) {
  if (v) return PyLong_FromUnsignedLongLong(*v);
  Py_INCREF(Py_None);
  return Py_None;
}

// What TestSessionO3's constructor makes of `early_config` before it builds
// the engine: the run options and command-line overrides the options set,
// and the test selectors and ignored paths.
PyObject* hook_pytest_options(PyObject*, PyObject* early_config) {
  auto ctx = read_test_session_options(early_config);
  if (!ctx) return std::move(ctx.error()).restore();
  const live::SessionConfig& cfg = ctx->session.config;
  const api::AdminConfig& cli = ctx->session.cli_overrides;
  std::vector<std::filesystem::path> ignored(ctx->config.ignored_paths.begin(), ctx->config.ignored_paths.end());
  return Py_BuildValue(
      "{s:I,s:I,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:K,s:N,s:N,s:N,s:K,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N}",
      "console_level", cfg.tracer_config.console_level,                                           //
      "worker_console_level", cfg.tracer_config.worker_console_level,                             //
      "capture_output", truth(cfg.tracer_config.capture_output),                                  //
      "use_web_tunnel", truth(cfg.role_config.env.use_web_tunnel),                                //
      "canary", truth(cfg.canary),                                                                //
      "discover_deps", truth(cfg.discover_deps),                                                  //
      "keep_modules", truth(cfg.keep_modules),                                                    //
      "disable_sensors", truth(cfg.disable_sensors),                                              //
      "tiny_tests", truth(cfg.tiny_tests),                                                        //
      "threaded", truth(cfg.threaded),                                                            //
      "workers_per_node", static_cast<unsigned long long>(cfg.parallel_config.workers_per_node),  //
      "ignore_baseline", truth(cfg.ignore_baseline),                                              //
      "baselines", str_list(cfg.baselines),                                                       //
      "rerun_failed", truth(cfg.rerun_failed),                                                    //
      "max_worker_mem_mb", static_cast<unsigned long long>(cfg.max_worker_mem_mb),                //
      "skip_redundant", tri_state(cli.skip_redundant),                                            //
      "work_stealing", tri_state(cli.work_stealing),                                              //
      "always_coverage", tri_state(cli.always_coverage),                                          //
      "adaptive_parallelization", tri_state(cli.adaptive_parallelization),                        //
      "track_caches", tri_state(cli.track_caches),                                                //
      "optimize_registries", tri_state(cli.optimize_registries),                                  //
      "track_mutable_globals", tri_state(cli.track_mutable_globals),                              //
      "processes_per_node", count_or_none(cli.processes_per_node),                                //
      "test_selectors", str_list(ctx->config.test_selectors),                                     //
      "ignored_paths", path_list(ignored));
}

PyObject* hook_resolve_path(PyObject*, PyObject* args) {
  const char *root, *path;
  if (!PyArg_ParseTuple(args, "ss:resolve_path", &root, &path)) return nullptr;
  auto ctx = context_at(root);
  if (!ctx) return std::move(ctx.error()).restore();
  const std::string text(path);
  auto s = make_str(ctx->config.workspace.resolve_path(std::string_view(text)).to_string());
  if (!s) return std::move(s.error()).restore();
  return s->release();
}

using testing::session_at;

PyObject* hook_load_modules(PyObject*, PyObject* args) {
  const char* root;
  PyObject* names_obj;
  PyObject* sources_obj = nullptr;
  if (!PyArg_ParseTuple(args, "sO|O:load_modules", &root, &names_obj, &sources_obj)) return nullptr;
  auto names = to_text_list(names_obj);
  if (!names) return std::move(names.error()).restore();
  auto s = session_at(root);
  if (!s) return std::move(s.error()).restore();
  auto& [session, loader] = *s;
  if (sources_obj != nullptr) {
    auto sources = to_text_list(sources_obj);
    if (!sources) return std::move(sources.error()).restore();
    for (const auto& name : *sources) {
      auto init = core::ModuleInit::create(name, session->inner().root_env);
      if (!init) return PyErr::make(PyExc_ValueError, init.error().to_string()).restore();
      auto m = session->get_module_by_name(*init);
      if (!m) return raise_engine_error(live::Error(m.error()));
    }
  }
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& name : *names) {
    auto m = loader->load_module(*session, name);
    if (!m) return raise_engine_error(m.error());
    std::vector<std::string> symbols, exported;
    for (const core::SymbolCore* sym : m->core()->symtable.defs) {
      symbols.emplace_back(sym->name);
      if (sym->exported()) exported.emplace_back(sym->name);
    }
    PyRef item = PyRef::steal(Py_BuildValue(
        "{s:s#,s:s,s:s,s:N,s:N}", "name", m->name().data(), static_cast<Py_ssize_t>(m->name().size()), "kind",
        m->is_source() ? "source" : "binary", "location", m->core()->location().to_string().c_str(), "symbols",
        str_list(symbols), "exported", str_list(exported)));
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* hook_find_module_origin(PyObject*, PyObject* args) {
  const char *root, *name, *dir;
  if (!PyArg_ParseTuple(args, "sss:find_module_origin", &root, &name, &dir)) return nullptr;
  auto s = session_at(root);
  if (!s) return std::move(s.error()).restore();
  auto& [session, loader] = *s;
  auto origin = loader->find_module_origin(*session, name, dir);
  if (!origin) Py_RETURN_NONE;
  return PyUnicode_FromString(origin->c_str());
}

PyObject* hook_repeat_load(PyObject*, PyObject* args) {
  const char *root, *name;
  Py_ssize_t n;
  if (!PyArg_ParseTuple(args, "ssn:repeat_load", &root, &name, &n)) return nullptr;
  auto s = session_at(root);
  if (!s) return std::move(s.error()).restore();
  auto& [session, loader] = *s;
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto m = loader->load_module(*session, name);
    if (!m) return raise_engine_error(m.error());
  }
  Py_RETURN_NONE;
}

PyObject* hook_repeat_find_origin(PyObject*, PyObject* args) {
  const char *root, *name, *dir;
  Py_ssize_t n;
  if (!PyArg_ParseTuple(args, "sssn:repeat_find_origin", &root, &name, &dir, &n)) return nullptr;
  auto s = session_at(root);
  if (!s) return std::move(s.error()).restore();
  auto& [session, loader] = *s;
  for (Py_ssize_t i = 0; i < n; ++i) (void)loader->find_module_origin(*session, name, dir);
  Py_RETURN_NONE;
}

PyObject* hook_print_stack(PyObject*, PyObject*) {
  auto loader = new_live_loader();
  if (!loader) return std::move(loader.error()).restore();
  (*loader)->print_stack();
  Py_RETURN_NONE;
}

// Loads `name` into a new Python session over `root` (kept for the process:
// the probes refer to its units) and instruments `code` with the module's
// analysed code tree, recording into the probe lab's collector state.
PyObject* hook_probe_instrument_module(PyObject*, PyObject* args) {
  const char *root, *name;
  PyObject* code;
  int instrument_all = 0;
  if (!PyArg_ParseTuple(args, "ssO|p:probe_instrument_module", &root, &name, &code, &instrument_all)) return nullptr;
  auto ii = testing::lab_imports();
  if (!ii) return std::move(ii.error()).restore();
  auto s = session_at(root);
  if (!s) return std::move(s.error()).restore();
  static std::vector<std::unique_ptr<py::PySession>> kept;
  auto& [session, loader] = *s;
  auto found = testing::source_module(*session, name);
  if (!found) return std::move(found.error()).restore();
  py::PySourceModule* src = *found;
  src->file_module->core->probe_offsets.clear();
  BytecodeInstrumentor bi{*ii, &testing::lab_state(), src, code, instrument_all != 0};
  auto r = instrument(bi, code, *src->code_object);
  kept.push_back(std::move(session));
  if (!r) return std::move(r.error()).restore();
  return Py_BuildValue("(Nn)", r->release(), static_cast<Py_ssize_t>(src->file_module->core->probe_offsets.size()));
}

// What a worker does as each test starts: the class hooks back in place.
PyObject* hook_rearm_class_hooks(PyObject*, PyObject*) {
  rearm_class_hooks();
  Py_RETURN_NONE;
}

PyMethodDef hooks[] = {
    {"rearm_class_hooks", hook_rearm_class_hooks, METH_NOARGS, nullptr},
    {"probe_instrument_module", hook_probe_instrument_module, METH_VARARGS, nullptr},
    {"to_py_err", hook_to_py_err, METH_VARARGS, nullptr},
    {"from_py_err", hook_from_py_err, METH_O, nullptr},
    {"through_engine", hook_through_engine, METH_O, nullptr},
    {"carried", hook_carried, METH_VARARGS, nullptr},
    {"from_py_err_on_thread", hook_from_py_err_on_thread, METH_O, nullptr},
    {"drop_carried_on_thread", hook_drop_carried_on_thread, METH_O, nullptr},
    {"session_imports", hook_session_imports, METH_NOARGS, nullptr},
    {"session_ctx", hook_session_ctx, METH_VARARGS, nullptr},
    {"pytest_options", hook_pytest_options, METH_O, nullptr},
    {"resolve_path", hook_resolve_path, METH_VARARGS, nullptr},
    {"load_modules", hook_load_modules, METH_VARARGS, nullptr},
    {"find_module_origin", hook_find_module_origin, METH_VARARGS, nullptr},
    {"print_stack", hook_print_stack, METH_NOARGS, nullptr},
    {"repeat_load", hook_repeat_load, METH_VARARGS, nullptr},
    {"repeat_find_origin", hook_repeat_find_origin, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef testhooks_module = {
    PyModuleDef_HEAD_INIT,
    "_o3_testhooks",
    "Test hooks into quon.sensor.o3's internals.",
    0,
    hooks,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quon::o3

PyMODINIT_FUNC PyInit__o3_testhooks(void) {
  PyObject* module = PyModule_Create(&quon::o3::testhooks_module);
  if (module != nullptr &&
      (PyModule_AddFunctions(module, quon::o3::testing::probe_lab_hooks) < 0 ||
       PyModule_AddFunctions(module, quon::o3::testing::proxy_lab_hooks) < 0 ||
       quon::o3::testing::add_instrumentation_names(module) < 0 || quon::o3::testing::add_sensor_lab(module) < 0 ||
       quon::o3::register_observed_call(module) < 0)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
