// SessionO3: the sensor inside the interpreter, one per process.
//
// It holds what the interpreter-side hooks need: the shared handle on the
// Python session (and through it the live session and the program graph), a
// copy of the run configuration taken at construction, the Python objects the
// instrumentation uses, the collector state that probes and spans share
// (`ProbeState`), each thread's open spans and import frames, the original
// import function, the identity cache of module resolution, the class hooks
// and the registry tracker.
//
//   auto s = SessionO3::create(session_ref);      // interpreter lock held
//   (*s)->install_hooks(hook);                     // hook: builtins.__import__
//   auto [span, hash] = *(*s)->start_module_load(module);
//   ... exec the instrumented code ...
//   (*s)->finish_module_load(module);
//
// The operations live in three files by theme: sensor_session.cpp
// (construction, hooks, fork, logging, syntax-tree hooks), import_hook.cpp
// (import frames, module resolution and module loads), span_o3.cpp (spans
// from Python). The session owns the class hooks (class_hook.hpp) and the
// registry tracker (registry_tracker.hpp); being the newest, they are the
// ones the module functions called from instrumented code reach.
//
// Threads. Every operation runs on a Python thread holding the interpreter
// lock, except the console and telemetry hand-over of `log`. State is guarded
// by the Python-session lock (re-entrant; the live session, the active
// collector, the re-arm list, the registry elements) and by two mutexes of
// the session, one for the import frames and one for the open spans. Each
// thread has its own stack of import frames and its own stack of open spans,
// as it has its own tracer span stack: imports and spans that interleave
// across threads never pop each other's entries. Lock order: the
// Python-session lock first (taken by `lock_session`, which lets other Python
// threads run while it waits), then at most one of the two mutexes; no Python
// code runs while a mutex is held.
//
// `active_session()` is the most recently created session still alive; the
// module-level functions called from instrumented code reach it there.
#pragma once

#include "python.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "class_hook.hpp"
#include "core/code_unit.hpp"
#include "core/module.hpp"
#include "db/span.hpp"
#include "identity_cache.hpp"
#include "inject.hpp"
#include "live/session_config.hpp"
#include "probe.hpp"
#include "py/py_module_ref.hpp"
#include "py/py_session.hpp"
#include "pyapi.hpp"
#include "registry_tracker.hpp"
#include "session_imports.hpp"
#include "session_lock.hpp"
#include "span_o3.hpp"
#include "tracer/span_frame.hpp"
#include "tracer/types/span_flags.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::o3 {

inline constexpr std::string_view SENSOR_LOG_TARGET = "quon_o3::sensor";
// The newest interpreter (3.x) whose bytecode takes probes.
inline constexpr int MAX_PROBE_MINOR = 12;

// Facts that differ between interpreter versions.
class VersionedAbi {
 public:
  virtual ~VersionedAbi() = default;
  // Whether a str object is interned: the two low bits of the state byte of
  // CPython's compact string header.
  virtual bool is_interned(PyObject* str) const = 0;
};

// The variant for an interpreter minor version: 10, 11, 12 (also 13); none
// for any other.
std::unique_ptr<VersionedAbi> abi_for_minor(int minor);

// One module execution (owner set) or one call of the original import
// function (no owner) in progress on a thread.
struct ImportFrame {
  std::optional<py::PyModuleRef> owner;
  std::chrono::nanoseconds self_time{0};
  // Frames without owner: the modules nested imports resolved to, each once.
  std::vector<core::ModuleCore*> imported;
  // A module load that project code asked for by name with importlib's own
  // `import_module` (bound before the sensor replaced it): the span of the
  // module that ran before the sensor when that code is one's, else whether
  // the caller is a project module.
  core::CoverageSpan* for_preimported = nullptr;
  bool by_name = false;
};

// What module resolution remembers of a module object.
struct Resolution {
  std::optional<py::PyModuleRef> module;  // none: cannot be resolved
};

class SessionO3 {
 public:
  // Builds the session over the Python session (see sensor_session.cpp for
  // the steps) and makes it the active session. `trace_callback` is what
  // injected probe calls call (null: `trace_callback` of quon.sensor.o3; a
  // module that links its own copy of the probes passes its own).
  // `trace_callback`: what injected probe calls call, under the builtin
  // `callback_name` (null: quon.sensor.o3's own, under "_quon_probe").
  static PyResult<std::unique_ptr<SessionO3>> create(py::PySessionRef session, PyObject* trace_callback = nullptr,
                                                     const char* callback_name = nullptr);
  ~SessionO3();
  SessionO3(const SessionO3&) = delete;
  SessionO3& operator=(const SessionO3&) = delete;

