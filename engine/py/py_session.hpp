// PySession: the Python module registry of one process.
//
// It mirrors the interpreter's import system over the project's sources and
// the installed packages. It owns the live `Session` (and with it the arena
// and the program graph), finds or creates the record of a module given its
// dotted name, its file path or its import spec, parses and analyses project
// source modules in the order of the import graph's strongly connected
// components, and keeps everything else opaque, obtained through a
// `PyBinaryLoader`. It is the live layer's `LangSession`.
//
// The rule that shapes the lookups: only modules under a project source root
// are looked for on disk and created as source modules; every other module is
// a binary module from the current loader and stands for all its submodules.
//
//   auto s = PySession::create(std::move(ctx));          // loads "builtins"
//   s->detect_external_packages();                       // installed packages by name
//   auto m = s->get_module_by_name(*ModuleInit::create("pkg.mod", s->inner().root_env));
//
// One session per engine process, shared by the engine and the sensor through
// a `PySessionRef` (a re-entrant mutex): every caller locks it, and re-entry on
// one thread happens when a session operation calls the sensor's loader,
// whose import runs the import hook. Inside, the session is single-threaded:
// tables that change after construction sit in borrow cells, and a conflicting
// borrow stops the process (a programming error, never a reaction to input).
//
// Imports met inside function bodies and main blocks wait in the session's
// queues (bind_scope.hpp); when the outermost visit ends,
// `finalize_pending_analysis` binds them and then resolves the name uses of
// every complete module (usage_analyzer.hpp).
//
// Messages are logged under "quon_engine::py::session".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/borrow_cell.hpp"
#include "core/module.hpp"
#include "core/pgraph.hpp"
#include "env/roots/source_root.hpp"
#include "infra/result.hpp"
#include "infra/stable_alloc.hpp"
#include "infra/stable_vec.hpp"
#include "live/error.hpp"
#include "live/lang_session.hpp"
#include "live/live_session.hpp"
#include "live/source_file.hpp"
#include "py/analyze_module.hpp"
#include "py/binary_loader.hpp"
#include "py/bind_scope.hpp"
#include "py/module_record.hpp"
#include "py/parse_ahead.hpp"
#include "py/py_module_ref.hpp"
#include "py/py_session_config.hpp"
#include "py/usage_analyzer.hpp"

namespace quon::py {

inline constexpr std::string_view PY_SESSION_LOG_TARGET = "quon_engine::py::session";

// One module on the load stack of the component walk.
struct LoadStackEntry {
  enum class Kind : uint8_t { Source = 0, Cython = 1 };
  Kind kind = Kind::Source;
  PyModuleRef module;
  uint32_t index = 0;
  uint32_t lowlink = 0;
};

// A source module whose visit has begun and whose analysis is not finished:
// the load loop (load_stack.cpp) runs its analysis one module-level
// statement at a time, and before each statement loads the module that the
// statement imports first, as a frame of its own above this one.
struct LoadFrame {
  PySourceModule* module = nullptr;
  uint32_t index = 0;      // the module's visit index
  bool top_level = false;  // the visit began with nothing loading or pending
  bool started = false;    // parsed (and, without a syntax error, its analysis begun)
  std::optional<ast::Tree> tree;
  std::unique_ptr<ModuleAnalysisRun> run;  // declared after the tree it walks
  // Loading ahead of the next statement: the statement, and how many of its
  // loading steps are done.
  const ast::Stmt* ahead_of = nullptr;
  uint32_t ahead_steps = 0;
};

// How the interpreter decodes a module file's bytes (ast::decode_source):
// the error is invalid data with the interpreter's message.
infra::Result<std::string> decode_python_source(std::string_view bytes);

class PySession : public live::LangSession {
 public:
  // (1) a new arena; (2) the venv's import directories resolved through the
  // workspace, those under the unknown root left out, order and repeats kept;
  // (3) the live session over them; (4) the module `builtins` from the
  // loader, which must give a binary module: else "Cannot load builtins
  // module: <error>".
  static live::Result<std::unique_ptr<PySession>> create(PySessionContext ctx);
  ~PySession() override;
  PySession(const PySession&) = delete;
  PySession& operator=(const PySession&) = delete;

