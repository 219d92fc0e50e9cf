#include "engine_build.hpp"

#include <mutex>
#include <vector>

#include "registered.hpp"

namespace quon::o3 {

PyResult<EngineBuilt> build_engine_session(py::PySessionContext, std::shared_ptr<run::IForker>,
                                           std::shared_ptr<run::SessionHooks>) {
  return std::unexpected(PyErr::make(PyExc_NotImplementedError, "the engine session builder is not available yet"));
}

run::EngineResult<std::pair<size_t, std::optional<std::vector<uint8_t>>>> wait_for_vassal(run::TestSession&) {
  return std::unexpected(live::Error::other("wait_for_vassal_collect: not a master session"));
}

void keep_for_process(std::shared_ptr<void> obj) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lk(mu);
  kept->push_back(std::move(obj));
}

}  // namespace quon::o3
