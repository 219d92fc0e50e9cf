// DirectSocketFactory: opens direct TCP connections to the master's hub.
//
// The master's address is numeric: "10.0.0.2:7100" or "[::1]:7100"; host
// names are not accepted. A connection is made with a 5-second time-out, with
// TCP_NODELAY, keep-alive (3 s idle, 2 s interval, 3 probes) and a 10 MiB send
// buffer; its first bytes are the hello: the encoded `HelloMsg`'s length as a
// little-endian 32-bit number, then the `HelloMsg`, whose connection text is
// "<local address><=><master address>".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "hub/direct_client.hpp"
#include "hub/traits.hpp"

namespace quon::hub::direct {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{5000};
inline constexpr int SOCKET_BUFFER_BYTES = 10 * 1024 * 1024;

class DirectSocketFactory final : public ClientConnFactory {
 public:
  // `check_serials` is taken over by every connection this factory makes;
  // `secret` goes with every hello (none: the hello carries no secret).
  explicit DirectSocketFactory(std::string master_addr, bool check_serials = true, SessionSecret secret = {})
      : addr_(std::move(master_addr)), check_serials_(check_serials), secret_(std::move(secret)) {}

  Result<std::unique_ptr<ClientConn>> connect(const ClientKey& key, std::span<const uint8_t> hello_data) override;
  // The same, returning the concrete connection.
  Result<std::unique_ptr<DirectSocketConn>> connect_direct(const ClientKey& key, std::span<const uint8_t> hello_data);

  const std::string& master_addr() const { return addr_; }

 private:
  std::string addr_;
  bool check_serials_;
  SessionSecret secret_;
};

}  // namespace quon::hub::direct
