// SessionO3: the import hook, module resolution and module-load records.
//
// Each thread keeps a stack of import frames: a module execution (pushed by
// `start_module_load`, owner set) or one call of the original import
// function (pushed by the hook, no owner). A frame's self time is the time it
// was the innermost frame of its thread; the hook adds its frame's time to
// the module the call returned, and a module load its own to the module.
// Import edges go to the innermost module frame's module, or, for a hook
// frame, into its `imported` list, which the hook hands on to the module the
// call returned.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "error_map.hpp"
#include "infra/log.hpp"
#include "instrument_module.hpp"
#include "live/data_files.hpp"
#include "live/file_module.hpp"
#include "py/module_record.hpp"
#include "sensor_session.hpp"
#include "span_o3.hpp"

namespace quon::o3 {

namespace {

using Clock = std::chrono::steady_clock;

PyErr import_error(std::string text) { return PyErr::make(PyExc_ImportError, std::move(text)); }

std::string hook_repr_of(PyObject* obj) {
  PyRef r = PyRef::steal(PyObject_Repr(obj));
  if (!r) {
    PyErr_Clear();
    return "<unrepresentable>";
  }
  auto t = to_text(r.get());
  if (!t) {
    PyErr_Clear();
    return "<unrepresentable>";
  }
  return *t;
}

// An attribute as text; any failure is an error value (cleared).
PyResult<std::string> text_attr(PyObject* obj, const char* name) {
  auto v = QUON_TRY(get_attr(obj, name));
  return to_text(v.get());
}

// The text of a caught error, for messages.
std::string hook_error_text(PyErr& err) {
  PyRef v = err.value();
  if (!v) return err.message();
  auto s = str_of(v.get());
  if (!s) {
    PyErr_Clear();
    return type_name(v.get());
  }
  return *s;
}

// The module namespace as the live session reads it after execution.
class NamespaceView final : public live::ModuleNamespace {
 public:
  NamespaceView(SessionO3& sensor, PyObject* ns) : sensor_(sensor), ns_(ns) {}

  infra::Expected<bool, std::string> value_is_immutable(std::string_view name) override {
    Gil gil;
    PyResult<PyRef> value = lookup(name);
    if (!value) return std::unexpected(hook_error_text(value.error()));
    return sensor_.is_immutable(value->get());
  }

 private:
  PyResult<PyRef> lookup(std::string_view name) {
    auto key = QUON_TRY(make_str(name));
    if (PyDict_Check(ns_)) {
      PyObject* v = PyDict_GetItemWithError(ns_, key.get());
      if (v != nullptr) return PyRef::borrow(v);
      if (PyErr_Occurred()) return fetch_err();
      return std::unexpected(PyErr::make(PyExc_AttributeError, "Name not found in module dict"));
    }
    PyObject* v = PyObject_GetAttr(ns_, key.get());
    if (v == nullptr) return fetch_err();
    return PyRef::steal(v);
  }

