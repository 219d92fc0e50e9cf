// SessionO3: construction, the import-hook installation, the reset after a
// fork, destruction, logging and constructor probes.
#include "sensor_session.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "ast_hooks.hpp"
#include "infra/log.hpp"
#include "infra/redact.hpp"
#include "instrument_module.hpp"
#include "live/file_module.hpp"
#include "object_proxy.hpp"
#include "py/module_record.hpp"
#include "tracer/trace_context.hpp"
#include "tracer/tracer.hpp"

namespace quon::o3 {

namespace {

// Set by `create`, read by `active_session`. The destructor clears it only while it still names
// the session being destroyed, so the end of an older session leaves a newer one active.
std::atomic<SessionO3*> g_active{nullptr};

// The interned flag: the two low bits of the state byte after the object
// header, length and hash of a compact str (64-bit release builds).
constexpr size_t STR_STATE_OFFSET = 32;

// The state byte sits at the same place in 3.10 to 3.13; the variants exist
// so that a version whose layout differs gets a class of its own.
class CompactStrAbi : public VersionedAbi {
 public:
  bool is_interned(PyObject* str) const override {
    // Offset 32 is 16 bytes of object header, 8 of length and 8 of hash. Any nonzero value of the
    // two bits counts as interned. The memory is read with no type check, so callers must pass a
    // str.
    return (reinterpret_cast<const uint8_t*>(str)[STR_STATE_OFFSET] & 3u) != 0;
  }
};
class Python310Abi final : public CompactStrAbi {};
class Python311Abi final : public CompactStrAbi {};
class Python312Abi final : public CompactStrAbi {};

PyResult<int> python_minor() {
  auto info = QUON_TRY(module_attr("sys", "version_info"));
  auto minor = QUON_TRY(get_attr(info.get(), "minor"));
  auto n = QUON_TRY(to_u64(minor.get()));
  return static_cast<int>(n);
}

// Step 1 of the construction: the package's immutable types.
// The items of what `quon.sensor.immutable_types.<fn>()` returns, as a list.
PyResult<PyRef> immutable_types_list(const char* fn_name) {
  auto fn = QUON_TRY(module_attr("quon.sensor.immutable_types", fn_name));
  auto items = QUON_TRY(call(fn.get()));
  // A str is itself a sequence: without this check `PySequence_List` would split "int" into "i",
  // "n", "t" and each letter would pass for a type.
  if (PyUnicode_Check(items.get()))
    return std::unexpected(PyErr::make(PyExc_TypeError, "expected a sequence of types, not a str"));
  // Any iterable becomes a new list of our own, so the callers can index it with `PyList_GetItem`,
  // whose references are borrowed from that list.
  PyRef list = PyRef::steal(PySequence_List(items.get()));
  if (!list) return fetch_err();
  return list;
}

// Builds two kinds of entry: one holds the type object and leaves both names empty, the other
// holds a module and a type name and no object yet. The first error ends the whole load.
PyResult<std::vector<SessionO3::ImmutableType>> load_immutable_types() {
  std::vector<SessionO3::ImmutableType> out;
  auto types = QUON_TRY(immutable_types_list("get_immutable_types"));
  for (Py_ssize_t i = 0, n = PyList_Size(types.get()); i < n; ++i)
    out.push_back({PyRef::borrow(PyList_GetItem(types.get(), i)), {}, {}});
  auto named = QUON_TRY(immutable_types_list("get_library_types"));
  for (Py_ssize_t i = 0, n = PyList_Size(named.get()); i < n; ++i) {
    auto pair = QUON_TRY(to_text_list(PyList_GetItem(named.get(), i)));
    if (pair.size() != 2)
      return std::unexpected(PyErr::make(PyExc_TypeError, "expected (module, name) pairs of library types"));
    // The null reference marks a type not found yet; importing its module here would load a
    // library that the program may never use.
    out.push_back({PyRef(), std::move(pair[0]), std::move(pair[1])});
  }
  return out;
}

// With override detection on and registry tracking off this gives "v5:overrides=1,registry=0".
// These are the same two settings that the syntax-tree hooks are given.
std::string fingerprint_of(const env::ProjectConfig& p) {
  return fmt::format("v5:overrides={},registry={}", p.detect_new_overrides ? 1 : 0, p.hires_registry_tracking ? 1 : 0);
}

PyResult<PyRef> builtins_module() { return import_module("builtins"); }

}  // namespace

// Null is the answer for an unsupported version; `create` turns it into a RuntimeError.
std::unique_ptr<VersionedAbi> abi_for_minor(int minor) {
  switch (minor) {
    case 10: return std::make_unique<Python310Abi>();
    case 11: return std::make_unique<Python311Abi>();
    case 12:
    case 13: return std::make_unique<Python312Abi>();
    default: return nullptr;
  }
}

// Returns a reference, either into `config_` or to one default object shared by all sessions, so
// it must not be kept longer than the session or across a change of its workspace.
const env::ProjectConfig& SessionO3::project_settings() const {
  static const env::ProjectConfig defaults;
  if (config_.workspace && config_.workspace->root_project()) return config_.workspace->root_project()->config.project;
  return defaults;
}

// The acquire load pairs with the release store in `create`: whoever sees the pointer also sees
// the probe state filled in before it was published.
SessionO3* active_session() { return g_active.load(std::memory_order_acquire); }

// `fingerprint_` is computed through `project_settings()`, which reads `config_`, so `config_` has
// to stay declared before it in the class. The class-hook callback captures `this`, so the object
// must stay at its address; copying is deleted in the header.
SessionO3::SessionO3(py::PySessionRef session, live::SessionConfig config, std::vector<ImmutableType> immutable_types,
                     PyRef extension_loaders, InjectImports inject, std::unique_ptr<VersionedAbi> abi,
                     CtorTemplates ctors)
    : session_(session),
      config_(std::move(config)),
      immutable_types_(std::move(immutable_types)),
      fingerprint_(fingerprint_of(project_settings())),
      extension_loaders_(std::move(extension_loaders)),
      inject_(std::move(inject)),
      abi_(std::move(abi)),
      probes_(std::make_unique<ProbeState>()),
      class_hooks_(std::make_unique<ClassHooks>(std::move(ctors),
                                                [this](PyObject* code, uint32_t lineno, std::string_view name) {
                                                  return instrument_ctor(code, lineno, name);
                                                })),
      registry_(std::make_unique<RegistryTracker>(session)) {}

// In order: the package's immutable types, a copy of the live session's run
// configuration, the fingerprint, the always-coverage switch, the cached
// Python objects, opcode facts and constructor templates, the interpreter
// variant; then the session (with its class hooks and registry tracker)
// becomes the active one.
PyResult<std::unique_ptr<SessionO3>> SessionO3::create(py::PySessionRef session, PyObject* trace_callback,
                                                       const char* callback_name) {
  // Each step that can fail comes before the session object is made, so an error returns with the
  // previously active session still in place.
  auto types = QUON_TRY(load_immutable_types());
  live::SessionConfig config;
  live::Session* live = nullptr;
  {
    // The lock covers just the clone and the pointer to the live session. It is released before
    // the steps below, which import modules and so may run Python code.
    auto g = lock_session(session);
    config = g->inner().config.clone();
    live = &g->inner();
  }
  auto extension_loader = QUON_TRY(module_attr("importlib.machinery", "ExtensionFileLoader"));
  PyRef extension_loaders = PyRef::steal(PyTuple_Pack(1, extension_loader.get()));
  if (!extension_loaders) return fetch_err();
  auto minor = QUON_TRY(python_minor());
  // Where no code can be instrumented, nothing calls the callback, and the
  // builtins stay as they are.
  auto inject = QUON_TRY(InjectImports::create(
      trace_callback, callback_name != nullptr ? callback_name : PROBE_CALLBACK_NAME, minor <= MAX_PROBE_MINOR));
  auto ctors = QUON_TRY(CtorTemplates::create());
  // The variant is chosen by the running interpreter: minor 12 and 13 share one, while 14 yields
  // null and the error "Unsupported Python version 3.14".
  auto abi = abi_for_minor(minor);
  if (!abi)
    return std::unexpected(PyErr::make(PyExc_RuntimeError, fmt::format("Unsupported Python version 3.{}", minor)));
  // Spans need the process tracer and its main trace context.
  (void)tracer::Tracer::instance();
  // Shared by every session of the process: `exchange` returns the earlier value, so only the
  // first session on such an interpreter logs the line. On older ones the flag is not touched.
  static std::atomic<bool> told{false};
  if (minor > MAX_PROBE_MINOR && !told.exchange(true))
    QUON_LOG_INFO(SENSOR_LOG_TARGET, "CPython 3.{} has no bytecode probes: modules run without line coverage", minor);

  // The constructor is private, which rules out `make_unique`.
  std::unique_ptr<SessionO3> s(new SessionO3(session, std::move(config), std::move(types), std::move(extension_loaders),
                                             std::move(inject), std::move(abi), std::move(ctors)));
  ProbeState& p = *s->probes_;
  p.session_lock = session;
  p.live = live;
  p.always_coverage = s->config_.always_coverage;
  s->python_minor_ = minor;
  // A first starting point for import timing; `install_hooks` moves it to the moment the hook goes
  // in.
  s->hooks_installed_at_ = std::chrono::steady_clock::now();
  // Must follow the filling of the probe state, since from here on other code can reach the
  // session through `active_session()`. An earlier session is replaced as the active one but not
  // destroyed.
  g_active.store(s.get(), std::memory_order_release);
  watch_data_file_reads();
  return s;
}

SessionO3::~SessionO3() {
  QUON_LOG_DEBUG(SENSOR_LOG_TARGET, "Dropping SessionO3");
  SessionO3* self = this;
  // A failed exchange writes the current value into its first argument, hence the local copy of
  // `this`. Failure means that a newer session is active, and it stays so.
  g_active.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  // The class hooks hold a callback into this session, so they go first, while the members that
  // `instrument_ctor` uses still exist.
  class_hooks_.reset();
  registry_.reset();  // refers to the probe state
  {
    // The collector state may change only under the Python-session lock, so re-arming and closing
    // happen inside this block.
    auto g = lock_session(session_);
    probes_->rearm_all();
    probes_->close();
  }
  // Probes that live on (the process's table) still point at the state; the
  // code units they name may go with the session's owner.
  (void)probes_.release();
  // Dropping a span's last reference may run Python code, which must not happen under a mutex. The
  // map is therefore swapped out under the lock, and its contents are released when this local
  // goes out of scope.
  std::unordered_map<std::thread::id, std::vector<PyRef>> spans;
  {
    std::lock_guard lk(spans_mu_);
    spans.swap(open_spans_);
  }
}

PyResult<void> SessionO3::install_hooks(PyObject* hook) {
  auto builtins = QUON_TRY(builtins_module());
  auto current = QUON_TRY(get_attr(builtins.get(), "__import__"));
  // `original_import_` is never cleared, so a second install fails even after `uninstall_hooks`.
  // Storing our own hook as the original would make it call itself without end.
  if (original_import_) return std::unexpected(PyErr::make(PyExc_RuntimeError, "Failed to set original_import"));
  original_import_ = std::move(current);
  if (PyObject_SetAttrString(builtins.get(), "__import__", hook) < 0) return fetch_err();
  std::lock_guard lk(frames_mu_);
  hooks_installed_at_ = std::chrono::steady_clock::now();
  // Threads that already have frames restart their clocks too, so time that passed before the
  // installation is not counted as import time.
  for (auto& [_, t] : frames_) t.clock = hooks_installed_at_;
  return {};
}

PyResult<void> SessionO3::uninstall_hooks() {
  auto builtins = QUON_TRY(builtins_module());
  if (!original_import_) return std::unexpected(PyErr::make(PyExc_RuntimeError, "original_import not set"));
  // Overwrites whatever `__import__` is now, including a function that someone else put there
  // after the install. The stored original is kept, so a repeated call does the same again.
  if (PyObject_SetAttrString(builtins.get(), "__import__", original_import_.get()) < 0) return fetch_err();
  return {};
}

// The child inherits the parent's open spans and frames, also those of threads that do not exist
// in it. Without this reset its first finish could pop a span that belongs to the parent.
void SessionO3::post_fork() {
  std::unordered_map<std::thread::id, std::vector<PyRef>> spans;
  {
    std::lock_guard lk(spans_mu_);
    spans.swap(open_spans_);
  }
  spans.clear();  // releases the child's references, outside the mutex
  // The list is emptied without re-arming anything: probes that had fired in the parent stay as
  // they are in the child.
  probes_->rearm.clear();
  probes_->active_collector = nullptr;
  probes_->active_unit = nullptr;
  std::lock_guard lk(frames_mu_);
  frames_.clear();
  // Starts import timing afresh, so the child is not charged for time spent before the fork.
  hooks_installed_at_ = std::chrono::steady_clock::now();
}

size_t SessionO3::open_span_count() {
  std::lock_guard lk(spans_mu_);
  // Looked up with `find`, because `operator[]` would add an entry for every thread that merely
  // asks.
  auto it = open_spans_.find(std::this_thread::get_id());
  return it == open_spans_.end() ? 0 : it->second.size();
}

PyRef SessionO3::current_span() {
  std::lock_guard lk(spans_mu_);
  auto it = open_spans_.find(std::this_thread::get_id());
  // A thread's entry can outlive its last span, so an empty stack is checked as well as a missing
  // entry.
  if (it == open_spans_.end() || it->second.empty()) return PyRef();
  // The copy takes its own reference while the mutex is held, so the span stays alive even if it
  // is popped right after.
  return it->second.back();
}

size_t SessionO3::import_depth() {
  std::lock_guard lk(frames_mu_);
  auto it = frames_.find(std::this_thread::get_id());
  return it == frames_.end() ? 0 : it->second.frames.size();
}

// ---- Logging.

PyResult<void> SessionO3::log(PyObject* record, std::optional<std::string_view> exc_dump) {
  auto name_obj = QUON_TRY(get_attr(record, "name"));
  auto name = QUON_TRY(to_text(name_obj.get()));
  auto level_obj = QUON_TRY(get_attr(record, "levelno"));
  auto level = QUON_TRY(to_u64(level_obj.get()));
  // Telemetry takes the level as one byte: `logging.CRITICAL` (50) passes, a custom level of 300
  // is an OverflowError.
  if (level > 255) return std::unexpected(PyErr::make(PyExc_OverflowError, "levelno does not fit in a byte"));

  std::string message;
  // `getMessage` applies the record's arguments to its format and raises when they do not match.
  // The message is then built from the raw format: "%d items" with the argument "x" becomes
  // "[Formatting failed: <error text>] %d items".
  auto formatted = call_method(record, "getMessage");
  if (formatted) {
    auto text = QUON_TRY(str_of(formatted->get()));
    message = std::move(text);
  } else {
    PyErr raised = std::move(formatted.error());
    auto raw = QUON_TRY(get_attr(record, "msg"));
    auto raw_text = str_of(raw.get());
    PyRef exc = raised.value();
    auto exc_text = exc ? str_of(exc.get()) : PyResult<std::string>(std::string("?"));
    // Both texts are optional here: a failed conversion shows as "?" and its Python error is
    // cleared, so that logging does not leave an exception pending.
    if (!raw_text) PyErr_Clear();
    if (!exc_text) PyErr_Clear();
    message = fmt::format("[Formatting failed: {}] {}", exc_text ? *exc_text : std::string("?"),
                          raw_text ? *raw_text : std::string("?"));
  }
  if (exc_dump) {
    message += '\n';
    message += *exc_dump;
  }
  // Runs last, so that it covers the raw text of a failed format and the appended exception dump
  // as well as the message.
  message = infra::redact_secrets(message);

  auto entry = tracer::TraceContext::create_log(std::move(name), static_cast<uint8_t>(level), std::move(message), {});
  // No entry means there is nothing to send; that is a success, not an error.
  if (!entry) return {};
  // No Python object may be touched below this line. Being declared last, the guard is destroyed
  // first, so the interpreter lock is held again when the references above are released.
  GilRelease unlocked;
  tracer::Tracer::instance().logger().log_from_python(std::move(entry->first), entry->second);
  return {};
}

// Takes the interpreter lock itself, so the caller need not hold it. Each failure clears its
// Python error and returns without logging, so a diagnostic never becomes an exception of its own.
void SessionO3::log_python_backtrace(int level) {
  Gil gil;
  auto stack = module_attr("traceback", "format_stack");
  if (!stack) {
    PyErr_Clear();
    return;
  }
  auto lines = call(stack->get());
  if (!lines || !PyList_Check(lines->get())) {
    if (!lines) PyErr_Clear();
    return;
  }
  std::string joined;
  const Py_ssize_t n = PyList_Size(lines->get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto line = to_text(PyList_GetItem(lines->get(), i));
    if (!line) {
      PyErr_Clear();
      return;
    }
    joined += *line;
  }
  QUON_LOG(level, SENSOR_LOG_TARGET, "Python backtrace:\n{}", joined);
}

// The label records the path through the constants: for label "m", a code object at index 2 of
// `co_consts` is logged as "m.2", and one at index 0 inside that as "m.2.0".
void SessionO3::log_code_tree(PyObject* code, std::string_view file_name, std::string_view label) {
  long line = 0;
  if (auto first = get_attr(code, "co_firstlineno")) {
    line = PyLong_AsLong(first->get());
    if (line == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      line = 0;
    }
  } else {
    PyErr_Clear();
  }
  QUON_LOG_INFO(SENSOR_LOG_TARGET, "{} CPython CodeObject: File \"{}\", Line {}", label, file_name, line);
  auto consts = get_attr(code, "co_consts");
  PyObject* ct = code_type();
  if (!consts || ct == nullptr) {
    PyErr_Clear();
    return;
  }
  PyRef items = PyRef::steal(PySequence_List(consts->get()));
  if (!items) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    // Functions, class bodies and lambdas are stored as code objects among the constants of the
    // code that encloses them; other constants are skipped but still count in the index.
    if (PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(ct)))
      log_code_tree(item, file_name, fmt::format("{}.{}", label, i));
  }
}

