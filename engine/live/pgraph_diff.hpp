// The unit diff of a baseline module against its live version.
//
// A module is compared unit by unit: the sequences of code-unit hashes of the
// baseline and live module are diffed with Myers' O(ND) algorithm, and the
// hunks (pairs of half-open ranges of unit ordinals) say which baseline units
// were removed or changed and which live units were added or changed.
// Positions outside every hunk hold equal units.
//
// `diff_module_units` turns the hunks into the two ordinal tables and moves
// the baseline units' start offsets onto the live source, so that a baseline
// unit's range is a range of the live file (reasons print it there).
//
// `PGraphDiff` holds one loaded baseline graph with its map onto the live
// session and, after `build`, the unit diff of every mapped source module and
// the binary modules that changed or vanished. The graph walker walks from
// these changes to the tests.
//
// `build` reports every module it finds unchanged to the test registry
// through its `TestSelection` interface (live/test_selection.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/code_unit.hpp"
#include "core/module.hpp"
#include "infra/error.hpp"
#include "jobs/job_ref.hpp"
#include "live/file_module.hpp"
#include "live/live_pgraph_map.hpp"
#include "live/test_selection.hpp"

namespace quon::live {

// One difference: units [old_start, old_end) of the baseline were replaced by
// units [new_start, new_end) of the live module. Either range may be empty.
struct Hunk {
  uint32_t old_start = 0;
  uint32_t old_end = 0;
  uint32_t new_start = 0;
  uint32_t new_end = 0;

  uint32_t removed() const { return old_end - old_start; }
  uint32_t added() const { return new_end - new_start; }
  bool operator==(const Hunk&) const = default;
};

// Above this many edits the search stops and the rest of the middle part
// (after the common head and tail) becomes one hunk: the script is then no
// longer minimal, but time and memory stay bounded (the search keeps one
// row of 2d+1 four-byte entries per edit step d: about 4 MiB at the limit).
inline constexpr uint32_t kMaxDiffCost = 1024;

// Hunks turning `a` into `b`, ascending and never overlapping. The edit
// script is minimal while its cost stays within `max_cost`.
std::vector<Hunk> diff_sequences(std::span<const uint32_t> a, std::span<const uint32_t> b,
                                 uint32_t max_cost = kMaxDiffCost);

struct UnitDiff {
  std::vector<Hunk> hunks;
  std::vector<int32_t> b2l;  // per baseline unit: the live ordinal of its unchanged counterpart, or -1
  std::vector<int32_t> l2b;  // per live unit: the baseline ordinal of its unchanged counterpart, or -1
  uint32_t removed = 0;      // baseline units in hunks
  uint32_t added = 0;        // live units in hunks
  // Where the baseline units started in the baseline's own source, and its
  // size, before the rewrite onto the live source; empty without hunks.
  std::vector<uint32_t> old_starts;
  uint32_t old_size = 0;
  // The live module changed as a whole: the language's compiler refuses it
  // (LangSession::refused_by_compiler), so importing it fails, and one hunk
  // replaces every unit whatever their hashes.
  bool refused = false;
  // The compiler warned while compiling the live module
  // (LangSession::compiles_with_warnings): where warnings are errors, its
  // import fails.
  bool warns = false;

  uint32_t changes() const { return removed + added; }
};

// Diffs the units of `baseline` against those of `live` by hash and rewrites
// the baseline side onto the live source: an unchanged or changed unit starts
// where its live counterpart starts, a removed unit where its (rewritten)
// predecessor starts (0 for the first), and the module's size becomes the
// live size. Starts that decrease, or a unit that would end before it starts,
// are the error "Invalid unit range in <relative path>" (each unit is then
// logged at debug level as "ok "/"BAD" <ordinal>: <start>:<end>).
// `refused`: no unit counts as equal, so one hunk replaces them all (none
// when both sides have no units), and the diff is marked `refused`.
infra::Result<UnitDiff> diff_module_units(core::FileModuleCore& baseline, const FileModule& live, bool refused = false);

// Where live units [start, end) are in the live source, as a range text: from
// the first unit's start to the last unit's end. An empty range shows as the
// empty range at the start of unit `start`, or at the module size when
// `start` is past the last unit (also in a module without units).
std::string live_units_location(const FileModule& live, uint32_t start, uint32_t end);

struct BaselineStats {
  const jobs::JobRef* job = nullptr;
  uint32_t tests_known = 0;
  uint32_t tests_ok = 0;
  uint32_t tests_failed = 0;
  uint32_t tests_unknown = 0;
  uint32_t tests_reusable = 0;
  uint32_t modules_same_hash = 0;
  uint32_t modules_unchanged = 0;
  uint32_t changed_units = 0;
};

class PGraphDiff {
 public:
  // Takes the baseline over, copies its job identity into the live graph,
  // makes every project named by a baseline import directory known to the
  // workspace, and starts an empty map (deleted symbols not tracked).
  PGraphDiff(LangSession& lang, env::Workspace& workspace, core::PGraph baseline);
  PGraphDiff(const PGraphDiff&) = delete;
  PGraphDiff& operator=(const PGraphDiff&) = delete;

  // Maps and diffs every baseline module (source modules, then binary ones)
  // and adds the paths of source modules without unit changes to the
  // registry. The source modules whose text changed are first put to the
  // language session's compiler in one batch: one it refuses is diffed as
  // changed as a whole. A unit layout that breaks the diff's consistency checks is the
  // error "Invalid unit range in <relative path>".
  infra::Result<BaselineStats> build(TestSelection& registry);

  // Matches symbols of a scope tree by name in both directions; nothing is
  // recorded for unmatched symbols and nothing is logged.
  void map_symbols_bidi(const core::ScopeCore& baseline_scope, const core::ScopeCore& live_scope);

  std::vector<std::pair<core::FileModuleCore*, UnitDiff>> module_diffs;
  std::vector<std::pair<FileModule*, std::vector<int32_t>>> live_ordinals;
  std::vector<core::ModuleCore*> changed_bin_modules;
  PGraphMap map;
  core::PGraph baseline;
  const jobs::JobRef* baseline_job;
  core::AddrMap<core::SymbolCore, core::SymbolCore*> live_to_baseline_symbols;
};

}  // namespace quon::live
