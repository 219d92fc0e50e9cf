// PGraphDelta: what a worker's live session added to its program graph since
// its last coverage report.
//
// The live session mirrors each addition into the delta while delta tracking
// is on; after each test the worker encodes it, through the serialize session
// that wrote its whole graph, sends it and `clear`s it. The master reads it
// through the deserialize session that read that graph, so a delta may name
// records of the graph or of an earlier delta by ordinal. The stream, in field
// order:
//
//   module_envs   count, ModuleEnv references
//   modules       count, FileModuleCore references
//   bin_modules   count, ModuleCore references
//   spans         count, CoverageSpan references
//   own_spans     count, then per entry the key and the span by value
//   probe_lists   count, then per entry a FileModuleCore reference and the
//                 module's probe offsets (count, then 4 bytes each)
//   loads         count, then per entry a FileModuleCore reference, the
//                 module's load time and its flags
//   line_probes   count, then per entry a FileModuleCore reference, the count
//                 of ordinals and each ordinal as 4 bytes
//   module_deps   count, then per entry a ModuleCore reference and a count
//                 of ModuleCore references; a module listed as importing
//                 itself was flagged UNTRACED (an import of itself is never
//                 recorded otherwise)
//
// A module record goes over once, so a module the graph held before its code
// ran (analysed, not yet imported) went with no probes: `probe_lists` carries
// the probe list of every module whose list changed since the last report,
// and the reader puts it into the module record it holds before it checks the
// probe ordinals of `line_probes` against it. Likewise its load time and
// flags (loaded in a test, run untraced) are set when its load ends: `loads`
// carries them for every module whose load ended since the last report.
//
// Keys of `own_spans` are interned arena texts ("<typ>:<name>"): the stream
// identifies a text by its address, and a long-lived session may meet it again
// in a later delta.
#pragma once

#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/addr_table.hpp"
#include "core/code_unit.hpp"
#include "core/module.hpp"
#include "core/pgraph.hpp"
#include "core/pgraph_serde.hpp"

namespace quon::core {

struct PGraphDelta {
  std::vector<ModuleEnv*> module_envs;                           // environments added, in order
  std::vector<FileModuleCore*> modules;                          // source modules added
  std::vector<ModuleCore*> bin_modules;                          // binary modules added
  std::vector<CoverageSpan*> spans;                              // spans created in the graph (a span may repeat)
  std::unordered_map<std::string_view, CoverageSpan> own_spans;  // test spans, owned here
  AddrSet<FileModuleCore> probe_lists;                           // modules whose probe list changed (sent whole)
  AddrSet<FileModuleCore> loads;                                 // modules whose load ended (load time, flags)
  LineProbes line_probes;                                        // probes that fired for the first time, per module
  AddrMap<ModuleCore, AddrSet<ModuleCore>> module_deps;          // imports recorded for the first time

  // After a report: releases the collectors of `spans` and of every unit of
  // `modules` (the records stay, and stay known to the session), empties the
  // vectors (keeping their capacity), and empties `own_spans`,
  // `probe_lists`, `loads`, `line_probes` and `module_deps`.
  void clear();

  Result<void> serialize(graph_serde::SerializeSession& s, graph_serde::Sink& out) const;
  static Result<PGraphDelta> deserialize_raw(graph_serde::DeserializeSession& s, graph_serde::Source& in);
};

}  // namespace quon::core
