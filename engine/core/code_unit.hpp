// Code units and coverage spans: the records that carry dependency collectors.
//
// A code unit is a stretch of a module's canonical source text that changes
// as one thing: every statement at module or class level starts one, a
// function definition is one unit with its whole body, and the entries of a
// large dictionary literal may be units of their own. Units of a module sit in
// its `units` list in source order; a unit ends where the next one starts (the
// last at the module's size).
//
// A coverage span is one measured activity of a run (a test call, its setup or
// teardown, a fixture, an import, a program load) with the dependencies
// recorded while it ran. The program graph keys spans by their text form
// "<typ>:<name>", such as "fixture:db".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/borrow_cell.hpp"
#include "core/deps_collector.hpp"
#include "core/module.hpp"
#include "infra/siphash.hpp"
#include "infra/stable_map.hpp"
#include "tracer/types/span_flags.hpp"
#include "tracer/types/span_result.hpp"

namespace quon::core {

class RecordStore;
struct CodeUnit;

// A unit's list of other units; its storage lives in the unit's arena.
using UnitList = std::pmr::vector<CodeUnit*>;

struct CodeUnit {
  // Bits of `flags`.
  static constexpr uint8_t FUNCTION = 0x01;         // a function definition opens or joins the unit
  static constexpr uint8_t CLASS = 0x02;            // the unit's statement is a class definition
  static constexpr uint8_t REGISTRY_SPLIT = 0x04;   // holds a dictionary literal split into member units
  static constexpr uint8_t REGISTRY_MEMBER = 0x08;  // one entry of a split dictionary literal
  static constexpr uint8_t DICT_DISPLAY = 0x10;     // a dictionary literal occurs in the unit
  // Runs at import time (a module or class statement, or a function that
  // such code calls, as a decorator or at module level) and may change state
  // that lives outside the project: a library's registry (`linecache.cache`,
  // `atexit`, logging's level names, `sys.modules`), a call of a library
  // function not known to leave such state alone, a method of an object a
  // library made. Code imported later may read what it wrote, so a change
  // of the unit reaches every test.
  static constexpr uint8_t OUTSIDE_WRITES = 0x20;
  // A function whose body, when a test runs it, changes state that the whole
  // process shares and that outlives the test: the environment
  // (`os.environ[k] = v`, `os.chdir`), `sys.path` or `sys.modules`, a
  // library module's attribute or table, the logging, locale or random
  // configuration (`logging.basicConfig`, `random.seed`), a logger's level
  // or handlers; or one that calls a project function that does. A later
  // test of the process may read what it wrote with nothing in the graph to
  // follow, so a change of the unit, as the baseline ran it or as it runs
  // now, reaches every test.
  static constexpr uint8_t PROCESS_WRITES = 0x40;
  // A function whose body binds an attribute of a class through a
  // reference to it (`cls.count += 1`, `type(self).mode = m`), or that calls
  // a project function that does. Once a test has bound one, the tests
  // reaching the class follow that test (the plugin's shared-state chain);
  // a change that makes a unit bind one where the baseline's did not
  // reaches every test.
  static constexpr uint8_t CLASS_WRITES = 0x80;

  FileModuleCore* module = nullptr;       // the module whose `units` holds it
  uint32_t ordinal = 0;                   // index in the module's `units`
  infra::u128 hash = 0;                   // SipHash-2-4-128 of the canonical text; 0 until complete
  SourceOffset start;                     // changes; first byte in the canonical text
  uint8_t flags = 0;                      // changes
  infra::StableSet<SymbolCore*> uses;     // symbols read, by address
  infra::StableSet<SymbolCore*> assigns;  // symbols bound, by address
  DepsCollector collector;                // changes; what running the unit touched
  BorrowCell<UnitList> static_deps;       // changes; units needed without running
  BorrowCell<UnitList> child_units;       // changes; units opened inside this one
  // For a function defined in a class body (a method, "__init__" and
  // "__new__" among them): the class's unit, recorded with it whenever the
  // sensor records this unit, since running a method uses the class object
  // its statement made. Not stored in a stream.
  CodeUnit* class_unit = nullptr;
  // For the body of a function defined inside another function's body (a
  // closure, a method of a class made in a function): the unit of the code
  // around its `def`, which holds the def's header and so what the parent
  // evaluates when it runs (decorators, defaults, the name). Recorded with
  // it whenever the sensor records this unit, so that a test that ran the
  // nested body also depends on everything the parent's unit did before
  // the split. Not stored in a stream.
  CodeUnit* enclosing_unit = nullptr;

  // An empty unit whose tables live in `arena`, to be filled in.
  explicit CodeUnit(infra::StableAlloc& arena)
      : uses(arena), assigns(arena), static_deps(UnitList(arena.resource())), child_units(UnitList(arena.resource())) {}

  // A new unit of `module`: hash 0, empty tables, no class_unit, and a
  // collector named "<module name>[<ordinal>]" (interned). The caller places
  // it in the arena and appends it to the module's `units`, passing as
  // ordinal the length of `units` before the append.
  static CodeUnit create(infra::StableAlloc& arena, FileModuleCore* module, SourceOffset start, uint32_t ordinal,
                         uint8_t flags);

