// PGraphMap: the map from records of a baseline graph to records of the live
// graph, used when a collector is copied from one graph into the other
// (`DepsCollector::take_from`).
//
// The live session owns the tables and implements the lookups; the mapping
// rules for units and spans are here:
//
//   map_unit   the baseline unit's module through the source-module table, its
//              ordinal through that module's ordinal table (or unchanged when
//              the table is empty), then the live module's unit of that
//              ordinal; a miss is logged and gives null. A module with no
//              live counterpart (deleted since the baseline) misses for
//              every unit of every collector copied: it is logged at its
//              first miss only (`repeated_miss`).
//   map_span   spans of coverage mode 3 through the table of spans by collector
//              fingerprint; the others (and fingerprint misses) through the
//              live span of the same type and name, made when missing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "core/deps_collector.hpp"
#include "tracer/types/span_flags.hpp"

namespace quon::core {

class PGraphMap {
 public:
  // A baseline source module's live counterpart: the live module and, when
  // the units were renumbered, the live ordinal of each baseline ordinal.
  struct SourceModuleMapping {
    FileModuleCore* live = nullptr;
    std::span<const uint32_t> ordinals;  // empty: ordinals are unchanged
  };

  virtual ~PGraphMap() = default;

  // The source-module table.
  virtual std::optional<SourceModuleMapping> find_source_module(const FileModuleCore* baseline) const = 0;
  // The symbol table: the live symbol, or null.
  virtual SymbolCore* find_symbol(const SymbolCore* baseline) const = 0;
  // Adds to the set of baseline symbols that found no live symbol; true when
  // the symbol was not in it before.
  virtual bool insert_unmapped_symbol(SymbolCore* baseline) = 0;
  // The live session's span of this type and name, made with `flags` when
  // missing. Never null.
  virtual CoverageSpan* get_span(std::string_view typ, std::string_view name, tracer::SpanFlags flags) = 0;
  // The table of live spans by collector fingerprint (coverage mode 3).
  virtual CoverageSpan* find_span_by_fingerprint(const DepsHash& fingerprint) const = 0;
  virtual void register_span_fingerprint(const DepsHash& fingerprint, CoverageSpan* live) = 0;

  // The live unit of a baseline unit, or null (logged at error level, for a
  // module with no live counterpart at its first unit only).
  CodeUnit* map_unit(const CodeUnit* baseline) const;
  // Whether the last null of `map_unit` was a unit of a module without a
  // live counterpart that an earlier call had logged already: its caller
  // need not log it either.
  bool repeated_miss() const { return repeated_miss_; }
  // The live span of a baseline span; never null.
  CoverageSpan* map_span(CoverageSpan* baseline);

 private:
  // Baseline modules with no live counterpart, logged once each.
  mutable std::unordered_set<const FileModuleCore*> missing_modules_;
  mutable bool repeated_miss_ = false;
};

}  // namespace quon::core
