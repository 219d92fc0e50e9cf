// The two interfaces behind which the live layer reaches language-specific
// code.
//
// `LangSession` is the language session: the Python session implements it,
// and live operations that must find or load modules (attribute resolution,
// baseline mapping and diffing, coverage syncing, test selection, the master
// session) call it. `SourceLoader` gives source files by rooted path; the live
// session (answering from its loaded modules) and `WorktreeSourceLoader`
// (reading the working tree) implement it.
//
// Both are single-threaded, used under the Python session's re-entrant lock;
// any operation may call back into the live session, and module loading may
// re-enter `get_child_module` for nested imports.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.hpp"
#include "core/pgraph.hpp"
#include "env/roots/source_root.hpp"
#include "infra/result.hpp"
#include "live/error.hpp"
#include "live/module_ref.hpp"

namespace quon::live {

class FileModule;
class Session;
class SourceFile;

// The modules named by the configured test selectors.
struct TestScope {
  std::vector<ModuleRef> modules;  // loaded, in selector order
  std::set<std::string> paths;     // project-relative paths collected while loading
  // What the run collects: the whole project (no test paths given), or the
  // project-relative directories and files its test paths name.
  bool whole_project = false;
  std::vector<std::string> roots;
};

using ModuleResult = infra::Expected<ModuleRef, ModuleError>;

class LangSession {
 public:
  virtual ~LangSession() = default;

  // The one live session of the process, owned by the language session;
  // always the same.
  virtual Session& inner() = 0;
  // Loads every module named by the configured test selectors.
  virtual TestScope load_test_scope() = 0;
  // The module at `path`, registered and analysed when not loaded yet: a
  // source file gives a File reference, anything else a Binary one. Loading
  // the same path twice returns the same module.
  virtual ModuleResult get_module_by_path(env::RootedPath path, const core::ModuleInit& init) = 0;
  // With a graph: binary modules to be created are taken from that baseline
  // graph's records; without: back to loading them live.
  virtual void use_baseline(core::PGraph* baseline) = 0;
  // Loads the child module `parent.name` and binds it into the parent's
  // namespace before returning; NotFound with where "get_child_module" when
  // there is none.
  virtual ModuleResult get_child_module(ModuleRef parent, std::string_view name) = 0;
  // The live module registered for a record of the live graph, without
  // loading; absent for a record of no registered module.
  virtual std::optional<ModuleRef> get_module_by_core(const core::ModuleCore* core) = 0;
  // For `text` holding exactly one function definition at the left margin,
  // what its def statement gives its decorators apart from the body's code:
  // the text from its start to where the body begins after its docstring
  // (decorators, name, signature, defaults, annotations, the docstring),
  // and whether the body makes it a generator. Two definitions with equal
  // headers differ only in what runs when the function is called. Absent
  // for any other text, and wherever the language session cannot tell.
  virtual std::optional<std::string> function_header(std::string_view text) {
    (void)text;
    return std::nullopt;
  }
  // The text the language compiles from a source file's bytes (as the
  // session's source loader decodes them), or absent when they cannot be
  // decoded. By default the bytes as they are.
  virtual std::optional<std::string> decode_source(std::string_view bytes) { return std::string(bytes); }
  // For each of `modules` (source modules whose text differs from a
  // baseline's), whether the language's compiler refuses it although it may
  // parse: importing it then fails, so every importer is affected, whichever
  // of its units changed. Where the session cannot tell, true. By default
  // nothing is refused.
  virtual std::vector<bool> refused_by_compiler(std::span<FileModule* const> modules) {
    return std::vector<bool>(modules.size(), false);
  }
  // Whether the compiler, asked by `refused_by_compiler`, compiled `module`
  // with warnings: a run that makes them errors fails its import. By
  // default no.
  virtual bool compiles_with_warnings(const FileModule* /*module*/) const { return false; }
  // Work for a process that waits (the master while its vassal imports and
  // collects the project): `start_parse_ahead` parses the project's source
  // files on a second thread, and a module loaded later from the same text
  // takes its tree instead of parsing it again (the same text gives the same
  // tree); `end_parse_ahead` ends that thread and frees what no module took.
  // The thread must be ended before the process forks. By default there is
  // no such work.
  virtual void start_parse_ahead() {}
  virtual void end_parse_ahead() {}
};

class SourceLoader {
 public:
  virtual ~SourceLoader() = default;
  // The source file at `path`, valid as long as the loader; absent when the
  // path has no readable source.
  virtual const SourceFile* find_source_file(env::RootedPath path) = 0;
};

}  // namespace quon::live
