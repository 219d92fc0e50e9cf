// The messages between the tunnel hub and the relay server.
//
// The relay carries hub traffic over WebSocket: every binary WebSocket message
// between the hub's listener and the relay holds exactly one of these messages
// in the compact message encoding; every binary WebSocket message between a
// client and the relay holds exactly one frame (frame.hpp).
//
//   Hub2TunnelMsg (hub to relay)      Tunnel2HubMsg (relay to hub)
//   0 Send  {to: key, data: frame}    0 Hello        {HelloMsg}
//   1 Close {key}                     1 Disconnected {client: key, reason}
//                                     2 Data         {from: key, data: frame}
//                                     3 Notice       {text}
//
// Decoding fails on an unknown index, a truncated field, a string that is not
// UTF-8 and bytes after the message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "hub/client_key.hpp"
#include "hub/error.hpp"
#include "hub/frame.hpp"
#include "hub/hello.hpp"
#include "infra/codec.hpp"

namespace quon::hub::tunnel {

struct Hub2TunnelMsg {
  // One complete frame for that client.
  struct Send {
    ClientKey to;
    std::vector<uint8_t> data;
    QUON_CODEC_FIELDS(to, data)
    bool operator==(const Send&) const = default;
  };
  // Ends that client's WebSocket.
  struct Close {
    ClientKey key;
    QUON_CODEC_FIELDS(key)
    bool operator==(const Close&) const = default;
  };

  std::variant<Send, Close> value;

  std::vector<uint8_t> encode() const;
  static Result<Hub2TunnelMsg> decode(std::span<const uint8_t> bytes);
  bool operator==(const Hub2TunnelMsg&) const = default;
};

// Appends the encoding of `Hub2TunnelMsg::Send` whose data is the frame of
// `payload` made by `state` (so the payload is copied once). Fails, with
// `out` unchanged, as `ConnState::encode_into` does.
Result<void> encode_send_into(const ClientKey& to, ConnState& state, std::span<const uint8_t> payload,
                              std::vector<uint8_t>& out);

struct Tunnel2HubMsg {
  struct Hello {
    HelloMsg hello;
    QUON_CODEC_FIELDS(hello)
    bool operator==(const Hello&) const = default;
  };
  struct Disconnected {
    ClientKey client;
    std::string reason;
    QUON_CODEC_FIELDS(client, reason)
    bool operator==(const Disconnected&) const = default;
  };
  // One complete frame from that client.
  struct Data {
    ClientKey from;
    std::vector<uint8_t> data;
    QUON_CODEC_FIELDS(from, data)
    bool operator==(const Data&) const = default;
  };
  struct Notice {
    std::string text;
    QUON_CODEC_FIELDS(text)
    bool operator==(const Notice&) const = default;
  };

  std::variant<Hello, Disconnected, Data, Notice> value;

  std::vector<uint8_t> encode() const;
  // Fails with `Encoding`.
  static Result<Tunnel2HubMsg> decode(std::span<const uint8_t> bytes);
  bool operator==(const Tunnel2HubMsg&) const = default;
};

}  // namespace quon::hub::tunnel