  // ---- LangSession.
  live::Session& inner() override { return *session_; }
  live::TestScope load_test_scope() override;
  // The parse-ahead over the project's directory (see `ParseAhead`).
  void start_parse_ahead() override;
  void end_parse_ahead() override;
  live::ModuleResult get_module_by_path(env::RootedPath path, const core::ModuleInit& init) override;
  // With a graph: a BaselineLoader over it becomes the current loader;
  // without: the live loader again.
  void use_baseline(core::PGraph* baseline) override;
  live::ModuleResult get_child_module(live::ModuleRef parent, std::string_view name) override;
  std::optional<live::ModuleRef> get_module_by_core(const core::ModuleCore* core) override;
  // In the grammar of the interpreter the session mirrors.
  std::optional<std::string> function_header(std::string_view text) override;
  // By `decode_python_source`.
  std::optional<std::string> decode_source(std::string_view bytes) override;
  // Asks the interpreter (compile_check.hpp) once per module and keeps its
  // answer; each refusal is logged at info level as "<path>: the
  // interpreter refuses to compile it (<message>): every unit counts as
  // changed". Without an interpreter, or when the check fails (logged as a
  // warning), every module asked about counts as refused.
  std::vector<bool> refused_by_compiler(std::span<live::FileModule* const> modules) override;
  bool compiles_with_warnings(const live::FileModule* module) const override;

  // "Invalid source offset in binary module: <name>:<offset>" for a binary
  // module, else the module's file position text.
  std::string format_pos(live::ModuleRef module, uint32_t offset) const;

  // ---- Registry lookups (module_lookup.cpp).
  // The registered module of a dotted name; never searches, never creates.
  std::optional<PyModuleRef> find_module(std::string_view name) const;
  // The record owning `core`; a core of no module of this session stops the
  // process.
  PyModuleRef get_py_ref(const core::ModuleCore* core) const;
  PyModuleResult get_module_by_name(const core::ModuleInit& init);
  PyModuleResult get_child_module(PyModuleRef parent, std::string_view name, const core::ModuleInit* init = nullptr);
  PyModuleResult get_module_by_path(env::RootedPath path, const core::ModuleInit* hint);
  infra::Expected<core::ModuleInit, live::ModuleError> module_path_to_init(env::RootedPath path,
                                                                           const core::ModuleInit* hint);
  PyModuleResult get_module_by_spec(const std::optional<std::filesystem::path>& origin, const core::ModuleInit& init);
  // Registers a top-level package the interpreter imported from `dir`.
  live::Result<void> register_package(std::string_view name, const std::filesystem::path& dir);

  // ---- Installed packages (external_packages.cpp).
  // Registers every top-level module of the non-project import directories
  // (and of the directories their .pth files list) as a binary module, except
  // names the project's own import directories provide.
  void detect_external_packages();
  void read_external_dir(const std::filesystem::path& dir, const std::set<std::string>& project_names);
  // The project directory an editable install of a distribution points to
  // (its metadata directory's direct_url.json names a local directory, with
  // "dir_info": {"editable": true}), when that directory lies in a project
  // of the workspace; none otherwise.
  std::optional<std::filesystem::path> project_editable_dir(const std::filesystem::path& dist_dir) const;
  // The top-level names an entry of an installed-packages directory provides
  // (none, or one; a distribution's metadata directory may name several).
  std::vector<std::string> parse_module_names(const std::filesystem::directory_entry& entry,
                                              std::string_view file_name) const;

  // ---- Module records (module_create.cpp).
  PyModuleResult create_source_module(const core::ModuleInit& init, env::RootedPath path,
                                      const std::filesystem::path& abs, std::optional<PyModuleRef> parent);
  PyModuleRef create_binary_module(const core::ModuleInit& init, env::RootedPath path, core::ModuleHash hash,
                                   std::optional<PyModuleRef> parent);
  PyModuleRef create_cython_module(const core::ModuleInit& init, env::RootedPath path,
                                   std::optional<PyModuleRef> parent);
  // Registration shared by the creators: the core map, the live session's
  // name map, and the binding into the parent package.
  void bind_parents(PyModuleRef module, std::optional<PyModuleRef> parent);

  // ---- Component walk (load_stack.cpp).
  // Pushes a new module on the load stack, parses and analyses it (its imports
  // visit further modules), and pops its component when it is complete.
  // A source module's analysis runs in the load loop, in steps; the module
  // that a module-level statement imports first is loaded between two steps,
  // so an import chain nests no analyses on the native stack.
  void visit_tarjan_node(LoadStackEntry::Kind kind, PyModuleRef module);
  // Folds the low link of `target` (a module on the load stack) into the top
  // entry.
  void fold_lowlink(PyModuleRef target);
  // Binds the queued imports (in passes, until no pass queues more), then
  // resolves the uses of every complete module and drops its tree. Nothing
  // while blocked; in skip-analysis mode only the pending list is emptied.
  void finalize_pending_analysis();
  // While blocked, components still complete but neither the queues nor the
  // uses are processed; clearing the block runs finalize_pending_analysis.
  void block_deferred_analysis(bool blocked);
  // Queues an import found in a function body or a main block (and a
  // from-import of a TYPE_CHECKING block).
  void defer_import(DeferredImport d) { deferred_imports_.borrow_mut()->push_back(std::move(d)); }
  void defer_import_from(DeferredImportFrom d) { deferred_import_froms_.borrow_mut()->push_back(std::move(d)); }
  // The uses, assigned values and class bases recorded by the walks and not
  // resolved yet.
  AnalysisRecords& analysis_records() { return analysis_records_; }