  // ---- Hooks and process life.
  // Stores the current builtins.__import__ as the original (once in the
  // session's life: "Failed to set original_import") and installs `hook`.
  PyResult<void> install_hooks(PyObject* hook);
  // Puts the original back: "original_import not set" before any install.
  PyResult<void> uninstall_hooks();
  // In a forked child: no open spans, no import frames, no active collector,
  // an empty re-arm list (its probes stay as they are).
  void post_fork();

  // ---- Imports and module loads (import_hook.cpp).
  // The interpreter's import function under the sensor: calls the original
  // with `args` and `kwargs` (may be null) and records what it returned.
  PyResult<PyRef> import_hook(PyObject* args, PyObject* kwargs);
  // The innermost frame imports `module` (already imported); never fails.
  void record_import(PyObject* module);
  // The span of the module that ran before the sensor started
  // (`mark_preimported`) whose code called the sensor's import function, or
  // null.
  core::CoverageSpan* preimported_caller();
  // The same for the code whose globals are `globals`.
  core::CoverageSpan* preimported_span_of(PyObject* globals);
  // Such code imported the project `modules` by name as the program ran:
  // what it keeps of them (a class in its cache) may reach any test with no
  // read the sensor sees, so its `span`, which every test calls, reads every
  // top-level name of each. Never fails.
  void record_preimported_import(core::CoverageSpan& span, std::span<PyObject* const> modules);
  // The program's own call of the import function (no import statement)
  // handed it the project `modules`: whatever it reads of them off the
  // module objects, no name the analysis sees leads there, so the active
  // collector reads every top-level name of each (as through a module's
  // `__dict__`). Never fails.
  void record_import_by_name(std::span<PyObject* const> modules);
  // Calls `callback(module)` once, as soon as the program has imported the
  // module `name`: now when it has, else when an import statement of the
  // program returns and finds it in `sys.modules`, its body run to the end.
  // What the sensor adds to a library module (the log forwarder, the Popen
  // patch) waits for the program to import it. An error of the callback is
  // logged and dropped.
  PyResult<void> on_import(PyObject* name, PyObject* callback);
  // The active span ran the body of `module`, a module the program made and
  // ran by itself (from a spec it made of a file): what the span reads of it
  // is read off the module object, with no name that leads there, so the
  // span uses every unit of the module. Nothing for a module that is not a
  // project source, or without an active span; never fails.
  void record_module_run(PyObject* module);
  // Opens the "py.import" (or "main") span of a project module about to run
  // and pushes its frame: (the SpanO3, the module's hash). A module loaded
  // under a test's or a fixture's span is flagged LOADED_IN_TEST.
  PyResult<std::pair<PyRef, core::ModuleHash>> start_module_load(PyObject* module_or_spec);
  // Ends the module load begun last on this thread; `mod_dict` is the
  // module, its namespace, or null / None when the execution failed.
  PyResult<void> finish_module_load(PyObject* mod_dict);
  // Whether a module spec names a project source file to instrument.
  bool should_instrument(PyObject* spec);
  PyResult<void> register_package(std::string_view name, const std::filesystem::path& path);
  // The module's code with probes, for the module executing on this thread.
  PyResult<PyRef> instrument_module_code(PyObject* code);
  // Flags the module of `module_or_spec` (null: the module executing on this
  // thread) as run without the sensor's records, so that every test that
  // reaches it is selected against this run's graph; warns with `reason` the
  // first time. A module given by name is recorded as imported by the
  // innermost import frame, as the import hook would record it.
  PyResult<void> mark_untraced(PyObject* module_or_spec, std::string_view reason);
  // Records `module`, a project source module that ran before the sensor
  // started, as used as a whole by every test: its span
  // (core::PREIMPORTED_SPAN_TYPE) holds every unit of it, every test span
  // started from now on calls it. A module the session cannot resolve to its
  // source is an ImportError (the caller then marks it untraced).
  PyResult<void> mark_preimported(PyObject* module);
  // The owner of this thread's innermost module frame.
  PyResult<py::PyModuleRef> current_source_module();
  PyResult<py::PyModuleRef> resolve_module_from_py(PyObject* module);
  PyResult<py::PyModuleRef> resolve_module_from_spec(PyObject* spec);
  // Whether a value cannot change without being rebound.
  bool is_immutable(PyObject* obj);