// ---- Constructor probes.

namespace {

// The unit of the class statement at `lineno` (1-based; a line past the end
// counts as the last) of `fm`, which must bind `name` first.
PyResult<core::CodeUnit*> ctor_unit(const live::FileModule& fm, uint32_t lineno, std::string_view name) {
  const auto& starts = fm.source.line_starts();
  const uint32_t offset =
      starts.empty() ? 0 : starts[std::min<size_t>(lineno == 0 ? 0 : lineno - 1, starts.size() - 1)];
  const std::string pos = fm.format_pos(offset);
  core::CodeUnit* unit = fm.unit_at_pos(offset);
  if (unit == nullptr) return std::unexpected(PyErr::make(PyExc_RuntimeError, pos + ": Cannot find code unit"));
  std::string_view assigned = "<none>";
  if (!unit->assigns.empty()) assigned = (*unit->assigns.begin())->name;
  // The name check keeps a probe from being tied to another statement's unit, which would credit
  // the constructor's runs to the wrong code.
  if (assigned == name) return unit;
  std::string range = "?";
  if (auto r = unit->range()) range = fm.format_range(r->first.value, r->second.value);
  QUON_LOG_ERROR(SENSOR_LOG_TARGET, "{}: Cannot add ctor probe for {}: found symbol assign to {}, unit loc: {}", pos,
                 name, assigned, range);
  return std::unexpected(PyErr::make(
      PyExc_RuntimeError, fmt::format("Cannot add code entry probe for {}: found symbol assign to {}", pos, assigned)));
}

}  // namespace

