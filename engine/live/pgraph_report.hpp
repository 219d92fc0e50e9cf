// PGraphReport: statistics over the master's final program graph, logged
// after the run for diagnosis (it changes nothing).
//
// It sums, per span kind and for the collectors of code units (the entry
// "*TopLevel"), how many dependency collectors there are and how large and
// long they are; keeps the ten longest spans; and counts registry coverage
// per registry holder (the code unit whose code holds a split dictionary
// literal): how often collectors hit the holder's member units, how often
// they reached the holder itself through `units_recursive`, and how often
// both happened in one collector.
//
// Duplicate registry coverage: a collector covers a holder twice when it
// reached the holder as a whole (the holder is in its `units_recursive`) and
// also hit at least one of the holder's member units (in its `units`); the
// member hits then add nothing. Each such holder counts 1 in the collector's
// `duplicate_registries` and in the holder's `duplicates`; the totals, the
// per-kind entries and the program block's "registries with duplicate
// coverage" sum that field like every other.
//
//   PGraphReport report(graph);
//   report.log();   // "PGraph sizes: ..." then "\n===== Program <uri> ======..."
//
// Kinds are listed in name order where the report says hash-map order. An
// average over no collectors is zero. Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pgraph.hpp"
#include "jobs/job_ref.hpp"

namespace quon::live {

inline constexpr std::string_view PGRAPH_REPORT_LOG_TARGET = "quon_engine::live::pgraph_report";
inline constexpr size_t LONGEST_SPANS = 10;
inline constexpr std::string_view TOP_LEVEL_KIND = "*TopLevel";

struct CollectorStats {
  uint64_t count = 0;
  uint64_t symbols = 0;
  uint64_t assigns = 0;
  uint64_t called_spans = 0;
  uint64_t registry_member_hits = 0;
  uint64_t registry_parent_hits = 0;
  uint32_t duplicate_registries = 0;
  uint64_t units = 0;
  uint64_t units_recursive = 0;
  std::chrono::nanoseconds elapsed{0};

  CollectorStats& operator+=(const CollectorStats& o);
  bool operator==(const CollectorStats&) const = default;
};

struct RegistryStats {
  uint64_t member_hits = 0;
  uint64_t parent_hits = 0;
  uint32_t duplicates = 0;

  bool operator==(const RegistryStats&) const = default;
};

class PGraphReport {
 public:
  explicit PGraphReport(const core::PGraph& graph);

  // The statistics of one collector, also added to `totals` and
  // `registries`.
  CollectorStats add_collector(const core::DepsCollector& c, std::chrono::nanoseconds elapsed,
                               const core::UnitParentMap& parents);

  // The size line and the program block, as `log` writes them.
  std::string sizes_text() const;
  std::string program_text() const;
  // Logs the size line ("PGraph sizes: ...") at info level.
  void log_sizes() const;
  // Logs the size line, then the program block.
  void log() const;

  jobs::JobRef job;
  std::map<std::string, CollectorStats, std::less<>> kinds;
  std::vector<std::pair<std::string, CollectorStats>> longest;  // longest first
  CollectorStats totals;
  // By (module relative path, holder unit start).
  std::map<std::pair<std::string, uint32_t>, RegistryStats> registries;
  uint64_t source_modules = 0;
  uint64_t symbols = 0;
  uint64_t dynamic_modules = 0;
  uint64_t line_probe_hits = 0;
};

}  // namespace quon::live
