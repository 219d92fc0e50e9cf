// PGraphWalker: which tests a change since a baseline affects.
//
// Starting from everything that changed since the baseline of a `PGraphDiff`
// (deleted modules, changed code units, assignments to existing names,
// changed binary modules) the walker goes up the reverse dependencies of a
// `UsageIndex` to every coverage span that depended on the change, and
// selects each test span it reaches in the test registry with a reason: the
// chain from the test down to the change, as `DisplayStack` prints it. Tests
// that failed in the baseline are selected whatever changed. A change of any
// top-level name of a module (new and removed names too) reaches what reads
// the module's names without naming them: the readers of its
// `DYNAMIC_NAMES` symbol (`getattr(module, name)` with a computed name,
// `vars(module)[key]`, the module passed on as a value). The walk leaves
// a `WalkResult`: the baseline spans whose results still hold, and the
// modules the walk touched.
//
// One walker per baseline, after `PGraphDiff::build`; it runs one of
// `mark_modified` and `select_failed_tests`. Single-threaded. Every record,
// symbol, span and binary module is expanded at most once per phase, so the
// walk is linear in the reverse edges it follows. The walk keeps its pending
// steps on the heap, not the call stack, so a chain of any length (the
// baseline comes from a shared store) costs memory, never stack depth.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/addr_table.hpp"
#include "core/borrow_cell.hpp"
#include "env/workspace.hpp"
#include "live/load_plan.hpp"
#include "live/pgraph_diff.hpp"
#include "live/usage_index.hpp"

namespace quon::live {

inline constexpr std::string_view WALKER_LOG_TARGET = "quon_engine::live::walker";

struct WalkResult {
  std::unordered_set<const core::CoverageSpan*> reusable_spans;  // baseline results that still hold
  core::AddrSet<core::FileModuleCore> reached_modules;           // modules of every unit marked or descended
  // The project's library modules the baseline run imported whose changes
  // touch what runs at import (anything but a function's body), in the
  // diff's order: whether each still imports is confirmed by importing it
  // before the collection (`reach_import_failures`).
  std::vector<ImportCheck> import_checks;
};

struct WalkFrame {
  enum class Kind : uint8_t {
    Unit = 0,
    Span = 1,
    Symbol = 2,
    DeletedModule = 3,
    BinaryModule = 4,
    UntracedModule = 5,
    RefusedModule = 6,
    UnimportableModule = 7,
    CyclicModule = 8,
    LazyModule = 9,
  };
  Kind kind;
  const void* record;
};

class PGraphWalker;

// The walker's current chain, one line per frame from the top (the test just
// reached) down to the change. A chain longer than twice END_FRAMES keeps
// that many frames at each end and says how many it left out between: a
// chain through the states that thousands of tests left one another is as
// long as the tests, and a reason that long for each of them took memory
// growing with the square of the tests (19 GB for 7,700).
struct DisplayStack {
  static constexpr size_t END_FRAMES = 16;

  const PGraphWalker& walker;
  const PGraphDiff& diff;

  std::string to_string() const;
};

class PGraphWalker {
 public:
  PGraphWalker(const env::Workspace& workspace, BaselineStats stats);

  // The whole walk from the changes of `diff`. Fails only on an internal
  // inconsistency between the diff, its graph and the registry.
  infra::Result<void> mark_modified(TestSelection& registry, PGraphDiff& diff);
  // Selects only the tests that failed in the baseline (rerun mode).
  infra::Result<void> select_failed_tests(TestSelection& registry, PGraphDiff& diff);
  // After the collection found that importing the modules `names` raises:
  // each reaches every module importing it and every test of those (and
  // below a conftest among them), as a module the compiler refuses does.
  // Names the baseline does not hold are left alone.
  infra::Result<void> reach_import_failures(TestSelection& registry, PGraphDiff& diff,
                                            std::span<const std::string> names);

  const env::Workspace& workspace;
  // The key of the project's files now (`project_tree_key`, empty for none):
  // a baseline's span of a forked process named by it marks nothing, as no
  // file of the project changed since that process ran.
  std::string tree_key;
  core::AddrSet<core::CodeUnit> visited_units;
  core::AddrSet<core::SymbolCore> visited_symbols;
  core::AddrSet<core::CoverageSpan> visited_spans;
  core::AddrSet<core::ModuleCore> visited_bin_modules;
  BaselineStats stats;
  WalkResult result;
  core::BorrowCell<std::vector<WalkFrame>> stack;

