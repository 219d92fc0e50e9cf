#include "run/baseline_save.hpp"

#include "core/baseline.hpp"
#include "kv/connect.hpp"

namespace quon::run {

live::Result<void> save_baseline(core::PGraph& graph, const env::RoleConfig& role, const jobs::Uuid& job_id) {
  auto kv = QUON_TRY_CTX(live::to_live(kv::connect_unless_offline(role)), "Cannot create kv client");
  QUON_TRY(live::to_live(graph.save(kv.get(), job_id), live::Error::from_infra));
  return {};
}

}  // namespace quon::run