// Reached from the class hooks through the callback given in the constructor. It needs a module
// frame on this thread; without one, the error of `current_source_module` is returned.
PyResult<PyRef> SessionO3::instrument_ctor(PyObject* code, uint32_t lineno, std::string_view name) {
  auto current = QUON_TRY(current_source_module());
  core::CodeUnit* unit = nullptr;
  {
    // Held for the graph lookup alone and released before the code object is rewritten.
    auto g = lock_session(session_);
    auto found = QUON_TRY(ctor_unit(*current.as_source()->file_module, lineno, name));
    unit = found;
  }
  // The `o3::` is needed: inside the class the plain name means this method, which hides the free
  // function.
  return o3::instrument_ctor(inject_, *probes_, code, unit);
}

// ---- Syntax-tree hooks.

PyResult<std::vector<uint64_t>> SessionO3::inject_ast_hooks(PyObject* tree, const core::ModuleHash& hash) {
  const env::ProjectConfig& p = project_settings();
  const AstHookSettings settings{p.detect_new_overrides, p.hires_registry_tracking};
  // Made at the first call and kept for later modules; when creation fails it stays empty and the
  // next call tries again.
  if (!imports_) imports_ = QUON_TRY(SessionImports::create());
  return o3::inject_ast_hooks(*imports_, session_, settings, tree, hash, inject_.callback_name.get());
}

