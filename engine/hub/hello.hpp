// HelloMsg: the first message of every hub client.
//
// Compact encoding: the key, then `connection` as a string (valid UTF-8),
// then `data` as a byte string. On the direct transport the client writes it
// itself, behind a 4-byte length; on the tunnel the relay builds it from the
// client's URL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hub/client_key.hpp"
#include "hub/error.hpp"

namespace quon::hub {

struct HelloMsg {
  ClientKey key;
  // The connection's two endpoints, "<client's local address><=><master's address>".
  std::string connection;
  // The caller's hello data, opaque to the hub.
  std::vector<uint8_t> data;

  QUON_CODEC_FIELDS(key, connection, data)

  std::vector<uint8_t> encode() const { return infra::encode(*this); }
  // Fails with `Encoding` on malformed input or bytes after the message.
  static Result<HelloMsg> decode(std::span<const uint8_t> bytes);

  bool operator==(const HelloMsg&) const = default;
};

}  // namespace quon::hub
