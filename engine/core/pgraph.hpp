// PGraph: the program graph of one job.
//
// Every module environment, source module and module without source that the
// run met, every coverage span with its dependency collector, the project
// files no test loaded, the line probes that fired, and the job the graph
// belongs to. The live session fills one graph for the whole run; the master
// merges its workers' graphs and deltas into it and saves it as the next
// baseline, which a later run loads and diffs against the current sources.
//
//   StableAllocHandle arena = StableAlloc::create();
//   PGraph graph(arena, std::move(job));
//   ModuleEnv* env = graph.records.make<ModuleEnv>(*arena);
//   graph.module_envs.push(env);
//
// The graph keeps a handle on its arena, and its `records` store runs the
// destructors of the records made through it; records keep their addresses
// for the arena's lifetime. Nothing is ever removed from a graph. It is used
// by the thread that holds the live session's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/addr_table.hpp"
#include "core/borrow_cell.hpp"
#include "core/code_unit.hpp"
#include "core/module.hpp"
#include "core/record_store.hpp"
#include "env/roots/source_root.hpp"
#include "infra/error.hpp"
#include "infra/stable_alloc.hpp"
#include "infra/stable_map.hpp"
#include "infra/stable_vec.hpp"
#include "jobs/job_ref.hpp"

namespace quon::kv {
class KvProvider;
}

namespace quon::core {

// A project source file that no test loaded.
struct NotLoadedFile {
  env::SourceRootRef source_root;
  std::filesystem::path rel_path;
  uint32_t lines = 0;  // counted as not loaded by the coverage reports

  bool operator==(const NotLoadedFile&) const = default;
};

// Each unit held in some unit's `child_units`, mapped to that unit.
using UnitParentMap = AddrMap<CodeUnit, CodeUnit*>;

// Probe ordinals that fired per source module.
using LineProbes = AddrMap<FileModuleCore, std::vector<uint32_t>>;

// Finds a unit that is its own descendant through `child_units`, root by
// root, without walking again what earlier roots reached. Iterative, so that
// long child chains do not exhaust the stack; a unit without children (most
// units) is never recorded, since it cannot be on a cycle. Nothing may change
// child lists while a walk is alive.
class ChildCycleWalk {
 public:
  // A unit on a cycle reachable from `root`, or null.
  CodeUnit* from(CodeUnit* root);

 private:
  struct Frame {
    CodeUnit* unit;
    const UnitList* children;
    size_t next;
  };
  // Enters `unit`: the unit itself when it is on the current path, else null.
  CodeUnit* enter(CodeUnit* unit);

  AddrMap<CodeUnit, uint8_t> state_;  // absent: unvisited, 1: on the path, 2: done
  std::vector<Frame> stack_;
};

class PGraph {
  // First, so that it goes last: everything below lives in this arena.
  infra::StableAllocHandle arena_;

 public:
  // An empty graph of `job`, whose record is moved into the arena.
  PGraph(infra::StableAllocHandle arena, jobs::JobRef job);
  // A graph over records made elsewhere (a stream reader): `records` is taken
  // over and `job` must live in the same arena.
  PGraph(infra::StableAllocHandle arena, RecordStore records, jobs::JobRef* job);

  PGraph(const PGraph&) = delete;
  PGraph& operator=(const PGraph&) = delete;
  // Moves the graph's tables; the records stay where they are.
  PGraph(PGraph&&) noexcept = default;

  // Owner of the records made for this graph (see RecordStore).
  RecordStore records;

  infra::StableVec<ModuleEnv*> module_envs;   // in creation order
  infra::StableVec<FileModuleCore*> modules;  // modules loaded from source, in load order
  // Every coverage span, keyed by its interned text form "<typ>:<name>".
  infra::StableMap<std::string_view, infra::StableBox<CoverageSpan>> spans;
  infra::StableVec<ModuleCore*> bin_modules;  // modules without Python source
  BorrowCell<std::vector<NotLoadedFile>> not_loaded;
  LineProbes line_probes;  // line coverage of the whole run
  jobs::JobRef* job;

  infra::StableAlloc& arena() const { return *arena_; }
  const infra::StableAllocHandle& arena_handle() const { return arena_; }

  // Places `span` under its text form unless a span with that key exists;
  // returns the span stored under the key.
  CoverageSpan* insert_span(CoverageSpan span);
  // The span stored under "<typ>:<name>", or null.
  CoverageSpan* find_span(std::string_view key) const;

  // The parent of every unit that is some unit's child: for each module in
  // order, each of its units in order, `add_unit_parents`. A unit listed as a
  // child of two units maps to the one visited last.
  UnitParentMap build_unit_parent_map() const;
  // Maps each child of `parent` to it, then recurses into the child.
  static void add_unit_parents(UnitParentMap& map, CodeUnit* parent);

  // Removes repeated probe ordinals from every collector of the graph: the
  // units' of each module, then the spans' in insertion order. Idempotent;
  // `line_probes` is not touched. Saving a graph does this first.
  void normalize_coverage();

  // `FileModuleCore::check_units` for every module, and no unit among its own
  // descendants through `child_units`: a graph read from outside the process
  // must pass before its units' ranges and parents are used.
  infra::Result<void> check_units() const;

  // Saves the graph as the baseline of job `job_id` in `kv` (null in an
  // offline environment: the graph is encoded but stored nowhere); see
  // core/baseline.hpp.
  infra::Result<void> save(kv::KvProvider* kv, const jobs::Uuid& job_id);
  // The baseline graph of job `job_id`, its records in `arena`.
  static infra::Result<PGraph> load_by_job_id(infra::StableAllocHandle arena, kv::KvProvider& kv,
                                              const jobs::Uuid& job_id);
  // The baseline graph that the KV service's `value` (a job's entry)
  // encodes, its records in `arena`; what `load_by_job_id` does once it has
  // the value.
  static infra::Result<PGraph> load_from_value(infra::StableAllocHandle arena, const std::vector<uint8_t>& value);
};

}  // namespace quon::core