  // ---- Spans (span_o3.cpp).
  // Opens a tracer span for `row` (flags in `row.flags`), switching the
  // active collector when the span has a coverage mode; the new SpanO3.
  PyResult<PyRef> start_span_impl(db::Span row, std::optional<std::string> slug);
  // Finishes this thread's innermost open span (setting `result` when
  // given); the tracer's frame, or none. No open span: RuntimeError
  // "No open span to finish".
  PyResult<std::optional<tracer::SpanFrame>> finish_span_impl(std::optional<tracer::SpanResult> result);
  // The code running now used the span (typ, name); `flags` carry a
  // fixture's scope.
  void add_called_span(std::string_view typ, std::string_view name, tracer::SpanFlags flags = {});
  // The code running now started a Python process whose use of the project
  // went unrecorded (`reason` says why): the active collector calls the
  // unfollowed-child span, so the walker selects its span on every run.
  void mark_child_unfollowed(std::string_view reason);
  // The code running now opened a file for reading (the arguments of the
  // "open" audit event: path, mode, flags): a file of the root project that
  // is no Python source makes the active collector call its data-file span
  // (live/data_files.hpp), so that an edit of the file selects what read
  // it. Never raises, runs no Python code of the program, and leaves the
  // interpreter's error state as it was.
  // A file the code running now opened to write anew ("w", "x", O_TRUNC,
  // O_EXCL) is one that a later read in the same span reads as the span
  // wrote it: such a read calls no data-file span.
  void record_file_read(PyObject* args);
  // The code running now renamed a file (the arguments of the "os.rename"
  // audit event, which os.replace raises too: source, target, ...): the
  // target holds what the span wrote only when the span wrote the source.
  // Never raises, as `record_file_read`.
  void record_file_rename(PyObject* args);
  // Copies what the running test recorded so far (units, symbols, called
  // spans) into its state span (`TEST_STATE_SPAN_TYPE`, `name`), for the
  // later tests of this worker that share state with it.
  void keep_test_state(std::string_view name);
  // The globals that the code the running test recorded so far names (what
  // its units read or change in place by name, not what they looked up at
  // run time), as (module name, name, unit) triples of str, each once per
  // unit ("<module name>[<ordinal>]", the same text for the same unit
  // throughout the process); a RuntimeError when no span records.
  PyResult<PyRef> state_reads();
  // A new reference to this thread's innermost open SpanO3, or null.
  PyRef current_span();

  // ---- Logging and constructor probes (sensor_session.cpp).
  // Forwards a `logging.LogRecord` to the console and telemetry, its message
  // and `exc_dump` passed through `redact_secrets`.
  PyResult<void> log(PyObject* record, std::optional<std::string_view> exc_dump);
  // Logs "Python backtrace:\n<stack>" at `level`; from any thread.
  static void log_python_backtrace(int level);
  // One info line per code object, depth first.
  static void log_code_tree(PyObject* code, std::string_view file_name, std::string_view label);
  // A constructor's code with an entry probe for the unit at `lineno` of the
  // module executing on this thread, whose first assigned name must be `name`.
  PyResult<PyRef> instrument_ctor(PyObject* code, uint32_t lineno, std::string_view name);
  // Rewrites a module's syntax tree before it is compiled: class hooks when
  // the project detects new overrides, registry wrappers when it tracks
  // registries (ast_hooks.hpp).
  // Returns the registry elements it handed to the live session as ignored.
  PyResult<std::vector<uint64_t>> inject_ast_hooks(PyObject* tree, const core::ModuleHash& hash);
  // What inject_ast_hooks depends on besides the tree, as text; and the
  // replay of what it records besides the tree (ast_hooks.hpp).
  PyResult<std::string> ast_hooks_key(const core::ModuleHash& hash);
  void ignore_registry_elements(const core::ModuleHash& hash, const std::vector<uint64_t>& indices);
  // Where the package keeps rewritten module code between runs: the
  // "code-cache" directory in the `.quon` directory of the workspace's
  // project; none without a project.
  std::optional<std::filesystem::path> code_cache_dir() const;
  // Whether inject_ast_hooks would rewrite the module's tree; when not, the
  // rest of its work is done (ast_hooks.hpp).
  PyResult<bool> needs_ast_hooks(const core::ModuleHash& hash);
  // A dynamically imported module, or its proxy when the project collects
  // dynamic imports and the module is a project source (object_proxy.hpp).
  PyResult<PyRef> wrap_dynamic_import(PyObject* module);
  // Puts `import_module` and `reload` in place of importlib's functions of
  // those names, keeping the originals (once: RuntimeError "dynamic import
  // hooks already installed"); nothing when the project does not collect
  // dynamic imports.
  PyResult<void> install_dynamic_import_hooks(PyObject* import_module, PyObject* reload);
  // Puts importlib's originals back (nothing when not installed).
  PyResult<void> uninstall_dynamic_import_hooks();
  // `importlib.import_module(*args, **kwargs)` under the sensor: a project
  // source module comes back as its proxy (one per module object, so two
  // imports of a module give the same object), so that the members a test
  // reads of it are recorded; any other module, and a project module the
  // sensor cannot wrap, as it is. `sys.modules` keeps the module itself.
  PyResult<PyRef> dynamic_import(PyObject* args, PyObject* kwargs);
  // `importlib.reload` of a module or of its proxy (reloading the module).
  PyResult<PyRef> dynamic_reload(PyObject* module);