  // The start of the next unit, or the module's size for the last unit. An
  // ordinal outside the module's units is an error.
  infra::Result<SourceOffset> end() const;
  // (start, end); an end before the start is the error
  // "Invalid range in <path>: <start>:<end>".
  infra::Result<std::pair<SourceOffset, SourceOffset>> range() const;
};

// The outermost unit around `u` through `enclosing_unit` (`u` itself when
// it is no nested body): the unit whose function holds `u`'s text, as it
// was one unit before nested bodies had units of their own.
inline CodeUnit* outermost_unit(CodeUnit* u) {
  while (u != nullptr && u->enclosing_unit != nullptr) u = u->enclosing_unit;
  return u;
}

// Makes a unit at the end of `module`'s units (ordinal = their count), owned
// by `store`, and appends it.
CodeUnit* append_unit(RecordStore& store, FileModuleCore* module, SourceOffset start, uint8_t flags);

// How a reason chain shows a unit: a verb in front (possibly empty) and a
// kind name. Flags are tested in the order FUNCTION "function", CLASS
// "constructing class", REGISTRY_MEMBER "using registry-member", DICT_DISPLAY
// "registry"; a unit with none of them is "global".
struct UnitKindText {
  std::string_view verb;
  std::string_view kind;
};
UnitKindText unit_kind_text(uint8_t flags);

// The span that code calls when it started a Python process whose use of the
// project went unrecorded (the sensor could not follow it: an interactive
// interpreter, a child where the sensor could not start). Nothing records
// into it; the walker selects every span that calls it, on every run, since
// any change of the project may change what that process did.
inline constexpr std::string_view UNFOLLOWED_CHILD_SPAN_TYPE = "child.unfollowed";
inline constexpr std::string_view UNFOLLOWED_CHILD_SPAN_NAME = "python";
// A process that a test forked, which ran without the sensor: it runs the
// code its parent had, and reads the project's files as they are. Its span
// (of the type above) is named by this prefix and the key of the project's
// files when the run began (live/data_files.hpp, `project_tree_key`); the
// walker selects the spans that call it only when the key differs now, as
// when no file of the project changed the process did what it did then.
// Without a key it is named as any other unfollowed child.
inline constexpr std::string_view UNFOLLOWED_FORK_SPAN_PREFIX = "fork\n";

// The span that code calls when it read a file of the project that is no
// Python source (a template, a table, expected output), named by the file's
// path and the key of the content it read (live/data_files.hpp). Nothing
// records into it; the walker selects the spans that call it when the file
// no longer has that content.
inline constexpr std::string_view DATA_FILE_SPAN_TYPE = "file.read";

// The span of a project module that ran before the sensor started (pytest
// imported it, or a plugin named with "-p", or one found by entry point):
// its code carries no probes, so what a test used of it is unknown and every
// test counts as using it as a whole. Named by the module, it holds every
// unit of the module, and every test calls it: a change that reaches one of
// its units (its own change, a name it reads) reaches every test, and the
// walker selects every test when the module's text changed at all (an added
// hook function is a unit no baseline test could have run).
inline constexpr std::string_view PREIMPORTED_SPAN_TYPE = "module.preimported";

// The span of what a test ran, kept for the later tests of its worker that
// share state with it (named by the test's id): a later test may read what
// this one left in an object that outlives both (a cached property, a memo
// of an object made at import or in a class or session set-up) and run
// none of the code that made it. A later test calls it, and it calls the
// state spans the test itself called, so a change that reaches a test
// reaches every later test of its worker that shares state with it.
inline constexpr std::string_view TEST_STATE_SPAN_TYPE = "test.state";

struct CoverageSpan {
  std::string_view typ;                 // interned: "fixture", "test.call", ...
  std::string_view name;                // interned: a test id, a fixture name, a module name
  tracer::SpanFlags flags;              // fixture scope, coverage mode and the other span flags
  std::chrono::nanoseconds elapsed{0};  // changes; zero until the span finishes
  tracer::SpanResult result = tracer::SpanResult::NOT_SET;
  DepsCollector collector;

  CoverageSpan() = default;

  // A new span: typ and name interned in `arena`, the given flags, zero
  // elapsed time, result NOT_SET, and an empty collector named `collector_name`
  // (interned; the live session passes the span's name).
  static CoverageSpan create(infra::StableAlloc& arena, std::string_view typ, std::string_view name,
                             tracer::SpanFlags flags, std::string_view collector_name);

  // The text form "<typ>:<name>", the span's key in the program graph.
  std::string key() const { return fmt::format("{}:{}", typ, name); }
};

// Methods that run when an object is made, called by the interpreter
// without their names: calling a class runs its metaclass's "__call__",
// then "__new__" and "__init__" (and a dataclass's "__post_init__"); a
// class statement runs "__init_subclass__" and "__set_name__". What they
// made may be kept (an instance cache, a memoized factory) and handed to
// code that never runs them.
inline bool is_construction_hook(std::string_view name) {
  return name == "__call__" || name == "__new__" || name == "__init__" || name == "__post_init__" ||
         name == "__init_subclass__" || name == "__set_name__";
}

}  // namespace quon::core

template <>
struct fmt::formatter<quon::core::CoverageSpan> : fmt::formatter<std::string_view> {
  auto format(const quon::core::CoverageSpan& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.key(), ctx);
  }
};
