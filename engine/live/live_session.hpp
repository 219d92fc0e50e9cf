// Session: the language-independent live model of one process's run.
//
// It owns the current program graph and the arena every graph record lives
// in, and keeps the tables that connect graph records to the live objects
// standing for them: source modules (`FileModule`), binary modules
// (`BinaryModule`), symbols, module environments, coverage spans and
// registry elements. It records what running tests touch (line-probe hits,
// coverage spans with their elapsed times, issues) and, once delta tracking
// is on, mirrors every addition to the graph into a `core::PGraphDelta` that
// a worker sends to the master.
//
// There is one session per process, created and owned by the Python session
// and handed out through `LangSession::inner`. Single-threaded: callers hold
// the Python session's lock and the interpreter lock. Tables marked "guarded"
// sit in a BorrowCell that stops the process on re-entrant misuse.
//
//   Session s(arena, std::move(ctx), std::move(root_import_path));
//   FileModule* m = *FileModule::create(s, std::move(src), std::move(rec), builtins);
//   s.add_module(ModuleRef::file(m));
//   s.add_by_path(ModuleRef::file(m));
//
// Not here yet: `close` stops the tracer's threads through the hook given in the
// context until the process tracer offers it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/borrow_cell.hpp"
#include "core/code_unit.hpp"
#include "core/module.hpp"
#include "core/pgraph.hpp"
#include "core/pgraph_delta.hpp"
#include "db/span.hpp"
#include "env/roots/source_root.hpp"
#include "infra/error.hpp"
#include "infra/stable_alloc.hpp"
#include "infra/stable_map.hpp"
#include "infra/stable_vec.hpp"
#include "jobs/parallel.hpp"
#include "live/file_module.hpp"
#include "live/lang_session.hpp"
#include "live/module_ref.hpp"
#include "live/scope.hpp"
#include "live/session_config.hpp"
#include "tracer/span_frame.hpp"
#include "tracer/types/span_flags.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::live {

inline constexpr std::string_view SESSION_LOG_TARGET = "quon_engine::live::session";

// The live record of an extension, Cython or otherwise non-source module.
struct BinaryModule {
  core::ModuleCore* core;
  infra::StableMap<std::string_view, SymbolBinding> members;  // interned names

  BinaryModule(infra::StableAlloc& arena, core::ModuleCore* core) : core(core), members(arena) {}
};

// What the session's creator supplies besides the arena.
struct SessionContext {
  jobs::JobRef job;
  std::optional<jobs::ParallelSession> parallel;
  bool quiet_item_log = false;        // the worker logs finished items at trace level
  bool module_load_subspans = false;  // the sensor opens module loads as sub-spans
  // Stops the process tracer's threads at `close` (none: nothing to stop).
  std::function<void()> stop_tracer_threads;
  // The run options; the session keeps them as its `config`.
  SessionConfig config;
  // The command-line overrides of the run options, all absent by default;
  // applied last on the master (apply_master_overrides).
  api::AdminConfig cli_overrides;
  // The admin configuration's row on its way, when the creator started the
  // read early; the master applies it (else it reads the row itself).
  AdminConfigFetch admin_config;
};

// The hash of a rooted path, for the path table.
struct RootedPathHash {
  size_t operator()(const env::RootedPathBuf& p) const;
};

class Session : public SourceLoader {
 public:
  // (1) the graph for the context's job, (2) the root environment holding
  // `root_import_path` appended to it, (3) entered by its hash, (4) every
  // other table empty, delta tracking off, parse depth 0.
  Session(infra::StableAllocHandle arena, SessionContext ctx, std::vector<core::ImportDir> root_import_path);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- State (read by the baseline map, diff, walker, syncer and reports).
  std::optional<jobs::ParallelSession> parallel;
  core::PGraph graph;
  infra::StableAllocHandle arena;
  std::optional<core::PGraphDelta> delta;
  core::AddrMap<core::FileModuleCore, std::vector<bool>> probe_hits;  // one bit per probe
  infra::StableMap<std::string_view, ModuleRef> modules_by_name;      // first registration wins
  core::BorrowCell<std::unordered_map<env::RootedPathBuf, ModuleRef, RootedPathHash>> modules_by_path;
  uint32_t parse_depth = 0;
  core::BorrowCell<std::map<core::EnvHash, core::ModuleEnv*>> envs_by_hash;
  infra::StableMap<core::SymbolCore*, Symbol> symbols;
  infra::StableVec<BinaryModule> binary_modules;
  core::BorrowCell<std::map<core::ModuleHash, FileModule*>> modules_by_hash;
  std::map<core::DepsHash, core::CoverageSpan*> anonymous_spans;
  core::BorrowCell<std::set<core::ModuleHash>> executed_modules;
  core::ModuleEnv* root_env;
  using IssueKey = std::tuple<core::CoverageSpan*, std::string, int32_t>;
  core::BorrowCell<std::map<IssueKey, uint64_t>> issues;
  bool quiet_item_log;
  bool module_load_subspans;
  SessionConfig config;
  // The key of the project's files when the master started
  // (`project_tree_key`), which the vassal and the workers it forks inherit;
  // empty when none was taken or none could be (another node's process, a
  // file written just before). A process a test forks is recorded under it.
  std::string tree_key;

