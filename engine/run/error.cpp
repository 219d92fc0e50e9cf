#include "run/error.hpp"

#include <fmt/format.h>

namespace quon::run {

using live::Error;

Error from_scheduler(const scheduler::Error& e) {
  using K = scheduler::ErrorKind;
  switch (e.kind()) {
    case K::MsgBus:
      return Error::msg_bus(e.hub_error()->to_string());
    case K::Io:
      // The scheduler shows only the text of an Io or Encoding cause, so that
      // text is what is carried over.
      return Error::io(infra::Error::other(e.source().value_or("")), e.text());
    case K::MasterDown:
      return Error::master_down(e.text());
    case K::Other: {
      const auto& chain = e.chain();
      if (chain.empty()) return Error::other(e.to_string());
      infra::ContextChain g(chain.back());
      for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) g = std::move(g).context(*it);
      return Error(std::move(g));
    }
    case K::Signaled:
      return Error::signaled();
    case K::WorkersFailed:
      return Error::other(fmt::format("All workers failed to initialize: {}", e.text()));
    case K::Encoding:
      return Error::encoding(infra::Error::invalid_data(e.source().value_or("")));
  }
  return Error::other(e.to_string());
}

Error from_hub(const hub::Error& e) { return Error::msg_bus(e.to_string()); }

}  // namespace quon::run
