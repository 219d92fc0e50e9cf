#include "hub/hello.hpp"

namespace quon::hub {

Result<HelloMsg> HelloMsg::decode(std::span<const uint8_t> bytes) {
  auto msg = infra::decode<HelloMsg>(bytes);
  if (!msg) return std::unexpected(Error::encoding(std::move(msg.error())));
  return std::move(*msg);
}

}  // namespace quon::hub
