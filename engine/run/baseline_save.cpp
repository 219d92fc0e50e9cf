#include "run/baseline_save.hpp"

#include "core/baseline.hpp"
#include "kv/connect.hpp"

namespace quon::run {

live::Result<void> save_baseline(core::PGraph& graph, const env::RoleConfig& role, const jobs::Uuid& job_id) {
  auto kv = kv::connect_unless_offline(role);
  if (!kv) return std::unexpected(live::Error::other(kv.error().to_string()).context("Cannot create kv client"));
  if (auto saved = graph.save(kv->get(), job_id); !saved) return std::unexpected(live::Error::from_infra(saved.error()));
  return {};
}

}  // namespace quon::run
