/*
 * Turns scheduler and hub errors into the run layer's error, choosing by kind and carrying over
 * the text, cause or context chain.
 */
#include "run/error.hpp"

#include <fmt/format.h>

namespace quon::run {

using live::Error;

Error from_scheduler(const scheduler::Error& e) {
  using K = scheduler::ErrorKind;
  switch (e.kind()) {
    case K::MsgBus: return Error::msg_bus(e.hub_error()->to_string());
    case K::Io: return Error::io(*e.io_error(), e.text());
    case K::MasterDown: return Error::master_down(e.text());
    case K::Other: {
      const auto& chain = e.chain();
      if (chain.empty()) return Error::other(e.to_string());
      // The chain lists the outermost context first, so it is rebuilt from its back: for {"top",
      // "mid", "root"}, "root" starts it, then "mid" and "top" wrap it.
      infra::ContextChain g(chain.back());
      for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) g = std::move(g).context(*it);
      return Error(std::move(g));
    }
    case K::Signaled: return Error::signaled();
    case K::WorkersFailed: return Error::other(fmt::format("All workers failed to initialize: {}", e.text()));
    case K::Encoding: return Error::encoding(*e.encoding_error());
  }
  return Error::other(e.to_string());
}

Error from_hub(const hub::Error& e) { return Error::msg_bus(e.to_string()); }

}  // namespace quon::run
