// Scheduler clients: the hello data every client of the master's hub sends,
// and the scheduler connection of an app session.
//
// `ClientHelloData` is the opaque data block of a client's hub hello, in the
// compact encoding: tid (varint), client_type (variant index), physical_cores
// and logical_cores (16-bit varints); 4 to 12 bytes. The master decodes it
// when the client says hello and compares a vassal's logical cores with its
// own.
//
// `SchedClient::create` finds the master through QUON_MASTER_ADDR:
//   "direct:{host:port}"              a direct TCP connection with frame
//                                     serial checks (the host may be a
//                                     bracketed IPv6 literal: only the first
//                                     ':' splits the kind off)
//   "tunnel:{web address}:{session}"  through the WebSocket relay (the last
//                                     ':' splits off the session id); needs
//                                     the role's TLS material
// Errors: "QUON_MASTER_ADDR not set", "parsing QUON_MASTER_ADDR", "parsing
// QUON_MASTER_ADDR for tunnel", "unknown QUON_MASTER_ADDR kind: {}", "tunnels
// require TLS (not supported in insecure mode)", and a failed connection with
// the context "connecting to master: {}".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "env/role_config.hpp"
#include "hub/client_key.hpp"
#include "hub/error.hpp"
#include "hub/traits.hpp"
#include "infra/codec.hpp"
#include "scheduler/tunnel_transport.hpp"

namespace quon::scheduler {

enum class ClientType : uint8_t {
  Native = 0,  // sent by no client of this system
  Python = 1,  // sent by no client of this system
  Pytest = 2,  // vassals, workers and app sessions
};
constexpr uint64_t codec_enum_count(ClientType) { return 3; }

// "Native", "Python", "Pytest".
std::string_view client_type_name(ClientType type);

struct ClientHelloData {
  uint32_t tid = 0;  // the sending process's task id (its process id on Linux); shown as "tid=t{}"
  ClientType client_type = ClientType::Pytest;
  uint16_t physical_cores = 0;  // of the host, 0 when unknown
  uint16_t logical_cores = 0;   // available to the process, 0 when unknown

  QUON_CODEC_FIELDS(tid, client_type, physical_cores, logical_cores)
  bool operator==(const ClientHelloData&) const = default;

  // The hello data of the calling process (core counts above 65535 count as
  // 65535).
  static ClientHelloData create(ClientType type);

  std::vector<uint8_t> encode() const { return infra::encode(*this); }
  // Fails with the hub's `Encoding` error on truncated input, a varint too
  // long for its field, a client type index of 3 or more, or trailing bytes.
  static hub::Result<ClientHelloData> decode(std::span<const uint8_t> bytes);
};

class SchedClient {
 public:
  // Connects to the master named by QUON_MASTER_ADDR with `key` and the hello
  // data of this process for `type`. Tunnel addresses need `tunnel`.
  static hub::Result<SchedClient> create(const env::RoleConfig& role, const hub::ClientKey& key, ClientType type,
                                         TunnelTransport* tunnel = nullptr);

  hub::ClientConn& conn() { return *conn_; }
  std::unique_ptr<hub::ClientConn> take_conn() && { return std::move(conn_); }

 private:
  explicit SchedClient(std::unique_ptr<hub::ClientConn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<hub::ClientConn> conn_;
};

}  // namespace quon::scheduler

template <>
struct fmt::formatter<quon::scheduler::ClientType> : fmt::formatter<std::string_view> {
  auto format(quon::scheduler::ClientType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quon::scheduler::client_type_name(t), ctx);
  }
};