  // ---- State read by the hook and proxy layers.
  const live::SessionConfig& config() const { return config_; }
  live::SessionConfig& config_mut() { return config_; }
  const std::string& config_fingerprint() const { return fingerprint_; }
  // The workspace project's settings (the defaults without a project).
  const env::ProjectConfig& project_settings() const;
  const py::PySessionRef& session() const { return session_; }
  const InjectImports& inject_imports() const { return inject_; }
  const VersionedAbi& abi() const { return *abi_; }
  // False on interpreters whose bytecode takes no probes (3.13): modules run
  // uninstrumented, so no run there may skip a test or save a baseline.
  bool probes_supported() const { return python_minor_ <= MAX_PROBE_MINOR; }
  // The collector state; change it only under the Python-session lock.
  ProbeState& probes() { return *probes_; }
  // A type whose instances count as immutable: a built-in one, or a library
  // one named by module and name, found once the program has imported its
  // module (no instance of it exists before; none of these modules is
  // imported for the sensor's sake).
  struct ImmutableType {
    PyRef type;  // none until found
    std::string module, name;
  };
  const std::vector<ImmutableType>& immutable_types() const { return immutable_types_; }
  RegistryTracker& registry() { return *registry_; }
  // Open spans and import frames of the calling thread (for tests).
  size_t open_span_count();
  size_t import_depth();

 private:
  SessionO3(py::PySessionRef session, live::SessionConfig config, std::vector<ImmutableType> immutable_types,
            PyRef extension_loaders, InjectImports inject, std::unique_ptr<VersionedAbi> abi, CtorTemplates ctors);

  // A thread's entry stays when its stack empties (a thread imports again
  // and again; a fork keeps only the calling thread's).
  struct ThreadFrames {
    std::vector<ImportFrame> frames;
    std::chrono::steady_clock::time_point clock;
  };

  // Import-time accounting on the calling thread's frames.
  void start_import(std::optional<py::PyModuleRef> owner, core::CoverageSpan* for_preimported = nullptr,
                    bool by_name = false);
  // Of a module load starting now: the frame of the code that called
  // importlib's own `import_module` for it (not through `dynamic_import`),
  // or null for an import statement and any other way in.
  PyRef import_module_caller();
  std::optional<ImportFrame> finish_import();
  // Records `module` into the calling thread's innermost frame.
  void record_into_innermost(core::ModuleCore* module);
  // Whether a span with coverage (a test's, a fixture's) is open on this
  // thread.
  bool test_span_open();
  PyResult<py::PyModuleRef> resolve_uncached(PyObject* module);

  py::PySessionRef session_;
  live::SessionConfig config_;
  std::vector<ImmutableType> immutable_types_;
  std::string fingerprint_;
  // The syntax-tree classes, taken from ast when the first module gets
  // syntax-tree hooks: a process whose modules get none (a Python child
  // whose project sets neither class nor registry hooks) does not import
  // ast, with enum and re, for the sensor's sake.
  std::optional<SessionImports> imports_;
  PyRef extension_loaders_;  // (importlib.machinery.ExtensionFileLoader,)
  InjectImports inject_;
  std::unique_ptr<VersionedAbi> abi_;
  int python_minor_ = 0;
  // Released on purpose when the session goes: instrumented code may outlive
  // the session, and its probes point here.
  std::unique_ptr<ProbeState> probes_;

