// PyBindScope: binds the names an import statement or a definition makes in
// one live scope of a source module, and the import statements whose binding
// waits in the session's queues.
//
//   PyBindScope ctx{module, scope, unit, BodyMode::TopLevel};
//   ctx.handle_import(arena, /*quiet=*/false, ImportStmt::of(stmt, arena));
//
// `import a.b.c` imports a.b.c and binds `a` to the module a; `import a.b as
// x` binds x to a.b. `from m import n` binds n to m's symbol n (or what that
// symbol refers to), to m's member n for a binary module, to the child module
// m.n, or to a broken marker when none exists; `from m import *` binds m's
// names listed in `__all__`, or all its names that do not start with "_".
// Relative imports resolve from the importing module's dotted name; one that
// climbs above the top-level package is unresolvable. Unresolvable imports
// never fail: the names are bound to `Broken`, and only statements at top
// level log an error.
//
// Imports in function bodies and main blocks (and from-imports in
// `TYPE_CHECKING` blocks) are queued as `DeferredImport` and
// `DeferredImportFrom` and bound, quietly, by
// `PySession::finalize_pending_analysis` once the modules loaded so far are
// complete.
//
// Every binding goes through `bind_sym`: outside top level it clears the
// symbol's unconditional mark (`warn_if_missing`), and in a module-level
// scope it adds the symbol to the unit's `assigns`. Messages are logged under
// "quon_engine::py::bind_scope". Single-threaded under the session's lock;
// importing may create and analyse further modules before returning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/code_unit.hpp"
#include "infra/stable_alloc.hpp"
#include "live/scope.hpp"
#include "py/analysis_hooks.hpp"
#include "py/ast/ast.hpp"
#include "py/py_module_ref.hpp"

namespace quon::py {

inline constexpr std::string_view BIND_SCOPE_LOG_TARGET = "quon_engine::py::bind_scope";

class PySourceModule;

// One name of an import statement; texts interned in the session arena.
struct ImportAlias {
  std::string_view name;    // dotted for `import`, one name (or "*") for `from`
  std::string_view asname;  // empty without `as`
  uint32_t start = 0;       // of the alias in the source
};

// An `import` statement, copied out of its syntax tree.
struct ImportStmt {
  std::vector<ImportAlias> names;
  ast::Range range;

  static ImportStmt of(const ast::Import& stmt, infra::StableAlloc& arena);
};

// A `from ... import` statement, copied out of its syntax tree.
struct ImportFromStmt {
  std::string_view module;  // empty for `from . import x`
  std::vector<ImportAlias> names;
  uint32_t level = 0;  // leading dots
  ast::Range range;

  static ImportFromStmt of(const ast::ImportFrom& stmt, infra::StableAlloc& arena);
};

class PyBindScope {
 public:
  PySourceModule* module = nullptr;  // holds the statement
  live::Scope* scope = nullptr;      // where names are bound
  core::CodeUnit* unit = nullptr;    // the current unit
  BodyMode mode = BodyMode::TopLevel;

  void handle_import(infra::StableAlloc& arena, bool quiet, const ImportStmt& stmt) const;
  void handle_import_from(infra::StableAlloc& arena, bool quiet, const ImportFromStmt& stmt) const;
  // Binds `local` to `name` imported from `from` (see the top of the file).
  live::Symbol* add_import_from(infra::StableAlloc& arena, bool quiet, std::string_view local, PyModuleRef from,
                                std::string_view name, ast::Range range) const;
  // The binder of every definition and assignment target: an alias of a
  // symbol that is itself bound to a module or a member takes that binding.
  live::Symbol* bind_sym(infra::StableAlloc& arena, bool quiet, std::string_view name, live::SymbolBinding binding,
                         uint32_t offset) const;

  // The absolute module name of a from-import made in `module`, or none when
  // a relative import climbs above the top-level package.
  static std::optional<std::string> absolute_from_name(const PySourceModule& module, std::string_view name,
                                                       uint32_t level);

  // The unconditional mark and the `assigns` rule, for a symbol just bound
  // in `scope` by other means (parameters, handler and nonlocal names).
  void after_bind(live::Symbol* sym) const;

 private:
  std::string where(ast::Range range) const;
  void bind_star(infra::StableAlloc& arena, bool quiet, PyModuleRef from, std::string_view from_name,
                 ast::Range range) const;
};

// The absolute name of a relative import of `name` with `level` leading dots,
// made in the module `module_name` (a package when `is_package`): none when
// it climbs above the top-level package.
std::optional<std::string> resolve_relative_name(std::string_view module_name, bool is_package, std::string_view name,
                                                 uint32_t level);

struct DeferredImport {
  ImportStmt stmt;
  PyBindScope ctx;
};

struct DeferredImportFrom {
  ImportFromStmt stmt;
  PyBindScope ctx;
};

}  // namespace quon::py
