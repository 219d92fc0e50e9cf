/*
 * Encodes a worker's coverage through one serialize session: the whole graph on the first call,
 * and the delta on each successful one.
 */
#include "live/coverage_reporter.hpp"

namespace quon::live {

infra::Result<CoverageReporter::Report> CoverageReporter::report(Session& session, core::CompressType type) {
  if (!session.delta) return std::unexpected(infra::Error::other("worker should have delta coverage"));
  Report out;
  // Has to come before the delta, whose records may refer to the graph's by ordinal.
  if (!sent_graph_) {
    auto graph =
        QUON_TRY_CTX(core::compress(session.graph, ser_, core::CompressType::Zstd), "encode the program graph");
    out.graph = std::move(graph);
    sent_graph_ = true;
  }
  auto delta = QUON_TRY_CTX(core::compress(*session.delta, ser_, type), "encode the program graph delta");
  out.delta = std::move(delta);
  session.delta->clear();
  return out;
}

}  // namespace quon::live
