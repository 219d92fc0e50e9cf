// Usage resolution: what the names a module uses and assigns refer to, once
// every module they can refer to has been analysed.
//
// While a module is walked, its names cannot be resolved yet (a module of the
// same import cycle may not be analysed, imports in functions are bound
// later), so the walk only records, per live scope, each use of a name or an
// attribute chain (`PendingUse`), the values assigned to each symbol
// (`ValueRecord`) and a class's base expressions. `UsageAnalyzer` turns them,
// once per module, into:
//   - each symbol's immutable flag: set when every value assigned to it is an
//     immutable expression (and when none is recorded);
//   - each class scope's base-class scopes;
//   - each unit's `uses` (module-level symbols read, and the symbols an
//     imported name refers to, through chains of imports; definitions by
//     def or type are not uses, a module-level class taken by name is) and
//     `assigns` (module-level symbols stored to, or changed in place: the
//     registry a unit fills, in any module);
//   - the module's mutable-global uses: a mutable module-level symbol of the
//     module read by a call statement anywhere, or by a function of a
//     module that is not a test module.
// A unit that calls a function of the project at import time (a decorator,
// a module-level call) also assigns what that function's unit assigns, once
// the whole module is resolved: `@register def f` fills the registry that
// `register` stores into, even before the sensor has seen it run.
// Names that do not resolve, or resolve to something other than a symbol,
// are skipped without a message. Child scopes are resolved after their
// parent, in creation order.
//
// `PySession::finalize_pending_analysis` runs it when a module's component is
// complete and the deferred imports are bound. Single-threaded under the
// session's lock; resolving an attribute may load child modules.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/code_unit.hpp"
#include "live/scope.hpp"
#include "py/analysis_hooks.hpp"

namespace quon::py {

inline constexpr std::string_view USAGE_LOG_TARGET = "quon_engine::py::usage_analyzer";

class PySession;
class PySourceModule;

// One use of a name or an attribute chain on a name, where the walk met it.
struct PendingUse {
  UseContext::Kind context;
  core::CodeUnit* unit;
  live::Expr expr;
  // Met in code that runs when the module is imported (outside function
  // bodies: module and class level, decorators, defaults).
  bool import_time = false;
  // A method of a value called in a function body (`BUS.subscribe(fn)`),
  // a change only when the function runs at import time (a `Mutate` use).
  bool if_run_at_import = false;
  // Met in a function's body, to run when the function is called (told for
  // a change made in place too, which `import_time` leaves unmarked).
  bool in_body = false;
  // The local a function body's `from M import x` binds, used as the
  // statement runs: a module it binds is not taken as a value (its names
  // are used where the body names them).
  bool imported_name = false;
};

// A value assigned to a symbol, judged in the scope of the assignment.
struct ValueRecord {
  live::Scope* scope;
  live::Expr value;
};

// A base expression of a class, resolved in the class's enclosing scope.
struct BaseRecord {
  live::Expr expr;
  std::string text;  // its source text, for messages
};

// What the walk recorded in one scope.
struct ScopeRecords {
  std::vector<PendingUse> uses;
  std::vector<BaseRecord> bases;
  bool bases_pending = false;
  bool bases_unknown = false;  // the class has bases that were not recorded
};

// The session's records waiting for resolution, by scope and by symbol.
struct AnalysisRecords {
  std::unordered_map<const live::Scope*, ScopeRecords> scopes;
  std::unordered_map<const live::Symbol*, std::vector<ValueRecord>> values;
  // The unit of every def and class statement, by the symbol it binds (kept
  // for the session: a module analysed later calls what an earlier one
  // defined).
  std::unordered_map<const live::Symbol*, core::CodeUnit*> definition_units;
  // The callee of each call whose value a symbol was assigned
  // (`BUS = Bus()`), judged in the scope of the assignment.
  std::unordered_map<const live::Symbol*, std::vector<ValueRecord>> made_by;
  // By function unit: the objects made by project code whose methods it
  // calls (filled, if the function runs at import time), and the project
  // functions it calls.
  std::unordered_map<const core::CodeUnit*, std::vector<core::SymbolCore*>> method_targets;
  std::unordered_map<const core::CodeUnit*, std::vector<const live::Symbol*>> body_calls;
  // Function units whose bodies change state outside the project (a
  // library's member stored to or changed in place, a library function
  // called, a method called on an object a library made): flagged
  // `OUTSIDE_WRITES`, with the functions calling them, where import-time
  // code calls them.
  std::unordered_set<const core::CodeUnit*> outside_writers;
  // For flagging `PROCESS_WRITES` (`CLASS_WRITES`) on the callers of a
  // flagged function,
  // whichever of the two the analysis meets first: by function symbol, the
  // function units whose bodies call it; by function unit, the symbols its
  // def statements bind.
  std::unordered_map<const live::Symbol*, std::vector<core::CodeUnit*>> body_callers;
  std::unordered_map<const core::CodeUnit*, std::vector<const live::Symbol*>> defined_symbols;
};

// Flags `flag` (`CodeUnit::PROCESS_WRITES` or `CLASS_WRITES`) on the
// function unit `fn` (with the bodies nested in it) and on the project
// functions calling it, directly or not.
void flag_lasting_writer(AnalysisRecords& records, core::CodeUnit* fn, uint8_t flag);

class UsageAnalyzer {
 public:
  UsageAnalyzer(PySession& session, PySourceModule& module) : session_(session), module_(module) {}

  // Resolves `scope` and, recursively, its child scopes.
  void resolve_pending(live::Scope& scope);

 private:
  void resolve_use(const PendingUse& use, live::ResolveCtx& ctx, live::Scope& scope);
  // Records a use of the module-level class an attribute chain reaches a
  // class attribute through.
  void use_class_of_chain(const PendingUse& use, live::Scope& scope, live::ResolveCtx& ctx);
  // Where the class statements of the scope whose uses are being resolved
  // name their bases (start offsets).
  std::set<uint32_t> class_base_starts_;
  // A use of a name bound to `module` itself.
  void use_module_as_value(const PendingUse& use, const live::ModuleRef& module, live::ResolveCtx& ctx);
  // Adds to each unit that called a function at import time what the
  // function's unit assigns.
  void assign_through_import_calls();
  // Whether a value of `sym` was made by calling a class or function of
  // the analysed modules (`BUS = Bus()`), not a library's (`log = getLogger()`).
  bool made_by_project_code(const live::Symbol& sym, live::ResolveCtx& ctx);
  // Whether a value of `sym` was made by calling something that is not of
  // the analysed modules (`log = getLogger()`).
  bool made_by_library_code(const live::Symbol& sym, live::ResolveCtx& ctx);
  // A use that reaches a member of a module outside the project: a store
  // or an in-place change of it, or a call of it (unless the function is
  // known to leave shared state alone), changes state outside the project.
  void note_outside_use(const PendingUse& use, const core::ModuleCore& module, std::string_view member);
  // Flags `OUTSIDE_WRITES` on the function `fn` that `caller` runs at import
  // time, on the functions it calls that change state outside the project
  // or call one that does, and on `caller` when `fn` does.
  // (`closure` starts with `fn`'s unit and holds the project functions it
  // calls, directly or not.)
  void flag_outside_writes(core::CodeUnit* caller, const std::vector<core::CodeUnit*>& closure);

  PySession& session_;
  PySourceModule& module_;
  // (calling unit, function symbol) of the calls made at import time.
  std::vector<std::pair<core::CodeUnit*, const live::Symbol*>> import_calls_;
};

}  // namespace quon::py
