// WebSocket frames: the client reads whatever a server sends after a valid
// upgrade answer (frames of every kind, fragments, control frames, garbage),
// until the stream fails, closes or ends. A small server on the loopback
// interface answers one connection per input.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "driver.hpp"
#include "hub/testing/relay_stub.hpp"
#include "hub/websocket.hpp"
#include "infra/base64.hpp"
#include "infra/sha1.hpp"

namespace quon::fuzz {
namespace {

using hub::tunnel::WebSocket;
using hub::tunnel::testing::server_frame;

// Accepts connections one after another: answers the upgrade, writes the
// current input, closes its side and reads until the client is gone.
class UpgradeServer {
 public:
  // The port is left at 0 so that the system picks a free one, which getsockname then reads back.
  // The socket listens before the constructor returns, so a client may connect before the thread
  // reaches accept.
  UpgradeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      fuzz_fail("cannot listen on the loopback interface");
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  uint16_t port() const { return port_; }
  // Must be called before the client connects: serve copies the payload only after it has read the
  // upgrade request, so the connection gets the input of its own run.
  void set_payload(Input in) {
    std::lock_guard lock(mu_);
    payload_.assign(in.begin(), in.end());
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // The request may arrive in pieces; a blank line marks its end.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string key;
      if (auto at = head.find("Sec-WebSocket-Key: "); at != std::string::npos) {
        // 19 is the length of the header name with its colon and space.
        const size_t from = at + 19;
        key = head.substr(from, head.find("\r\n", from) - from);
      }
      // The WebSocket handshake derives the accept value from the client's key and this fixed
      // text, so it has to be computed anew for each connection.
      const auto digest = infra::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
      std::string answer = fmt::format(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {}\r\n\r\n",
          infra::base64_encode(digest));
      {
        std::lock_guard lock(mu_);
        // Frames follow the answer directly, so the client may receive its first frames in the
        // same read as the headers.
        answer.append(payload_.begin(), payload_.end());
      }
      for (size_t off = 0; off < answer.size();) {
        // A client that stops reading early closes the connection; MSG_NOSIGNAL turns that into an
        // error here instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // Waits for the client to close. Closing with unread data could reset the connection and
      // drop bytes the client has yet to read.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<uint8_t> payload_;
};

UpgradeServer& server() {
  // Never deleted, because the detached thread keeps using it.
  static auto* s = new UpgradeServer();  // serves until the process ends
  return *s;
}

std::vector<std::string> seeds() {
  auto frame = [](uint8_t op, std::string_view body, bool fin = true) {
    return to_seed(server_frame(op, as_bytes(body), fin));
  };
  // The second seed puts a ping between two text fragments, 300 bytes need the 16-bit length form,
  // and 03 E8 is close code 1000. That literal is split because the b of "bye" would otherwise be
  // read as part of the hex escape.
  return {
      frame(2, "binary") + frame(1, "text"),
      frame(1, "caf", false) + frame(9, "ping") + frame(0, "\xC3\xA9"),
      frame(2, std::string(300, 'x')) + frame(10, "pong"),
      frame(8, std::string("\x03\xE8"
                           "bye",
                           5)),
      frame(8, ""),
  };
}

void run(Input in) {
  UpgradeServer& s = server();
  s.set_payload(in);
  hub::tunnel::WsOptions o;
  o.max_message_len = 1 << 16;
  auto ws = WebSocket::connect("ws://fuzz.quon.internal/", fmt::format("127.0.0.1:{}", s.port()), nullptr, o);
  // The answer is well formed whatever the input, so a failed connect is a finding.
  if (!ws) fuzz_fail("the upgrade failed: " + ws.error().to_string());
  for (;;) {
    auto m = ws->read();
    if (m) {
      if (m->kind == hub::tunnel::WsMessage::Kind::Close) return;
      continue;
    }
    // Any other error is a proper way to refuse the input.
    if (!m.error().is_io(infra::ErrorKind::WouldBlock)) return;
    pollfd p{ws->fd(), ws->wait_events(), 0};
    // The server ends its side after the payload, so data or the end of the stream should always
    // arrive. The wait is shorter than the default time-out, so this check reports first.
    if (::poll(&p, 1, 10000) != 1) fuzz_fail("the client waited 10 s for input that had been sent");
  }
}

const Register reg({"websocket", seeds, run});

}  // namespace
}  // namespace quon::fuzz
