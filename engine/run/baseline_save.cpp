/*
 * Stores a program graph under a job id and corrects the spans of retried tests; the correction
 * edits the graph in place, so it counts only if made before the save.
 */
#include "run/baseline_save.hpp"

#include <fmt/format.h>

#include "core/baseline.hpp"
#include "kv/connect.hpp"

namespace quon::run {

live::Result<void> save_baseline(core::PGraph& graph, const env::RoleConfig& role, const jobs::Uuid& job_id) {
  auto kv = QUON_TRY_CTX(live::to_live(kv::connect_unless_offline(role)), "Cannot create kv client");
  QUON_TRY(live::to_live(graph.save(kv.get(), job_id), live::Error::from_infra));
  return {};
}

void keep_counted_results(core::PGraph& graph, std::span<const jobs::TaskDefRef> defs) {
  for (const jobs::TaskDefRef& def : defs) {
    // With zero or one run there is no earlier result to restore.
    if (def->run_count < 2) continue;
    if (core::CoverageSpan* span = graph.find_span(fmt::format("test:{}", def->name))) span->result = def->first_result;
  }
}

}  // namespace quon::run
