#include "run/baseline_save.hpp"

#include "core/baseline.hpp"
#include "kv/connect.hpp"

namespace quon::run {

infra::Result<void> save_baseline(core::PGraph& graph, const env::RoleConfig& role, const scheduler::Uuid& job_id) {
  auto kv = kv::connect_unless_offline(role);
  if (!kv) return std::unexpected(kv.error().to_infra().context("Cannot create kv client"));
  return graph.save(kv->get(), job_id);
}

}  // namespace quon::run