  // ---- End.
  // Closes the calling thread's trace context with `result`, then stops the
  // tracer's threads. The session's data stays.
  void close(tracer::SpanResult result);
  // Turns delta tracking on (no change when already on).
  void enable_delta();

  // ---- Registering modules and imports.
  core::ModuleEnv* add_module_env(core::ModuleEnv env);
  core::FileModuleCore* add_file_module(core::FileModuleCore module);
  core::ModuleCore* add_ext_module(core::ModuleCore module);
  // Stores a binary module's live record; it never moves.
  BinaryModule* add_binary_module(core::ModuleCore* core);
  // Owns a file module made by FileModule::create.
  FileModule* keep_file_module(std::unique_ptr<FileModule> module);
  void add_module(ModuleRef module);
  // A second module for one path is the internal error "Module already
  // exists by path: <path> prev=<name> new=<name>"; nothing is changed.
  infra::Result<void> add_by_path(ModuleRef module);
  void add_import(core::ModuleCore* importer, core::ModuleCore* imported);
  // Flags `module` UNTRACED (a load of it ran without the sensor's records);
  // the delta carries the flag as the module's import of itself, an edge
  // that `add_import` never records. True when the flag is new.
  bool mark_untraced(core::ModuleCore* module);

  // ---- Lookups.
  const SourceFile* find_source_file(env::RootedPath path) override;
  std::string format_range(const core::ModuleCore& module, uint32_t start, uint32_t end) const;
  const RegistryElement* get_registry_element(const core::ModuleHash& hash, uint64_t local_index) const;
  std::optional<ModuleRef> find_by_path(env::RootedPath path) const;
  // The source modules, in the order they were made.
  const std::vector<std::unique_ptr<FileModule>>& file_modules() const { return file_modules_; }

  // ---- Coverage spans.
  // A "fixture" span needs a fixture scope of 16 to 20 ("Invalid flags for
  // fixture span"); then get_span, but with a delta a class, module, package
  // or session fixture whose span the graph holds already (set up before on
  // this worker) records into a record of its own, as `place_span` makes.
  infra::Result<core::CoverageSpan*> start_coverage_span(const db::Span& row, tracer::SpanFlags flags);
  core::CoverageSpan* get_span(std::string_view kind, std::string_view name, tracer::SpanFlags flags);
  // Finishes the calling thread's top span and records its time in its
  // coverage span (fixtures, and transactions net of their fixture time).
  std::optional<tracer::SpanFrame> finish_span(std::optional<tracer::SpanResult> result);
  // Records the time of a span finished by the trace context.
  void record_finished_frame(const tracer::SpanFrame& frame);
  core::CoverageSpan start_provisional_span(const db::Span& row);
  core::CoverageSpan* finish_provisional_span(core::CoverageSpan span);
  // Reads of `symbols` that `kept`, a span made before, records later (it
  // may have gone to the master since): with a delta into a record of its
  // own, which the master merges into its span of that name; else into the
  // span itself.
  void add_late_reads(core::CoverageSpan& kept, std::span<core::SymbolCore* const> symbols);

  // ---- Probes, registries, issues, child processes.
  // An ordinal past the module's probes is "Probe ordinal <k> out of bounds
  // for module <name> (<n> probes)" and records nothing.
  infra::Result<void> add_probe_hit(core::FileModuleCore* module, uint32_t ordinal);
  // The instrumentation changed `module`'s probe list (a probe added, or the
  // list emptied to instrument the module again): the next delta sends it.
  void probes_changed(core::FileModuleCore* module) {
    if (delta) delta->probe_lists.insert(module);
  }
  // `module`'s load ended (its load time and flags are final for now): the
  // next delta sends them.
  void load_finished(core::FileModuleCore* module) {
    if (delta) delta->loads.insert(module);
  }
  void registry_element_ignored(const core::ModuleHash& hash, uint64_t local_index);
  uint64_t add_issue(core::CoverageSpan* span, int32_t code, std::string text);
  struct SubprocInit {
    std::vector<int32_t> fds;
    std::map<std::string, std::string> env;
  };
  // The trace-context variables of the calling thread, the parallel
  // session's, and QUON_CONSOLE_FD with its descriptor: the one this
  // process's capture published (`infra::published_console_fd`), else the one
  // its environment names, else the copy of standard error its console
  // output writes to (`tracer::ConsoleOutput`; a child's standard error is
  // the program's); a value that is not a 32-bit decimal integer is
  // "QUON_CONSOLE_FD is not a valid fd". With an identity (published, or
  // QUON_CONSOLE_FD_ID), both are handed on only while the descriptor is
  // still the file that identity names.
  infra::Result<SubprocInit> get_subproc_init() const;

 private:
  core::CoverageSpan* place_span(core::CoverageSpan span);
  // `span` as a record of `kept` under a private key, sent with the delta.
  core::CoverageSpan* add_record(core::CoverageSpan span, const core::CoverageSpan& kept);

  // A fixture's set-up records still open, by the fixture's name.
  std::unordered_map<std::string_view, core::CoverageSpan*> open_setup_records_;

  std::function<void()> stop_tracer_threads_;
  std::vector<std::unique_ptr<FileModule>> file_modules_;
};

// Parses a descriptor number as QUON_CONSOLE_FD holds it: an optional sign
// and decimal digits only, within 32 bits.
std::optional<int32_t> parse_fd_text(std::string_view text);

}  // namespace quon::live