  SessionO3& sensor_;
  PyObject* ns_;
};

bool is_binary_origin(const std::filesystem::path& origin) {
  const std::string ext = origin.extension().string();
  return ext == ".so" || ext == ".dylib";
}

}  // namespace

// ---- Import frames.

void SessionO3::start_import(std::optional<py::PyModuleRef> owner, core::CoverageSpan* for_preimported, bool by_name) {
  std::lock_guard lk(frames_mu_);
  ThreadFrames& t = frames_[std::this_thread::get_id()];
  const auto now = Clock::now();
  if (!t.frames.empty()) t.frames.back().self_time += now - t.clock;
  t.frames.push_back(ImportFrame{owner, {}, {}, for_preimported, by_name});
  t.clock = now;
}

std::optional<ImportFrame> SessionO3::finish_import() {
  std::optional<ImportFrame> popped;
  {
    std::lock_guard lk(frames_mu_);
    auto it = frames_.find(std::this_thread::get_id());
    if (it != frames_.end() && !it->second.frames.empty()) {
      ThreadFrames& t = it->second;
      const auto now = Clock::now();
      popped = std::move(t.frames.back());
      t.frames.pop_back();
      popped->self_time += now - t.clock;
      t.clock = now;
    }
  }
  if (!popped) QUON_LOG_ERROR(SENSOR_LOG_TARGET, "Import finished without starting, impossible");
  return popped;
}

void SessionO3::record_into_innermost(core::ModuleCore* module) {
  std::optional<py::PyModuleRef> owner;
  {
    std::lock_guard lk(frames_mu_);
    auto it = frames_.find(std::this_thread::get_id());
    if (it == frames_.end() || it->second.frames.empty()) return;
    ImportFrame& f = it->second.frames.back();
    if (!f.owner) {
      if (std::find(f.imported.begin(), f.imported.end(), module) == f.imported.end()) f.imported.push_back(module);
      return;
    }
    owner = f.owner;
  }
  auto g = lock_session(session_);
  g->inner().add_import(owner->core(), module);
}

PyResult<py::PyModuleRef> SessionO3::current_source_module() {
  std::lock_guard lk(frames_mu_);
  auto it = frames_.find(std::this_thread::get_id());
  if (it != frames_.end()) {
    for (auto f = it->second.frames.rbegin(); f != it->second.frames.rend(); ++f)
      if (f->owner) return *f->owner;
  }
  return std::unexpected(PyErr::make(PyExc_RuntimeError, "No source module on import stack"));
}

// ---- The hook.

namespace {

// Argument `index` of an import call (`__import__(name, globals, locals,
// fromlist, level)`), or its keyword `key`; borrowed, null when absent.
PyObject* import_arg(PyObject* args, PyObject* kwargs, Py_ssize_t index, const char* key) {
  if (args != nullptr && PyTuple_Check(args) && PyTuple_Size(args) > index) return PyTuple_GetItem(args, index);
  if (kwargs != nullptr && PyDict_Check(kwargs)) return PyDict_GetItemString(kwargs, key);
  return nullptr;
}

// The module named `name` in `sys.modules` (borrowed), or null.
PyObject* loaded_module(PyObject* name) {
  PyObject* module = PyDict_GetItem(PyImport_GetModuleDict(), name);
  return module != nullptr && PyModule_Check(module) ? module : nullptr;
}

// Whether the code calling now runs in a function's frame, whose import
// statements pass None for the locals; false when it cannot be told.
bool caller_is_function() {
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  if (frame == nullptr) return false;
  PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  PyRef flags = PyRef::steal(PyObject_GetAttrString(code.get(), "co_flags"));
  const long value = flags && PyLong_Check(flags.get()) ? PyLong_AsLong(flags.get()) : 0;
  if (PyErr_Occurred()) PyErr_Clear();
  constexpr long CO_OPTIMIZED_FLAG = 0x0001;
  return value > 0 && (value & CO_OPTIMIZED_FLAG) != 0;
}

// Whether an `__import__` call is the interpreter's own for an import
// statement: five positional arguments, the caller's globals, its locals
// (None in a function, the module's globals or a class body's namespace
// otherwise), the level. A call the program writes itself
// (`__import__(name, None, None, ["X"])`, `__import__(name)`, or with
// `locals()` from a function) names a module that no statement shows the
// analysis.
bool from_import_statement(PyObject* args, PyObject* kwargs) {
  if (kwargs != nullptr && (!PyDict_Check(kwargs) || PyDict_Size(kwargs) != 0)) return false;
  if (args == nullptr || !PyTuple_Check(args) || PyTuple_Size(args) != 5) return false;
  PyObject* globals = PyTuple_GetItem(args, 1);
  PyObject* locals = PyTuple_GetItem(args, 2);
  if (globals != PyEval_GetGlobals() || !PyLong_Check(PyTuple_GetItem(args, 4))) return false;
  if (locals == Py_None || locals == globals) return true;
  return PyDict_Check(locals) && !caller_is_function();
}

// The modules an `__import__` call hands its caller (borrowed): the one it
// returned, and for an absolute import the one it named and the submodules
// of its list of names (`__import__("a.b")` returns `a`).
std::vector<PyObject*> imported_by_call(PyObject* args, PyObject* kwargs, PyObject* returned) {
  std::vector<PyObject*> modules;
  if (PyModule_Check(returned)) modules.push_back(returned);
  PyObject* name = import_arg(args, kwargs, 0, "name");
  PyObject* level = import_arg(args, kwargs, 4, "level");
  const bool absolute = level == nullptr || (PyLong_Check(level) && PyLong_AsLong(level) == 0);
  if (PyErr_Occurred()) PyErr_Clear();
  if (name == nullptr || !PyUnicode_Check(name) || !absolute) return modules;
  if (PyObject* named = loaded_module(name)) modules.push_back(named);
  PyObject* fromlist = import_arg(args, kwargs, 3, "fromlist");
  const bool list = fromlist != nullptr && PyList_Check(fromlist);
  const bool tuple = fromlist != nullptr && PyTuple_Check(fromlist);
  const Py_ssize_t n = list ? PyList_Size(fromlist) : tuple ? PyTuple_Size(fromlist) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GetItem(fromlist, i) : PyTuple_GetItem(fromlist, i);  // borrowed
    if (item == nullptr || !PyUnicode_Check(item)) continue;
    PyRef full = PyRef::steal(PyUnicode_FromFormat("%U.%U", name, item));
    if (!full) {
      PyErr_Clear();
      continue;
    }
    if (PyObject* sub = loaded_module(full.get())) modules.push_back(sub);
  }
  return modules;
}

// Every top-level name the analysis knows of `module`: what code holding the
// module object may read.
std::vector<core::SymbolCore*> top_level_symbols(live::FileModule& module) {
  std::vector<core::SymbolCore*> symbols;
  for (live::Symbol* s : module.scope.defs.values()) symbols.push_back(s->core);
  return symbols;
}

}  // namespace

