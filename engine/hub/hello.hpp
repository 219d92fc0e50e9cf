// HelloMsg: the first message of every hub client, and the session secret
// that authenticates it.
//
// Compact encoding: the key, then `connection` as a string (valid UTF-8),
// then `data` as a byte string. On the direct transport the client writes it
// itself, behind a 4-byte length, followed by the session secret as a byte
// string (`DirectHello`); on the tunnel the relay builds it from the
// client's URL.
//
// The session secret is 32 random bytes that the master makes when it opens
// its hub and hands to every legitimate client (vassals through the session
// announce, workers at spawn, processes of tests through their environment).
// A hub with a secret drops every hello that does not carry it; the
// comparison takes the same time whatever bytes differ.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

using SessionSecret = std::vector<uint8_t>;
inline constexpr size_t SESSION_SECRET_LEN = 32;

// 32 bytes from the system's random generator.
SessionSecret new_session_secret();
// Equal length and bytes, in time independent of where they differ.
bool secrets_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// What a direct client writes as its first frame: the hello, then the secret
// (absent from the frames of clients that have none).
struct DirectHello {
  HelloMsg hello;
  SessionSecret secret;

  std::vector<uint8_t> encode() const;
  // The secret may be missing (an empty secret); anything after it is refused.
  static Result<DirectHello> decode(std::span<const uint8_t> bytes);
};

}  // namespace quon::hub
