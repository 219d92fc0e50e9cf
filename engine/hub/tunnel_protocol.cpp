/*
 * Converts relay messages to and from bytes; `encode_send_into` writes a `Send` by hand around a
 * frame built in place, and its bytes must equal those of `Hub2TunnelMsg::encode`.
 */
#include "hub/tunnel_protocol.hpp"

#include "hub/frame.hpp"

namespace quon::hub::tunnel {

std::vector<uint8_t> Hub2TunnelMsg::encode() const { return infra::encode(value); }

Result<Hub2TunnelMsg> Hub2TunnelMsg::decode(std::span<const uint8_t> bytes) {
  return Hub2TunnelMsg{QUON_TRY(decoded(infra::decode<std::variant<Send, Close>>(bytes)))};
}

Result<void> encode_send_into(const ClientKey& to, ConnState& state, std::span<const uint8_t> payload,
                              std::vector<uint8_t>& out) {
  const size_t start = out.size();
  infra::CodecWriter w(out);
  // Index 0 is `Send`, the first alternative of the variant; reordering the variant breaks this.
  w.varint(uint64_t{0});
  infra::Codec<ClientKey>::write(w, to);
  // Written before the frame exists, so it must equal exactly what `encode_into` appends.
  w.len(FRAME_HEADER_LEN + payload.size());
  if (auto r = state.encode_into(payload, out); !r) {
    // Removes the index, key and length already written, but keeps the caller's earlier bytes.
    out.resize(start);
    return r;
  }
  return {};
}

std::vector<uint8_t> Tunnel2HubMsg::encode() const { return infra::encode(value); }

Result<Tunnel2HubMsg> Tunnel2HubMsg::decode(std::span<const uint8_t> bytes) {
  return Tunnel2HubMsg{QUON_TRY(decoded(infra::decode<std::variant<Hello, Disconnected, Data, Notice>>(bytes)))};
}

}  // namespace quon::hub::tunnel