PyResult<PyRef> SessionO3::import_hook(PyObject* args, PyObject* kwargs) {
  if (!original_import_) return std::unexpected(PyErr::make(PyExc_RuntimeError, "original_import not set"));
  start_import(std::nullopt);
  PyRef original = original_import_;
  PyObject* raw = PyObject_Call(original.get(), args, kwargs);
  std::optional<PyErr> raised;
  if (raw == nullptr) raised = PyErr::fetch();
  std::optional<ImportFrame> frame = finish_import();
  if (raised) return std::unexpected(std::move(*raised));
  PyRef module = PyRef::steal(raw);
  if (!import_watches_.empty() && !watching_) run_import_watches();
  core::CoverageSpan* kept = preimported_by_name_.empty() ? nullptr : preimported_caller();
  const bool by_name = !from_import_statement(args, kwargs);
  if (kept != nullptr || by_name) {
    const std::vector<PyObject*> modules = imported_by_call(args, kwargs, module.get());
    if (kept != nullptr) record_preimported_import(*kept, modules);
    if (by_name) record_import_by_name(modules);
  }
  if (!frame) return module;

  auto resolved = resolve_module_from_py(module.get());
  if (!resolved) return module;  // not ours to record
  auto g = lock_session(session_);
  core::ModuleCore* core = resolved->core();
  core->load_time += frame->self_time;
  if (py::PySourceModule* src = resolved->as_source()) g->inner().load_finished(src->file_module->core);
  for (core::ModuleCore* imported : frame->imported) g->inner().add_import(core, imported);
  record_into_innermost(core);
  return module;
}

PyResult<void> SessionO3::on_import(PyObject* name, PyObject* callback) {
  auto text = QUON_TRY(to_text(name));
  if (!PyCallable_Check(callback)) return std::unexpected(arg_error("on_import", "callback", "callable", callback));
  import_watches_.emplace_back(std::move(text), PyRef::borrow(callback));
  if (!watching_) run_import_watches();
  return {};
}

namespace {

// The module in `sys.modules` under `name`, its body run to the end (the
// import system marks a spec `_initializing` while the body runs); null
// otherwise. Borrowed.
PyObject* imported_module(const std::string& name) {
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), name.c_str());  // borrowed
  if (module == nullptr) return nullptr;
  PyRef spec = PyRef::steal(PyObject_GetAttrString(module, "__spec__"));
  if (!spec) {
    PyErr_Clear();
    return module;
  }
  PyRef initializing = PyRef::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
  if (!initializing) {
    PyErr_Clear();
    return module;
  }
  const int busy = PyObject_IsTrue(initializing.get());
  if (busy < 0) PyErr_Clear();
  return busy == 1 ? nullptr : module;
}

}  // namespace

