/*
 * Logs oversized messages before passing them to the connection, and converts time-outs for poll.
 */
#include "hub/traits.hpp"

#include <climits>

#include "infra/log.hpp"

namespace quon::hub {

namespace {

constexpr std::string_view TRAITS_LOG_TARGET = "quon_hub::traits";

}  // namespace

Result<void> client_send_encoded(ClientConn& conn, std::span<const uint8_t> encoded) {
  if (encoded.size() > LARGE_MESSAGE_BYTES) {
    QUON_LOG_DEBUG(TRAITS_LOG_TARGET, "Sending large message: {} kb", encoded.size() / 1024);
  }
  return conn.send(encoded);
}

int poll_timeout_ms(std::optional<Duration> timeout) {
  if (!timeout) return -1;
  // Rounds toward zero: 1.9 ms becomes 1, and 0.5 ms becomes 0, so poll does not wait.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
  if (ms <= 0) return 0;
  if (ms > INT_MAX) return INT_MAX;
  return static_cast<int>(ms);
}

}  // namespace quon::hub