// Takes the same settings and callback name as `inject_ast_hooks`. An input added to one must be
// added to the other, or a cached rewrite would be reused where it no longer fits.
PyResult<std::string> SessionO3::ast_hooks_key(const core::ModuleHash& hash) {
  const env::ProjectConfig& p = project_settings();
  const AstHookSettings settings{p.detect_new_overrides, p.hires_registry_tracking};
  return o3::ast_hooks_key(session_, settings, hash, inject_.callback_name.get());
}

void SessionO3::ignore_registry_elements(const core::ModuleHash& hash, const std::vector<uint64_t>& indices) {
  o3::ignore_registry_elements(session_, hash, indices);
}

std::optional<std::filesystem::path> SessionO3::code_cache_dir() const {
  if (!config_.workspace || !config_.workspace->root_project()) return std::nullopt;
  // Only builds the path, for example /work/app/.quon/code-cache for a project at /work/app;
  // nothing is created on disk.
  return config_.workspace->root_project()->root / ".quon" / "code-cache";
}

PyResult<bool> SessionO3::needs_ast_hooks(const core::ModuleHash& hash) {
  const env::ProjectConfig& p = project_settings();
  return o3::needs_ast_hooks(session_, AstHookSettings{p.detect_new_overrides, p.hires_registry_tracking}, hash);
}

