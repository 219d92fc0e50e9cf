// PGraphCoverage: the line coverage of a finished run.
//
// For every source module of the master's merged program graph with at least
// one probe hit recorded anywhere (the graph's line probes, a code unit's or
// a span's collector), which probes and which source lines were reached; and
// seven totals for the whole run, which the job report keeps under
// "coverage". A probe lies on the line that holds its byte offset; a line is
// covered when one of its probes fired.
//
//   PGraphCoverage cov(session.graph, session);   // the live session finds sources
//   job_report.coverage = cov.totals();
//
// Built once after the run. A probe is marked at most once per file; a hit of
// a module whose source the loader cannot find is skipped with its module.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pgraph.hpp"
#include "jobs/job_report.hpp"
#include "live/lang_session.hpp"

namespace quon::live {

inline constexpr std::string_view COVERAGE_LOG_TARGET = "quon_engine::live::coverage";

// An insertion-ordered set of numbers; removal moves the last element into
// the removed one's place.
class OrderedU32Set {
 public:
  bool insert(uint32_t v);
  bool erase(uint32_t v);
  bool contains(uint32_t v) const { return pos_.contains(v); }
  size_t size() const { return items_.size(); }
  const std::vector<uint32_t>& items() const { return items_; }

 private:
  std::vector<uint32_t> items_;
  std::unordered_map<uint32_t, size_t> pos_;
};

struct CoverageFile {
  std::vector<uint32_t> probe_lines;  // 1-based line of each probe, by ordinal
  OrderedU32Set covered_probes;
  OrderedU32Set uncovered_probes;
  OrderedU32Set covered_lines;
  OrderedU32Set uncovered_lines;

  // Nothing covered yet: every probe and every probe line uncovered.
  CoverageFile(const core::FileModuleCore& module, const SourceFile& source);
  // Marks probe `ordinal` fired; a probe already covered, or no such probe,
  // changes nothing.
  void mark(uint32_t ordinal);
};

class PGraphCoverage {
 public:
  // Logs "Coverage calculated, files={} probes={}/{} lines={}/{}, time={:.1}s".
  PGraphCoverage(const core::PGraph& graph, SourceLoader& loader);

  // In order of first hit.
  std::vector<std::pair<const core::FileModuleCore*, CoverageFile>> files;
  jobs::CoverageReport totals;

 private:
  CoverageFile* file_of(const core::FileModuleCore* module, SourceLoader& loader);
  void mark_all(const core::FileProbeOrdinals& hits, SourceLoader& loader);

  std::unordered_map<const core::FileModuleCore*, size_t> index_;
  std::unordered_map<const core::FileModuleCore*, bool> unknown_;
};

}  // namespace quon::live
