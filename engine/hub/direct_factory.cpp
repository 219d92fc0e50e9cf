#include "hub/direct_factory.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "hub/net.hpp"
#include "infra/log.hpp"

namespace quon::hub::direct {

namespace {

constexpr std::string_view TARGET = "quon_hub::direct::factory";

// Closes the socket unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Connects with a time-out; the result is the errno of the failure, 0 on success.
int connect_with_timeout(int fd, const net::SocketAddr& addr, std::chrono::milliseconds timeout) {
  if (auto r = net::set_nonblocking(fd, true); !r) return r.error().os_code();
  int err = 0;
  if (::connect(fd, addr.get(), addr.len) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        pollfd pfd{fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        const int rc = ::poll(&pfd, 1, poll_timeout_ms(std::max(left, Duration::zero())));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return errno;
        if (rc == 0) return ETIMEDOUT;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        break;
      }
    }
  }
  if (err != 0) return err;
  if (auto r = net::set_nonblocking(fd, false); !r) return r.error().os_code();
  return 0;
}

}  // namespace

Result<std::unique_ptr<ClientConn>> DirectSocketFactory::connect(const ClientKey& key,
                                                                 std::span<const uint8_t> hello_data) {
  auto conn = connect_direct(key, hello_data);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return std::unique_ptr<ClientConn>(std::move(*conn));
}

Result<std::unique_ptr<DirectSocketConn>> DirectSocketFactory::connect_direct(const ClientKey& key,
                                                                              std::span<const uint8_t> hello_data) {
  auto addr = net::parse_socket_addr(addr_);
  if (!addr) {
    return std::unexpected(Error::other("invalid socket address syntax").context(fmt::format("parsing master address: {}", addr_)));
  }
  QUON_LOG_DEBUG(TARGET, "client {} connecting to master at {}", key, addr_);

  FdGuard sock{::socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::unexpected(Error::io(IoError::last_os_error()).context("creating master socket"));

  if (int err = connect_with_timeout(sock.fd, *addr, CONNECT_TIMEOUT); err != 0) {
    return std::unexpected(
        Error::other(fmt::format("client {} connecting to master {}: {}", key, addr_, IoError::from_errno(err).message)));
  }
  if (auto r = net::set_nodelay(sock.fd); !r) return std::unexpected(std::move(r.error()).context("setting tcp nodelay"));
  if (auto r = net::set_keepalive(sock.fd); !r) {
    return std::unexpected(std::move(r.error()).context("setting TCP keepalive"));
  }
  if (auto r = net::set_buffer_size(sock.fd, SO_SNDBUF, SOCKET_BUFFER_BYTES); !r) {
    return std::unexpected(std::move(r.error()).context("setting send buffer size"));
  }
  auto local = net::local_addr(sock.fd);
  if (!local) return std::unexpected(std::move(local.error()));
  auto peer = net::peer_addr(sock.fd);
  if (!peer) return std::unexpected(std::move(peer.error()));

  HelloMsg hello{key, fmt::format("{}<=>{}", local->to_string(), peer->to_string()),
                 std::vector<uint8_t>(hello_data.begin(), hello_data.end())};
  std::vector<uint8_t> out(4);
  const std::vector<uint8_t> frame = DirectHello{hello, secret_}.encode();
  out.insert(out.end(), frame.begin(), frame.end());
  if (out.size() - 4 > MAX_HELLO_LEN) {
    return std::unexpected(Error::io(IoKind::InvalidInput, fmt::format("hello of {} bytes exceeds the limit of {} bytes",
                                                                       out.size() - 4, MAX_HELLO_LEN)));
  }
  const uint32_t len = static_cast<uint32_t>(out.size() - 4);
  out[0] = static_cast<uint8_t>(len);
  out[1] = static_cast<uint8_t>(len >> 8);
  out[2] = static_cast<uint8_t>(len >> 16);
  out[3] = static_cast<uint8_t>(len >> 24);

  auto conn = std::make_unique<DirectSocketConn>(sock.release(), check_serials_);
  if (auto r = conn->safe_write_all(out); !r) return std::unexpected(std::move(r.error()));
  conn->state().name = key.pretty();
  QUON_LOG_DEBUG(TARGET, "Connected to session master at {}", hello.connection);
  return conn;
}

}  // namespace quon::hub::direct
