/*
 * Builds the run's session and offers master-only operations on a plain TestSession, each
 * comparing the exact type with MasterSession before the static downcast that depends on it.
 */
#include "engine_build.hpp"

#include <mutex>
#include <vector>

#include "error_map.hpp"
#include "run/master_session.hpp"
#include "run/session_builder.hpp"

namespace quon::o3 {

PyResult<EngineBuilt> build_engine_session(py::PySessionContext ctx, std::shared_ptr<run::IForker> forker,
                                           std::shared_ptr<run::SessionHooks> hooks, bool tolerate_threads) {
  run::BuilderContext bctx(std::move(ctx));
  bctx.tolerate_threads_after_fork = tolerate_threads;
  auto built =
      QUON_TRY_MAP(run::SessionBuilder::build(std::move(bctx), std::move(forker), std::move(hooks)), to_py_err);
  const bool is_master = built.session->type_id() == typeid(run::MasterSession);
  // Braced initializers run left to right, so session_ref() is called before the session pointer
  // is moved out of built.
  return EngineBuilt{built.session_ref(), std::move(built.session), is_master, built.owner};
}

run::EngineResult<VassalCollected> wait_for_vassal(run::TestSession& session) {
  if (session.type_id() != typeid(run::MasterSession)) {
    return std::unexpected(live::Error::other("wait_for_vassal_collect: not a master session"));
  }
  auto r = QUON_TRY(static_cast<run::MasterSession&>(session).wait_for_vassal());
  return VassalCollected{r.test_count, std::move(r.collect_report), std::move(r.collect_notes)};
}

uint64_t redundant_skipped(run::TestSession& session) {
  if (session.type_id() != typeid(run::MasterSession)) return 0;
  return static_cast<run::MasterSession&>(session).redundant_skipped();
}

void keep_for_process(std::shared_ptr<void> obj) {
  static std::mutex mu;
  // Allocated once and not deleted, so no static destructor releases the kept objects at exit; the
  // mutex serializes callers on different threads.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lk(mu);
  kept->push_back(std::move(obj));
}

}  // namespace quon::o3