PyResult<PyRef> SessionO3::wrap_dynamic_import(PyObject* module) {
  return o3::wrap_dynamic_import(*probes_, session_, project_settings().collect_dynamic_imports, module);
}

// ---- Dynamic imports.

PyResult<void> SessionO3::install_dynamic_import_hooks(PyObject* import_module, PyObject* reload) {
  // Success without an install: `original_import_module_` stays empty, which makes the later
  // uninstall a no-op too.
  if (!project_settings().collect_dynamic_imports) return {};
  if (original_import_module_)
    return std::unexpected(PyErr::make(PyExc_RuntimeError, "dynamic import hooks already installed"));
  auto importlib = QUON_TRY(o3::import_module("importlib"));
  auto original = QUON_TRY(get_attr(importlib.get(), "import_module"));
  auto original_reload = QUON_TRY(get_attr(importlib.get(), "reload"));
  if (PyObject_SetAttrString(importlib.get(), "import_module", import_module) < 0) return fetch_err();
  if (PyObject_SetAttrString(importlib.get(), "reload", reload) < 0) {
    // The first error is taken out before the rollback, and an error of the rollback itself is
    // dropped, so the caller learns why the install failed. `import_module` is restored so that
    // the two functions are not left half replaced.
    PyErr err = PyErr::fetch();
    PyObject_SetAttrString(importlib.get(), "import_module", original.get());
    PyErr_Clear();
    return std::unexpected(std::move(err));
  }
  // Stored only once both replacements are in place, so a set field means that both hooks are
  // installed.
  original_import_module_ = std::move(original);
  original_reload_ = std::move(original_reload);
  return {};
}

