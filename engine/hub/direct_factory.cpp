/*
 * Opens the client side of a connection: the configured address is parsed, a socket is connected
 * within a bounded time and tuned, and the hello is built from the socket's own two addresses, so
 * it can only be made after the connect. A local owner holds the descriptor until the hello is
 * ready; then it passes to the connection object, which writes the length-prefixed hello before a
 * caller gets it. A failure at any step returns an error and no connection.
 */
#include "hub/direct_factory.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "hub/sockets.hpp"
#include "infra/errno_text.hpp"
#include "infra/log.hpp"
#include "infra/net.hpp"
#include "infra/unique_fd.hpp"

namespace quon::hub::direct {

namespace {

constexpr std::string_view DIRECT_FACTORY_LOG_TARGET = "quon_hub::direct::factory";

// Connects with a time-out; the result is the errno of the failure, 0 on
// success. The socket is left blocking.
int connect_blocking_with_timeout(int fd, const net::SocketAddr& addr, std::chrono::milliseconds timeout) {
  // A blocking connect could not be cut off at `timeout`. On a failure the descriptor may stay
  // non-blocking, so the caller must discard it.
  if (auto r = net::set_nonblocking(fd, true); !r) return r.error().os_code();
  if (const int err = infra::connect_with_timeout(fd, addr.get(), addr.len, timeout); err != 0) return err;
  if (auto r = net::set_nonblocking(fd, false); !r) return r.error().os_code();
  return 0;
}

}  // namespace

Result<std::unique_ptr<ClientConn>> DirectSocketFactory::connect(const ClientKey& key,
                                                                 std::span<const uint8_t> hello_data) {
  auto conn = QUON_TRY(connect_direct(key, hello_data));
  return std::unique_ptr<ClientConn>(std::move(conn));
}

Result<std::unique_ptr<DirectSocketConn>> DirectSocketFactory::connect_direct(const ClientKey& key,
                                                                              std::span<const uint8_t> hello_data) {
  auto addr = net::parse_socket_addr(addr_);
  if (!addr) {
    return std::unexpected(
        Error::other("invalid socket address syntax").context(fmt::format("parsing master address: {}", addr_)));
  }
  QUON_LOG_DEBUG(DIRECT_FACTORY_LOG_TARGET, "client {} connecting to master at {}", key, addr_);

  infra::UniqueFd sock(::socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(Error::io(infra::Error::last_os_error()).context("creating master socket"));

  if (int err = connect_blocking_with_timeout(sock.get(), *addr, CONNECT_TIMEOUT); err != 0) {
    return std::unexpected(
        Error::other(fmt::format("client {} connecting to master {}: {}", key, addr_, infra::os_error_text(err))));
  }
  QUON_TRY_CTX(net::set_nodelay(sock.get()), "setting tcp nodelay");
  QUON_TRY_CTX(net::set_keepalive(sock.get()), "setting TCP keepalive");
  QUON_TRY_CTX(net::set_buffer_size(sock.get(), SO_SNDBUF, SOCKET_BUFFER_BYTES), "setting send buffer size");
  auto local = QUON_TRY(net::local_addr(sock.get()));
  auto peer = QUON_TRY(net::peer_addr(sock.get()));

  HelloMsg hello{key, fmt::format("{}<=>{}", local.to_string(), peer.to_string()),
                 std::vector<uint8_t>(hello_data.begin(), hello_data.end())};
  // Room for the length, which is known only after encoding; this is why the sizes below subtract
  // 4.
  std::vector<uint8_t> out(4);
  const std::vector<uint8_t> frame = DirectHello{hello, secret_}.encode();
  out.insert(out.end(), frame.begin(), frame.end());
  // Checked before anything is written, so an oversized hello is an error for the caller instead
  // of a connection that the hub drops.
  if (out.size() - 4 > MAX_HELLO_LEN) {
    return std::unexpected(
        Error::io(infra::ErrorKind::InvalidInput,
                  fmt::format("hello of {} bytes exceeds the limit of {} bytes", out.size() - 4, MAX_HELLO_LEN)));
  }
  const uint32_t len = static_cast<uint32_t>(out.size() - 4);
  // Low byte first: a hello of 300 bytes (0x12C) gets the prefix 2C 01 00 00.
  out[0] = static_cast<uint8_t>(len);
  out[1] = static_cast<uint8_t>(len >> 8);
  out[2] = static_cast<uint8_t>(len >> 16);
  out[3] = static_cast<uint8_t>(len >> 24);

  // The descriptor changes owner here; the early returns above close it through `sock`.
  auto conn = std::make_unique<DirectSocketConn>(sock.release(), check_serials_);
  QUON_TRY(conn->safe_write_all(out));
  conn->state().name = key.pretty();
  QUON_LOG_DEBUG(DIRECT_FACTORY_LOG_TARGET, "Connected to session master at {}", hello.connection);
  return conn;
}

}  // namespace quon::hub::direct