 private:
  enum class StepOp : uint8_t;
  struct Step;
  struct Ctx;
  void init_results(Ctx& c);
  // Runs the walk from one step until no step is pending or an error is set.
  void walk(Ctx& c, StepOp op, void* record);
  void mark_unit(Ctx& c, core::CodeUnit* u);
  void mark_span(Ctx& c, core::CoverageSpan* s);
  void mark_symbol(Ctx& c, core::SymbolCore* x);
  // The `DYNAMIC_NAMES` symbols of the modules importing `home` that bind
  // `name` too, and of those importing them that do, and so on.
  std::vector<core::SymbolCore*> reexported_namespaces(Ctx& c, core::ModuleCore* home, std::string_view name);
  void mark_binary_module(Ctx& c, core::ModuleCore* b);
  void select_untraced_module(Ctx& c, core::FileModuleCore* m);
  void reach_module(Ctx& c, core::FileModuleCore* m);
  std::vector<core::FileModuleCore*> reaching_modules(Ctx& c, core::FileModuleCore* m);
  // Selects the tests of `f` when it is a test file.
  void select_tests_of(Ctx& c, const core::FileModuleCore& f);
  // Selects every test whose name starts with `prefix`.
  void select_tests_named(Ctx& c, std::string_view prefix);
  void select_unfollowed_children(Ctx& c);
  // Selects the callers of each baseline span of a data file that no longer
  // holds the content it was read with (or cannot be found or read).
  void select_for_new_data_files(Ctx& c, const std::unordered_map<std::string_view, core::CoverageSpan*>& preimported);
  void select_changed_data_files(Ctx& c);
  void select_test(Ctx& c, std::string_view name, std::string reason);
  // Selects the tests of the test modules that reach the module of `x`, a
  // unit whose import-time code ran changed code, once per module, and the
  // tests below it when it is a conftest; nothing when it is a library module.
  void select_import_reached(Ctx& c, core::CodeUnit& x);
  // Selects every test below the directory of `conftest`.
  void select_tests_below(Ctx& c, const core::FileModuleCore& conftest);
  void select_baseline_failures(Ctx& c, bool rerun);
  // Selects every test when a unit of the hunk `h` (as the baseline has it
  // or as the live module has it now) writes outside the project at import
  // time (`CodeUnit::OUTSIDE_WRITES`) or changes process-wide state when it
  // runs (`CodeUnit::PROCESS_WRITES`), or when the live module's binds an
  // attribute of a class where the baseline's did not
  // (`CodeUnit::CLASS_WRITES`).
  void select_for_outside_writes(Ctx& c, core::FileModuleCore& baseline, const FileModule& live, const Hunk& h);
  // Marks every unit of `baseline` and of the modules whose code `u` (an
  // import-time statement of `baseline` that the change added, removed or
  // changed; `live`: a unit of the module as it is now, else of the
  // baseline) names.
  void mark_import_changed(Ctx& c, core::FileModuleCore& baseline, const core::CodeUnit& u, bool live);
  // Whether the hunk `h` of `baseline` (diffed as `d`) changed one function
  // and only its body: one unit for one, a function at the module's left
  // margin on both sides, equal headers of the whole def statements
  // (`LangSession::function_header`, the baseline's text read back from git
  // by its blob id), and a body that no code run at import time called
  // (the decorators included) other than the code of test modules that only
  // test modules import. Unsure is false.
  bool body_only_change(Ctx& c, const core::FileModuleCore& baseline, const FileModule& live, const UnitDiff& d,
                        const Hunk& h);
  // Whether no code run at import time ran `u` (a baseline unit) but test
  // modules' own (not `u`'s decorators, a library module or a conftest),
  // each imported only by test modules: `select_import_reached` selects
  // their tests when `u` changes.
  bool run_at_import_only_by_test_modules(Ctx& c, const core::CodeUnit& u);
  // Importing `m` may fail now: so may the import of every module that
  // reaches it, and pytest fails the tests of each such test file, and every
  // test below a conftest among them. Selects those tests, once per module.
  // Importing `m` fails (`kind` says why), and with it every module that
  // imports it: the module's reach (`ReachModule`) and the tests below each
  // conftest among those modules.
  void reach_import_failure(Ctx& c, core::FileModuleCore* m, WalkFrame::Kind kind);
  void select_import_failures(Ctx& c, core::FileModuleCore* m);
  // A change touched what `m` runs when imported (its own statements, or
  // code its statements ran): when the baseline run imported it and a test
  // module or a conftest imports it, it is listed in `import_checks`; when
  // it imports a module it did not import before and is in an import cycle
  // now, every importer is reached at once instead.
  void confirm_import(Ctx& c, core::FileModuleCore* m);
  // Whether a test module or a conftest imports `m`, directly or not.
  bool imported_by_tests(Ctx& c, core::FileModuleCore* m);
  // Whether `m` imports, directly or not, a module importing it, other than
  // its own packages.
  static bool in_import_cycle(const core::ModuleCore& m);
  // Whether `live` imports a module (by name) that `baseline` did not.
  static bool imports_added(const core::ModuleCore& baseline, const core::ModuleCore& live);
  const std::optional<std::string>& old_source(Ctx& c, const core::FileModuleCore& m);
  void descend_span(Ctx& c, core::CoverageSpan* s);
  void descend_unit(Ctx& c, core::CodeUnit* u, bool with_children);
  void descend_symbol(Ctx& c, core::SymbolCore* x);
  void push(WalkFrame::Kind kind, const void* record);
  void pop();
};

}  // namespace quon::live