  // ---- Test scope and unloaded files (test_scope.cpp).
  // Both walks visit each real directory once: a directory reached again
  // through a symbolic link (a link to one of its parents, or a second link
  // to one already walked) is passed over.
  //
  // Loads the modules of the configured test selectors (or every test file
  // of the current project) and adds the project-relative paths of selectors
  // naming an item ("file::item") to `paths`.
  void load_test_dir(const std::filesystem::path& dir, live::TestScope& scope);
  // Records every project source file under `dir` that was never loaded
  // (test files, migrations and virtual environments apart) as a not-loaded
  // file of the graph, with its line count.
  void collect_unloaded(const std::filesystem::path& dir);

  // Called after each source module's analysis, before its component can
  // complete (for diagnostics and tests: an observer may import modules).
  std::function<void(PySourceModule&)> on_analyzed;
  // Called for every complete component with its members in pop order (the
  // component's root last), before they join the pending modules.
  std::function<void(const std::vector<LoadStackEntry>&)> on_component;

  // ---- State.
  const PySessionConfig& config() const { return config_; }
  // The grammar of the interpreter the session mirrors (3.13 when unknown).
  ast::Version grammar_version() const;
  // The parser of the project's files ahead of the analysis, while the test
  // scope loads; null at any other time.
  ParseAhead* parse_ahead() const { return parse_ahead_.get(); }
  const env::Workspace& workspace() const { return config_.workspace; }
  infra::StableAlloc& arena() const { return *session_->arena; }
  bool skip_analysis() const { return skip_analysis_; }
  PyBinaryModule* builtins() const { return builtins_; }
  live::WorktreeSourceLoader& source_loader() { return *source_loader_; }
  // The current loader (the live one unless a baseline is in use).
  const PyBinaryLoaderPtr& current_loader() const { return *loader_.borrow(); }
  const core::BorrowCell<std::vector<LoadStackEntry>>& load_stack() const { return load_stack_; }
  const core::BorrowCell<std::vector<PySourceModule*>>& pending_modules() const { return pending_modules_; }
  const core::BorrowCell<std::vector<DeferredImport>>& deferred_imports() const { return deferred_imports_; }
  const core::BorrowCell<std::vector<DeferredImportFrom>>& deferred_import_froms() const {
    return deferred_import_froms_;
  }
  const core::BorrowCell<std::vector<PySourceModule*>>& source_modules() const { return source_modules_; }
  const infra::StableVec<PyBinaryModule>& binary_modules() const { return binary_modules_; }
  const std::unordered_map<std::string_view, live::ModuleError>& failed_lookups() const {
    return *failed_lookups_.borrow();
  }
  // The hashes of the source modules the master's session already holds, as
  // an app process learns them from the master's hello reply (empty in
  // every other process).
  const std::set<core::ModuleHash>& master_module_hashes() const { return master_module_hashes_; }
  void add_master_module_hashes(const std::set<core::ModuleHash>& hashes) {
    master_module_hashes_.insert(hashes.begin(), hashes.end());
  }

 private:
  explicit PySession(PySessionContext& ctx, infra::StableAllocHandle arena, std::vector<core::ImportDir> dirs);

  // The directories a walk has entered, by device and inode.
  using VisitedDirs = std::set<std::pair<uint64_t, uint64_t>>;
  void load_test_dir(const std::filesystem::path& dir, live::TestScope& scope, VisitedDirs& visited);
  void collect_unloaded(const std::filesystem::path& dir, VisitedDirs& visited);
  // Starts the parse-ahead over the Python files under `project_dir`.
  void start_parse_ahead(const std::filesystem::path& project_dir);