PyResult<void> SessionO3::uninstall_dynamic_import_hooks() {
  if (!original_import_module_) return {};
  auto importlib = QUON_TRY(o3::import_module("importlib"));
  if (PyObject_SetAttrString(importlib.get(), "import_module", original_import_module_.get()) < 0) return fetch_err();
  if (PyObject_SetAttrString(importlib.get(), "reload", original_reload_.get()) < 0) return fetch_err();
  // Cleared only after both originals are back: a failure above leaves them stored for another
  // try. Unlike the `__import__` hook, these can then be installed again.
  original_import_module_ = PyRef();
  original_reload_ = PyRef();
  return {};
}

PyResult<PyRef> SessionO3::dynamic_import(PyObject* args, PyObject* kwargs) {
  if (!original_import_module_)
    return std::unexpected(PyErr::make(PyExc_RuntimeError, "dynamic import hooks not installed"));
  // Own reference: an uninstall during the import clears the member, and the function being called
  // must outlive that.
  PyRef original = original_import_module_;
  // The caller's frame (this function is built in): a load it starts is
  // recorded here, not by `start_module_load`. Other threads may call in
  // meanwhile (the import releases the interpreter lock): each takes out
  // its own entry.
  PyObject* caller = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  dynamic_import_callers_.push_back(caller);
  PyObject* raw = PyObject_Call(original.get(), args, kwargs);
  // Searched from the end, since nested calls and other threads may have added entries meanwhile;
  // the frame is compared by address only. This comes before the error check so that a failed
  // import removes its entry too.
  for (size_t i = dynamic_import_callers_.size(); i-- > 0;) {
    if (dynamic_import_callers_[i] != caller) continue;
    dynamic_import_callers_.erase(dynamic_import_callers_.begin() + static_cast<ptrdiff_t>(i));
    break;
  }
  if (raw == nullptr) return fetch_err();  // the import's own error, as it is
  PyRef module = PyRef::steal(raw);
  // `sys.modules` may hold objects that are not modules; the program gets those untouched.
  if (!PyModule_Check(raw)) return module;
  if (!preimported_by_name_.empty()) {
    if (core::CoverageSpan* span = preimported_caller()) record_preimported_import(*span, std::span(&raw, 1));
  }
  // The proxy holds its module, so the address used as the key cannot be taken by another object
  // while the entry exists.
  if (auto it = dynamic_proxies_.find(raw); it != dynamic_proxies_.end()) return it->second;
  // A project source module only: anything else is no project member.
  auto resolved = resolve_module_from_py(raw);
  if (!resolved || !resolved->is_source()) return module;
  record_import(raw);
  auto proxy = wrap_dynamic_import(raw);
  if (!proxy) {
    // Never the program's error: the module itself, its reads unrecorded.
    PyRef v = proxy.error().value();
    auto text = v ? str_of(v.get()) : PyResult<std::string>(proxy.error().message());
    if (!text) PyErr_Clear();
    QUON_LOG_WARN(SENSOR_LOG_TARGET, "Cannot wrap dynamically imported module {}: {}", resolved->name(),
                  text ? *text : std::string("?"));
    // Nothing is stored in `dynamic_proxies_`, so the next import of this module tries to wrap it
    // again.
    return module;
  }
  dynamic_proxies_.insert_or_assign(raw, *proxy);
  return std::move(*proxy);
}

PyResult<PyRef> SessionO3::dynamic_reload(PyObject* module) {
  if (!original_reload_) return std::unexpected(PyErr::make(PyExc_RuntimeError, "dynamic import hooks not installed"));
  PyRef original = original_reload_;
  // Null when the argument is no proxy. `importlib.reload` has to get the real module, so a proxy
  // is unwrapped for the call.
  PyObject* target = object_proxy_target(module);
  PyObject* raw = PyObject_CallFunctionObjArgs(original.get(), target != nullptr ? target : module, nullptr);
  if (raw == nullptr) return fetch_err();
  PyRef reloaded = PyRef::steal(raw);
  // The reloaded module comes back as the caller knew it.
  if (target != nullptr && raw == target) return PyRef::borrow(module);
  // Reached for a plain module, and for a proxy whose reload returned a different object:
  // `importlib.reload` returns what `sys.modules` holds under the name, which the module body may
  // have replaced.
  return reloaded;
}

}  // namespace quon::o3