  // The key of each data file's content as last read, with the file's
  // identity and change time then (under the Python-session lock).
  struct DataFileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    std::string key;
  };
  std::unordered_map<std::string, DataFileStamp> data_files_;
  // (absolute path, path relative to the root project) of the project's
  // data file that `file` (an audit event's path argument) names.
  std::optional<std::pair<std::string, std::string>> project_data_file(PyObject* file) const;
  // The data files that the span recording now opened to write them anew
  // (truncated or made), by path, with the file systems' clock then (under
  // the Python-session lock): a later read of one in that span whose file
  // changed since (the open did not fail) reads what the span itself wrote,
  // no input of the project. A span that records starts with none; at its
  // finish the span it interrupted gets its own back (a file the inner span
  // wrote anew holds what code the outer one called wrote), or none when a
  // file was renamed meanwhile (`file_renames_` counts renames).
  RewrittenFiles rewritten_files_;
  uint64_t file_renames_ = 0;

  std::mutex spans_mu_;
  std::unordered_map<std::thread::id, std::vector<PyRef>> open_spans_;
  // The module, name and unit texts `state_reads` hands out, by text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
  };
  std::unordered_map<std::string, PyRef, TextHash, std::equal_to<>> read_texts_;
  // What `state_reads` hands out for one unit, made once: the same unit runs
  // in test after test. Its sets and its module's top-level names only ever
  // grow, so their sizes tell whether `names` still holds.
  struct UnitReads {
    using allocator_type = std::pmr::polymorphic_allocator<>;
    explicit UnitReads(const allocator_type& a) : names(a), triples(a) {}

    bool known = false;                           // `names` is made
    uint64_t uses = 0, assigns = 0, globals = 0;  // the sizes it was made from
    std::string_view module, unit;                // the module's name and the unit's text
    std::pmr::vector<std::string_view> names;     // the globals the unit names, each once, in order
    bool made = false;                            // `triples` is made from `names`
    std::pmr::vector<PyRef> triples;              // (module, name, unit) for each of `names`
  };
  // Pages mapped for `unit_reads_` alone, apart from the heap that the
  // program's own blocks come from: its entries live as long as the session
  // and come one at a time as tests reach new units, and left among the
  // program's blocks they would keep its freed ones from merging (on
  // sqlparse the interpreter's large allocations got slower).
  class MappedPages final : public std::pmr::memory_resource {
    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void* p, size_t bytes, size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
  };
  MappedPages unit_reads_pages_;
  std::pmr::monotonic_buffer_resource unit_reads_pool_{64 * 1024, &unit_reads_pages_};
  std::pmr::unordered_map<const core::CodeUnit*, UnitReads> unit_reads_{&unit_reads_pool_};
  // The spans of the modules that ran before the sensor started
  // (`mark_preimported`).
  std::vector<core::CoverageSpan*> preimported_spans_;
  // The same spans with their modules' names (a few: looked up on every
  // import), and the modules whose names one of them read already.
  std::vector<std::pair<std::string, core::CoverageSpan*>> preimported_by_name_;
  std::unordered_set<const core::ModuleCore*> preimported_reads_;
  std::mutex frames_mu_;
  std::unordered_map<std::thread::id, ThreadFrames> frames_;
  std::chrono::steady_clock::time_point hooks_installed_at_{};

  PyRef original_import_;
  // importlib's own import_module and reload while the dynamic-import hooks
  // are installed, and the proxy given out for each module (holding it).
  PyRef original_import_module_;
  PyRef original_reload_;
  std::unordered_map<PyObject*, PyRef> dynamic_proxies_;
  // The frames calling `dynamic_import` now, innermost last.
  std::vector<PyObject*> dynamic_import_callers_;
  IdentityCache<Resolution> resolution_cache_;
  bool resolving_ = false;  // the resolution cache's re-entry guard
  // on_import's modules (as text) and callbacks not called yet.
  std::vector<std::pair<std::string, PyRef>> import_watches_;
  bool watching_ = false;  // run_import_watches' re-entry guard
  // Calls the callbacks of `import_watches_` whose modules are imported.
  void run_import_watches();
  std::unique_ptr<ClassHooks> class_hooks_;
  std::unique_ptr<RegistryTracker> registry_;
};

// The most recently created session that still exists, or null.
SessionO3* active_session();
// Puts the process's hook on the "open" audit event, once: files that the
// code running under the active session opens for reading reach
// `SessionO3::record_file_read` (data_file_reads.cpp).
void watch_data_file_reads();

// `text` with credentials removed: the user information of URLs
// ("scheme://user:pw@host" keeps "scheme://***@host"), the values of
// `password=`, `passwd=`, `pwd=`, `secret=`, `token=`, `api_key=` and
// `apikey=` (any case, up to the next white space, '&', ',' or ';'), and
// whatever follows an `Authorization:` header name on its line.
std::string redact_secrets(std::string_view text);

}  // namespace quon::o3