void SessionO3::run_import_watches() {
  watching_ = true;
  // The callbacks import too: the list is taken apart before any runs.
  std::vector<std::pair<PyRef, PyRef>> ready;
  for (auto it = import_watches_.begin(); it != import_watches_.end();) {
    if (PyObject* module = imported_module(it->first)) {
      ready.emplace_back(PyRef::borrow(module), std::move(it->second));
      it = import_watches_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [module, callback] : ready) {
    PyRef args = PyRef::steal(PyTuple_Pack(1, module.get()));
    PyRef r = args ? PyRef::steal(PyObject_Call(callback.get(), args.get(), nullptr)) : PyRef();
    if (!r) {
      PyErr err = PyErr::fetch();
      QUON_LOG_WARN(SENSOR_LOG_TARGET, "An after-import callback failed: {}", hook_error_text(err));
    }
  }
  watching_ = false;
}

core::CoverageSpan* SessionO3::preimported_caller() { return preimported_span_of(PyEval_GetGlobals()); }

core::CoverageSpan* SessionO3::preimported_span_of(PyObject* globals) {
  // The caller's module by the name its globals hold: a module that put
  // another object in its place in `sys.modules` keeps its functions'
  // globals.
  PyObject* caller = globals != nullptr && PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
  if (caller == nullptr || !PyUnicode_Check(caller)) return nullptr;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(caller, &size);  // cached in the object
  if (text == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const std::string_view name(text, static_cast<size_t>(size));
  for (const auto& [module, span] : preimported_by_name_)
    if (module == name) return span;
  return nullptr;
}

void SessionO3::record_preimported_import(core::CoverageSpan& span, std::span<PyObject* const> modules) {
  for (PyObject* m : modules) {
    auto resolved = resolve_module_from_py(m);
    if (!resolved || !resolved->is_source()) continue;
    auto g = lock_session(session_);
    if (!preimported_reads_.insert(resolved->core()).second) continue;
    const std::vector<core::SymbolCore*> symbols = top_level_symbols(*resolved->as_source()->file_module);
    g->inner().add_late_reads(span, symbols);
    QUON_LOG_DEBUG(SENSOR_LOG_TARGET,
                   "Module {}, which ran before the sensor started, imported {}: every test counts as reading its "
                   "{} names",
                   span.name, resolved->name(), symbols.size());
  }
}

void SessionO3::record_import_by_name(std::span<PyObject* const> modules) {
  for (PyObject* m : modules) {
    auto resolved = resolve_module_from_py(m);
    if (!resolved || !resolved->is_source()) continue;
    auto g = lock_session(session_);
    core::DepsCollector* c = probes_->active_collector;
    if (c == nullptr) return;
    for (core::SymbolCore* s : top_level_symbols(*resolved->as_source()->file_module)) c->add_symbol_read(s);
  }
}

void SessionO3::record_import(PyObject* module) {
  auto resolved = resolve_module_from_py(module);
  if (!resolved) return;
  auto g = lock_session(session_);
  record_into_innermost(resolved->core());
}

void SessionO3::record_module_run(PyObject* module) {
  auto resolved = resolve_module_from_py(module);
  if (!resolved || !resolved->is_source()) {
    PyErr_Clear();
    return;
  }
  auto g = lock_session(session_);
  core::DepsCollector* c = probes_->active_collector;
  if (c == nullptr) return;
  for (core::CodeUnit* u : resolved->as_source()->file_module->core->units) c->add_callee(u);
}

// ---- Resolution.

PyResult<py::PyModuleRef> SessionO3::resolve_module_from_py(PyObject* module) {
  if (Resolution* cached = resolution_cache_.find(module)) {
    if (!cached->module) return std::unexpected(import_error("Module cannot be resolved (cached)"));
    return *cached->module;
  }
  if (resolving_) return resolve_uncached(module);  // re-entered: no cache
  resolving_ = true;
  auto r = resolve_uncached(module);
  resolving_ = false;
  Resolution entry{r ? std::optional<py::PyModuleRef>(*r) : std::nullopt};
  if (auto stored = resolution_cache_.insert(module, entry); !stored) {
    QUON_LOG_WARN(SENSOR_LOG_TARGET, "Cannot cache module resolution: {}", hook_error_text(stored.error()));
  }
  return r;
}

PyResult<py::PyModuleRef> SessionO3::resolve_uncached(PyObject* module) {
  PyObject* spec = PyObject_GetAttrString(module, "__spec__");
  if (spec != nullptr) {
    PyRef held = PyRef::steal(spec);
    return resolve_module_from_spec(held.get());
  }
  PyErr_Clear();
  auto name = text_attr(module, "__name__");
  if (!name) {
    const std::string shown = hook_repr_of(module);
    QUON_LOG_ERROR(SENSOR_LOG_TARGET, "Module does not have __spec__ or __name__, cannot resolve: {}", shown);
    return std::unexpected(import_error("quon: Module does not have __spec__ or __name__, cannot resolve"));
  }
  auto g = lock_session(session_);
  auto init = core::ModuleInit::create(g->arena().intern_str(*name), g->inner().root_env);
  if (!init) return std::unexpected(import_error(init.error().to_string()));
  auto found = g->get_module_by_name(*init);
  if (!found) {
    const std::string text = found.error().to_string();
    QUON_LOG_WARN(SENSOR_LOG_TARGET, "Cannot resolve live python module by name {}: {}", hook_repr_of(module), text);
    return std::unexpected(import_error(text));
  }
  return *found;
}

PyResult<py::PyModuleRef> SessionO3::resolve_module_from_spec(PyObject* spec) {
  auto g = lock_session(session_);
  auto origin_obj = QUON_TRY(get_attr(spec, "origin"));
  std::optional<std::filesystem::path> origin;
  if (origin_obj.get() != Py_None) {
    PyObject* fs = PyOS_FSPath(origin_obj.get());
    if (fs == nullptr) return fetch_err();
    PyRef fs_ref = PyRef::steal(fs);
    auto text = QUON_TRY(to_text(fs));
    origin = std::filesystem::path(text);
  }
  auto name = QUON_TRY(text_attr(spec, "name"));
  const std::string_view interned = g->arena().intern_str(name);

  if (origin && is_binary_origin(*origin)) {
    auto init = core::ModuleInit::create(interned, g->inner().root_env);
    if (init) {
      if (auto found = g->get_module_by_name(*init)) {
        core::ModuleCore* c = found->core();
        if (g->workspace().project_by_root(c->root) != nullptr)
          QUON_LOG_DEBUG(SENSOR_LOG_TARGET, "Resolved project binary module {} to module {} [{}]", origin->native(),
                         c->name, c->rel_path.native());
        return *found;
      }
    }
  }
  auto init = core::ModuleInit::create(interned, g->inner().root_env);
  if (!init) return std::unexpected(import_error(init.error().to_string()));
  if (name == "__main__") init->flags |= core::ModuleCore::ENTRYPOINT;
  auto found = g->get_module_by_spec(origin, *init);
  if (!found) return std::unexpected(import_error(found.error().to_string()));
  return *found;
}

bool SessionO3::should_instrument(PyObject* spec) {
  if (PyObject* loader = PyObject_GetAttrString(spec, "loader")) {
    const int ext = PyObject_IsInstance(loader, extension_loaders_.get());
    Py_DECREF(loader);
    if (ext == 1) return false;
  }
  PyErr_Clear();
  auto origin = get_attr(spec, "origin");
  if (!origin) {
    PyErr_Clear();
    return false;
  }
  std::optional<std::string> path;
  PyObject* o = origin->get();
  if (PyUnicode_Check(o)) {
    if (auto t = to_text(o)) path = std::move(*t);
  } else if (o != Py_None && PySequence_Check(o)) {
    const Py_ssize_t n = PySequence_Size(o);
    if (n == 0) return false;
    if (n > 0) {
      PyRef first = PyRef::steal(PySequence_GetItem(o, 0));
      if (first && PyUnicode_Check(first.get()))
        if (auto t = to_text(first.get())) path = std::move(*t);
    }
  }
  PyErr_Clear();
  if (!path) {
    auto name = text_attr(spec, "name");
    if (name) {
      auto g = lock_session(session_);
      if (auto m = g->find_module(*name)) return m->is_source();
    }
    if (o != Py_None) {
      const std::string shown =
          name ? fmt::format("Ok({})", *name) : fmt::format("Err({})", hook_error_text(name.error()));
      QUON_LOG_WARN(SENSOR_LOG_TARGET, "Unknown module origin type: {}: {}", shown, type_name(o));
    }
    PyErr_Clear();
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return false;
  if (!config_.workspace) return false;
  auto project = config_.workspace->resolve_project_path(*path);
  if (!project || project->first->config.project.disable_python) return false;
  QUON_LOG_TRACE(SENSOR_LOG_TARGET, "Path {} resolved to project {}, instrumenting", *path,
                 project->first->root.native());
  return true;
}

PyResult<void> SessionO3::register_package(std::string_view name, const std::filesystem::path& path) {
  auto g = lock_session(session_);
  QUON_TRY_MAP(g->register_package(name, path), to_py_err);
  return {};
}

// ---- Module loads.

namespace {

// Whether code of `file` is the import system's or the sensor loader's,
// between a module's load and the code that asked for it.
bool import_machinery(std::string_view file) {
  return file.starts_with("<frozen importlib.") || file.ends_with("/quon/sensor/loader.py");
}

// The frame before `frame` (new reference), or null at the outermost.
PyRef frame_back(PyObject* frame) {
  PyRef back = PyRef::steal(PyObject_GetAttrString(frame, "f_back"));
  if (!back) PyErr_Clear();
  return back && back.get() != Py_None ? back : PyRef();
}

}  // namespace

PyRef SessionO3::import_module_caller() {
  PyRef frame = PyRef::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  while (frame) {
    PyRef code = PyRef::steal(PyObject_GetAttrString(frame.get(), "f_code"));
    auto file = code ? text_attr(code.get(), "co_filename") : PyResult<std::string>(std::unexpected(PyErr::fetch()));
    if (!file) return PyRef();
    if (import_machinery(*file)) {
      frame = frame_back(frame.get());
      continue;
    }
    auto name = text_attr(code.get(), "co_name");
    if (!name || *name != "import_module" || !file->ends_with("/importlib/__init__.py")) return PyRef();
    PyRef caller = frame_back(frame.get());
    if (caller && std::ranges::find(dynamic_import_callers_, caller.get()) != dynamic_import_callers_.end())
      return PyRef();  // `dynamic_import` records it
    return caller;
  }
  return PyRef();
}

PyResult<std::pair<PyRef, core::ModuleHash>> SessionO3::start_module_load(PyObject* module_or_spec) {
  bool is_module = PyModule_Check(module_or_spec) != 0;
  if (!is_module) {
    const int has = PyObject_HasAttrString(module_or_spec, "__spec__");
    is_module = has == 1;
  }
  auto resolved =
      QUON_TRY(is_module ? resolve_module_from_py(module_or_spec) : resolve_module_from_spec(module_or_spec));
  core::ModuleCore* core = resolved.core();
  std::string name(core->name);
  bool sub_span = false;
  const bool in_test = test_span_open();
  {
    auto g = lock_session(session_);
    core->load_time = std::chrono::nanoseconds(0);
    sub_span = g->inner().module_load_subspans;
    // Sent with the module's record, which the process makes as it first
    // loads the module. Only the test process's loads count: a Python child
    // a test started (whose session opens loads as sub-spans) imports into
    // a process of its own. A reload (`importlib.reload`) runs the body of a
    // module that was loaded already, where its first load was: whether the
    // record said so depended on whether the process had sent it before.
    const bool reload =
        resolved.is_source() && resolved.as_source()->file_module->state == live::ModuleState::FinishedExec;
    if (in_test && !sub_span && !reload) core->flags |= core::ModuleCore::LOADED_IN_TEST;
    if (!resolved.is_source()) {
      QUON_LOG_ERROR(SENSOR_LOG_TARGET, "Module {} is not a source module", name);
      return std::unexpected(import_error("Module is not a source module"));
    }
    resolved.as_source()->start_exec();
  }
  const bool main = (core->flags & core::ModuleCore::ENTRYPOINT) != 0;
  db::Span row = db::Span::create(main ? "main" : "py.import", name);
  tracer::SpanFlags flags;
  if (sub_span) flags = tracer::SpanFlags(tracer::SpanFlags::SUB_SPAN);
  row.flags = flags.bits();
  // Asked for by name by project code that holds importlib's own
  // `import_module` (bound before the sensor replaced it, as code that ran
  // before the sensor has it): what that code reads of the module is read
  // off the module object, as for `dynamic_import`, which it bypassed.
  core::CoverageSpan* for_preimported = nullptr;
  bool by_name = false;
  if (PyRef caller = import_module_caller()) {
    PyRef globals = PyRef::steal(PyObject_GetAttrString(caller.get(), "f_globals"));
    if (!globals) PyErr_Clear();
    if (globals && PyDict_Check(globals.get())) {
      for_preimported = preimported_by_name_.empty() ? nullptr : preimported_span_of(globals.get());
      PyObject* caller_name = PyDict_GetItemString(globals.get(), "__name__");  // borrowed
      PyObject* caller_module =
          caller_name != nullptr && PyUnicode_Check(caller_name) ? loaded_module(caller_name) : nullptr;
      if (for_preimported == nullptr && caller_module != nullptr) {
        auto known = resolve_module_from_py(caller_module);
        by_name = known && known->is_source();
        if (!known) PyErr_Clear();
      }
    }
  }
  auto span = QUON_TRY(start_span_impl(std::move(row), std::nullopt));
  QUON_LOG_TRACE(SENSOR_LOG_TARGET, "starting module exec: {}", name);
  start_import(resolved, for_preimported, by_name);
  return std::pair{std::move(span), core->hash};
}

bool SessionO3::test_span_open() {
  std::lock_guard lk(spans_mu_);
  auto it = open_spans_.find(std::this_thread::get_id());
  if (it == open_spans_.end()) return false;
  for (const PyRef& span : it->second) {
    SpanState* state = span_state(span.get());
    if (state != nullptr && state->coverage_span() != nullptr) return true;
  }
  return false;
}

PyResult<void> SessionO3::finish_module_load(PyObject* mod_dict) {
  auto g = lock_session(session_);
  probes_->set_collector(nullptr, nullptr);
  QUON_TRY(current_source_module());
  std::optional<ImportFrame> frame = finish_import();
  if (!frame) return std::unexpected(PyErr::make(PyExc_RuntimeError, "No source module on import stack"));
  if (!frame->owner)
    return std::unexpected(PyErr::make(PyExc_RuntimeError, "Finished module load with unbalanced import stack"));
  frame->owner->core()->load_time += frame->self_time;
  if (py::PySourceModule* src = frame->owner->as_source()) g->inner().load_finished(src->file_module->core);
  QUON_TRY(finish_span_impl(std::nullopt));
  // The span of the code that asked for the module is active again.
  if (mod_dict != nullptr && PyModule_Check(mod_dict)) {
    if (frame->for_preimported != nullptr) record_preimported_import(*frame->for_preimported, std::span(&mod_dict, 1));
    if (frame->by_name) record_import_by_name(std::span(&mod_dict, 1));
  }

  PyObject* ns = nullptr;
  PyRef dict;
  if (mod_dict != nullptr && mod_dict != Py_None) {
    if (PyObject* d = PyObject_GetAttrString(mod_dict, "__dict__")) {
      dict = PyRef::steal(d);
      ns = d;
    } else {
      PyErr_Clear();
      ns = mod_dict;
    }
  }
  py::PySourceModule* src = frame->owner->as_source();
  if (ns == nullptr) {
    src->file_module->finish_load(nullptr);
  } else {
    NamespaceView view(*this, ns);
    src->file_module->finish_load(&view);
  }
  return {};
}

PyResult<PyRef> SessionO3::instrument_module_code(PyObject* code) {
  auto current = QUON_TRY(current_source_module());
  py::PySourceModule* src = current.as_source();
  // Only code objects with units of their own get probes.
  const bool instrument_all = false;
  {
    auto g = lock_session(session_);
    auto& probes = src->file_module->core->probe_offsets;
    if (!probes.empty()) {
      QUON_LOG_ERROR(SENSOR_LOG_TARGET, "Re-instrumenting {}: clearing {} pre-existing probes", src->name(),
                     probes.size());
      probes.clear();
      if (probes_->live != nullptr) probes_->live->probes_changed(src->file_module->core);
    }
  }
  BytecodeInstrumentor bi{&inject_, probes_.get(), src, code, instrument_all};
  auto r = instrument(bi, code, *src->code_object);
  if (!r) {
    std::string file = "<unknown>";
    if (auto f = text_attr(code, "co_filename")) file = std::move(*f);
    PyErr_Clear();
    QUON_LOG_ERROR(SENSOR_LOG_TARGET, "Error instrumenting module {}: {}", file, hook_error_text(r.error()));
    log_code_tree(code, file, "");
    return r;
  }
  return r;
}

PyResult<void> SessionO3::mark_untraced(PyObject* module_or_spec, std::string_view reason) {
  PyResult<py::PyModuleRef> resolved = std::unexpected(import_error("no module"));
  if (module_or_spec == nullptr) {
    resolved = current_source_module();
  } else {
    bool is_module = PyModule_Check(module_or_spec) != 0;
    if (!is_module) is_module = PyObject_HasAttrString(module_or_spec, "__spec__") == 1;
    resolved = is_module ? resolve_module_from_py(module_or_spec) : resolve_module_from_spec(module_or_spec);
  }
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto g = lock_session(session_);
  core::ModuleCore* core = resolved->core();
  // A module named here is about to load by other means: what imports it
  // now imports it, so the tests that reach the importer reach it.
  if (module_or_spec != nullptr) record_into_innermost(core);
  if (!g->inner().mark_untraced(core)) return {};
  QUON_LOG_WARN(SENSOR_LOG_TARGET,
                "Module {} runs without the sensor ({}): the tests that reach it are always selected", core->name,
                reason);
  return {};
}

PyResult<void> SessionO3::mark_preimported(PyObject* module) {
  auto resolved = QUON_TRY(resolve_module_from_py(module));
  if (!resolved.is_source()) return std::unexpected(import_error("not a source module"));
  auto g = lock_session(session_);
  core::ModuleCore* core = resolved.core();
  core::FileModuleCore* file = resolved.as_source()->file_module->core;
  core::CoverageSpan* span = g->inner().get_span(core::PREIMPORTED_SPAN_TYPE, core->name, tracer::SpanFlags(0));
  if (std::find(preimported_spans_.begin(), preimported_spans_.end(), span) != preimported_spans_.end()) return {};
  if (preimported_spans_.empty()) {
    // What the modules read as they were imported (a version file, a table
    // of cases) was not seen: the sensor's file hook was not there yet. The
    // project's data files as they are now stand in for it, so editing one
    // selects every test, and a file added since is a change the walker
    // sees (PGraphWalker, core::PREIMPORTED_SPAN_TYPE).
    const env::ProjectPtr& project = config_.workspace ? config_.workspace->root_project() : nullptr;
    if (project == nullptr) return std::unexpected(import_error("no project to list the data files of"));
    const std::string& root = project->root.native();
    auto listed = live::list_data_files(project->root, [&](const std::filesystem::path& dir) {
      return config_.workspace->resolve_path(std::string_view(dir.native())).root != project->source_root;
    });
    if (!listed) return std::unexpected(import_error("the project's data files could not be listed"));
    for (const std::string& rel : *listed) {
      const std::string path = root + "/" + rel;
      if (config_.workspace->resolve_path(std::string_view(path)).root != project->source_root) continue;
      core::CoverageSpan* read = g->inner().get_span(
          core::DATA_FILE_SPAN_TYPE, live::data_file_span_name(rel, live::data_file_key(path)), tracer::SpanFlags(0));
      read->collector.covered = true;
      span->collector.add_called_span(read);
    }
  }
  for (core::CodeUnit* u : file->units) span->collector.add_callee(u);
  // It counts as used even when the module has no unit (an empty package).
  span->collector.covered = true;
  preimported_spans_.push_back(span);
  preimported_by_name_.emplace_back(std::string(core->name), span);
  QUON_LOG_INFO(SENSOR_LOG_TARGET,
                "Module {} ran before the sensor started: every test counts as using its {} units, and a change of it "
                "selects them",
                core->name, file->units.size());
  return {};
}

bool SessionO3::is_immutable(PyObject* obj) {
  if (PyCallable_Check(obj) || PyUnicode_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) || PyBool_Check(obj) ||
      obj == Py_None || PyComplex_Check(obj) || PyTuple_Check(obj) || PyFrozenSet_Check(obj) || PyModule_Check(obj))
    return true;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  if (PyObject* params = PyObject_GetAttrString(type, "__dataclass_params__")) {
    PyRef held = PyRef::steal(params);
    if (PyObject* frozen = PyObject_GetAttrString(params, "frozen")) {
      const int truth = PyObject_IsTrue(frozen);
      Py_DECREF(frozen);
      if (truth >= 0) return truth == 1;
    }
  }
  PyErr_Clear();
  for (ImmutableType& t : immutable_types_) {
    if (!t.type) {
      PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), t.module.c_str());  // borrowed
      if (module == nullptr) continue;
      t.type = PyRef::steal(PyObject_GetAttrString(module, t.name.c_str()));
      if (!t.type) {
        PyErr_Clear();  // a module still being imported: looked up again later
        continue;
      }
    }
    const int r = PyObject_IsInstance(obj, t.type.get());
    if (r == 1) return true;
    if (r < 0) PyErr_Clear();
  }
  return false;
}

}  // namespace quon::o3
