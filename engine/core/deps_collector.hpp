// DepsCollector: what one code unit or one coverage span touched while it ran.
//
// The sensor fills the collector of whatever is running: the units it entered
// (`units`), units used as a whole (`units_recursive`), the line probes that
// fired per source module, the symbols read and assigned and the spans
// (fixtures) called. The live session closes spans, merges the collectors
// that workers send (`aggregate`), copies collectors of a baseline graph into
// the live graph (`take_from` through a `PGraphMap`), and keys spans with
// identical dependencies by their fingerprint (`hash`).
//
// A collector refers only to records of its own graph. Its tables have no
// defined order; nothing stored depends on it. Recording is on the probe
// callback's hot path: one address-keyed insertion, no allocation unless a
// table grows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/addr_table.hpp"
#include "infra/error.hpp"

namespace quon::core {

struct CodeUnit;
struct CoverageSpan;
struct FileModuleCore;
struct SymbolCore;
class PGraphMap;

// The 16-byte fingerprint of a collector's record sets (addresses: valid
// within one process only, never stored).
using DepsHash = std::array<uint8_t, 16>;

// Probe ordinals per source module, in firing order.
using FileProbeOrdinals = AddrMap<FileModuleCore, std::vector<uint32_t>>;

// Fails with InvalidData at the first ordinal that is not below its module's
// probe count (the size of its `probe_offsets`): what a decoder checks of
// probe lists from a peer before anything sizes a table by them.
infra::Result<void> check_probe_ordinals(const FileProbeOrdinals& probes);

struct DepsCollector {
  std::string_view name;              // for log messages: "pkg.mod[3]", or the span name
  AddrSet<CodeUnit> units;            // entered directly
  AddrSet<CodeUnit> units_recursive;  // used as a whole, with every unit nested in them
  FileProbeOrdinals file_probe_ordinals;
  AddrSet<SymbolCore> symbols;         // read
  AddrSet<SymbolCore> assigns;         // assigned
  AddrSet<CoverageSpan> called_spans;  // spans (fixtures) used while this one ran
  bool covered = false;                // the owning span finished with dependencies

  DepsCollector() = default;
  explicit DepsCollector(std::string_view name) : name(name) {}

  void add_callee(CodeUnit* unit) { units.insert(unit); }
  void add_symbol_read(SymbolCore* symbol) { symbols.insert(symbol); }
  void add_symbol_write(SymbolCore* symbol) { assigns.insert(symbol); }
  // Records the span only when its own collector is `covered`.
  void add_called_span(CoverageSpan* span);
  // Appends a fired probe's ordinal to the module's list.
  void add_probe(FileModuleCore* module, uint32_t ordinal) {
    file_probe_ordinals.get_or_insert(module).push_back(ordinal);
  }

  // Whether anything but assignments was recorded: what makes a finished
  // fixture or provisional span `covered`.
  bool has_dependencies() const {
    return !units.empty() || !units_recursive.empty() || !file_probe_ordinals.empty() || !symbols.empty() ||
           !called_spans.empty();
  }

  // BLAKE3 over the five record sets in the order units, units_recursive,
  // symbols, assigns, called_spans: each as its size (8 bytes little-endian)
  // and its records' addresses in ascending order (8 bytes each); first 16
  // bytes of the digest. Independent of insertion order; probes, name and
  // `covered` do not enter it.
  DepsHash hash() const;

  // Removes repeated ordinals from each module's probe list, keeping the first
  // occurrence and the order.
  void dedup();

  // Replaces the six tables by empty ones and frees their memory; `name` and
  // `covered` stay.
  void release();

  // Adds the content of `other`: set union, and `other`'s probe lists appended
  // to this collector's lists (repeats kept). `other` is unchanged.
  void aggregate(const DepsCollector& other);

  // Moves the content of `source`, a collector of another graph, into this
  // collector of the live graph, translating every record through `map`.
  // Records that do not map are logged and skipped. Afterwards `source`'s five
  // sets are empty; its probe map is left as it was.
  void take_from(PGraphMap& map, DepsCollector& source);
  // As `take_from`, leaving `source` as it is (it must be another
  // collector): freeing a baseline's tables right after the master forked
  // its vassal would copy every page they share with it.
  void copy_from(PGraphMap& map, const DepsCollector& source);
  // The two halves of `copy_from`, in either order: the probe map alone (all
  // that line coverage reads), and the five sets.
  void copy_probes_from(PGraphMap& map, const DepsCollector& source);
  void copy_sets_from(PGraphMap& map, const DepsCollector& source);
};

}  // namespace quon::core