  // The first extension-module file `base.<suffix>`, by suffix order.
  std::optional<std::filesystem::path> extension_file(const std::filesystem::path& base) const;
  PyModuleResult make_top_level(const core::ModuleInit& init, std::string_view name, const std::filesystem::path& at);
  PyModuleResult remember_failure(std::string_view name, live::ModuleError error);
  PyModuleRef existing_by_path(PyModuleRef existing, const core::ModuleInit& init, std::optional<PyModuleRef> parent);
  bool is_project_root(env::SourceRootRef root) const;
  // While the loader runs (it may import through the interpreter, whose
  // import hook creates modules), every visit runs where it starts: the
  // module the hook asked for is analysed when the hook gets it.
  class LoaderCall {
   public:
    explicit LoaderCall(PySession& s) : s_(s), ahead_(std::exchange(s.load_ahead_name_, {})) {}
    ~LoaderCall() { s_.load_ahead_name_ = ahead_; }
    LoaderCall(const LoaderCall&) = delete;
    LoaderCall& operator=(const LoaderCall&) = delete;

   private:
    PySession& s_;
    std::string_view ahead_;
  };
  // The load loop: runs the frames above `base` until none is left.
  void run_load_frames(size_t base);
  // One step of loading ahead of the next statement of the top frame `f`;
  // true when it pushed the frame of a new module, which runs first.
  bool load_ahead(LoadFrame& f);
  // A visit's end: the component test, and the pending work when the visit
  // began at the top level.
  void end_visit(PyModuleRef module, uint32_t index, bool top_level);
  std::optional<std::filesystem::path> abs_path_of(env::RootedPath path) const;

  PySessionConfig config_;
  std::unique_ptr<live::Session> session_;
  PyBinaryLoaderPtr live_loader_;
  core::BorrowCell<PyBinaryLoaderPtr> loader_;
  PyBinaryModule* builtins_ = nullptr;
  std::unique_ptr<live::WorktreeSourceLoader> source_loader_;
  core::BorrowCell<std::unordered_map<const core::ModuleCore*, PyModuleRef>> modules_by_core_;
  core::BorrowCell<std::unordered_map<std::string_view, live::ModuleError>> failed_lookups_;
  core::BorrowCell<std::vector<LoadStackEntry>> load_stack_;
  // The analyses in progress, innermost last; only the load loop touches it.
  std::vector<std::unique_ptr<LoadFrame>> load_frames_;
  std::unique_ptr<ParseAhead> parse_ahead_;
  // While loading ahead: the name of the module whose visit is left to the
  // load loop (its frame is pushed, not run).
  std::string_view load_ahead_name_;
  core::BorrowCell<std::vector<PySourceModule*>> source_modules_;
  infra::StableVec<PyBinaryModule> binary_modules_;
  core::BorrowCell<std::vector<PySourceModule*>> pending_modules_;
  core::BorrowCell<std::vector<DeferredImport>> deferred_imports_;
  core::BorrowCell<std::vector<DeferredImportFrom>> deferred_import_froms_;
  AnalysisRecords analysis_records_;
  core::BorrowCell<std::set<std::filesystem::path>> external_dirs_;
  std::set<core::ModuleHash> master_module_hashes_;
  // Owners of the records placed in the arena (destroyed with the session).
  std::vector<std::unique_ptr<PySourceModule>> source_records_;
  std::vector<std::unique_ptr<CodeObject>> code_objects_;
  uint32_t next_tarjan_index_ = 0;
  bool skip_analysis_;
  std::optional<std::filesystem::path> interpreter_;
  std::unordered_map<const live::FileModule*, bool> compile_verdicts_;
  // The changed files the interpreter compiled with warnings.
  std::unordered_set<const live::FileModule*> compile_warnings_;
  bool deferred_analysis_blocked_ = false;
};

// A handle to the re-entrant mutex that guards the process's one session.
// Copies share the mutex; the handles do not own it: the engine session that
// creates it keeps it (and the session) alive while any handle is in use.
class PySessionRef {
 public:
  struct Mutex {
    std::atomic<uint64_t> owner{0};  // the owning thread's id, 0 when free
    std::atomic<uint64_t> count{0};  // lock depth of the owner
    std::mutex word;
    PySession* session = nullptr;
  };

  class Guard {
   public:
    explicit Guard(Mutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    PySession& operator*() const { return *m_->session; }
    PySession* operator->() const { return m_->session; }

   private:
    Mutex* m_;
  };

  explicit PySessionRef(Mutex* m) : m_(m) {}
  // Locks; the same thread may lock again while it holds the lock.
  Guard lock() const;
  // Locks when that needs no wait (free, or held by this thread); else none.
  std::optional<Guard> try_lock() const;
  // The lock depth held by the calling thread (0 when it does not own it).
  uint64_t held_by_this_thread() const;

 private:
  Mutex* m_;
};

}  // namespace quon::py
