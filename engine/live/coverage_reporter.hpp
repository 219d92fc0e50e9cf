// CoverageReporter: a worker's side of its coverage stream to the master.
//
// One reporter lives as long as the worker and owns the one serialize session
// of the stream, so that every payload after the first may refer to records
// of earlier ones by ordinal. The first report carries the whole program graph
// (Zstd) and then the delta (the run's compression); later reports carry only
// the delta. After encoding, the session's delta is cleared: the records stay
// in the graph and stay known to the stream, their reported dependencies go.
//
//   session.enable_delta();                       // when the worker starts
//   CoverageReporter reporter;
//   auto r = reporter.report(session, cfg.compress_type);   // after each test
//   send(r->graph, r->delta);
//
// The master reads the payloads, in order, with one `CoverageSyncer`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/compress.hpp"
#include "graph_serde/serde_session.hpp"
#include "infra/error.hpp"
#include "live/live_session.hpp"

namespace quon::live {

class CoverageReporter {
 public:
  struct Report {
    std::optional<std::vector<uint8_t>> graph;  // the first report only, Zstd
    std::vector<uint8_t> delta;                 // compressed with the run's type
  };

  // Encodes the next report and clears the session's delta. Fails with
  // "worker should have delta coverage" when delta tracking is off, and with
  // the serialize session's error, after which the stream is spent (the delta
  // is then left as it was).
  infra::Result<Report> report(Session& session, core::CompressType type);

  bool sent_graph() const { return sent_graph_; }

 private:
  graph_serde::SerializeSession ser_;
  bool sent_graph_ = false;
};

}  // namespace quon::live
