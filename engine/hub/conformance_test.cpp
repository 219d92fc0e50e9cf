// What every hub transport must do alike, run over both: the direct TCP hub
// on 127.0.0.1 and the tunnel hub through the stand-in relay
// (tests/servers/relay_stub.py). Written against the hub interfaces only
// (hub/traits.hpp); each transport's own behaviour is tested beside it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <map>

#include "hub/direct_factory.hpp"
#include "hub/direct_hub.hpp"
#include "hub/testing/payloads.hpp"
#include "hub/testing/poll_events.hpp"
#include "hub/testing/relay_stub.hpp"
#include "hub/traits.hpp"
#include "hub/tunnel_factory.hpp"
#include "hub/tunnel_hub.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::hub {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::random_bytes;

// A hub, the factory its clients connect through, and its client table.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Hub& hub() = 0;
  virtual ClientConnFactory& factory() = 0;
  virtual bool has_client(const ClientKey& key) const = 0;
};

// Sets up a direct hub on a loopback port chosen by the kernel, so that runs in parallel do not
// compete for a fixed port number.
class DirectTransport final : public Transport {
 public:
  DirectTransport() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is still 0 when bind is called. `getsockname` then overwrites `a` with the
    // address actually bound, and the factory below takes its port from there, so this call must
    // follow the bind.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 50) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // A constructor cannot use the ASSERT macros, which return from the function. The failure is
      // recorded here and `SetUp` stops the test when it sees it.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    hub_ = std::make_unique<direct::DirectSocketHub>(fd);
    factory_ = std::make_unique<direct::DirectSocketFactory>(fmt::format("127.0.0.1:{}", ntohs(a.sin_port)));
  }
  Hub& hub() override { return *hub_; }
  ClientConnFactory& factory() override { return *factory_; }
  bool has_client(const ClientKey& key) const override { return hub_->has_client(key); }

 private:
  std::unique_ptr<direct::DirectSocketHub> hub_;
  std::unique_ptr<direct::DirectSocketFactory> factory_;
};

// Runs a tunnel hub and its clients through one relay stub. The members depend on each other in
// declaration order: the relay is up before the constructor body asks for its authority, and on
// destruction the hub goes first, then the factory, and the relay last.
class TunnelTransport final : public Transport {
 public:
  TunnelTransport() {
    auto f = tunnel::TunnelFactory::create("https://" + relay_.authority(), "0f0e0d0c-0000-4000-8000-00000000c0f0",
                                           tunnel::testing::role_tls());
    // Returning early leaves `hub_` null, and `hub()` would then dereference it. The recorded
    // failure makes `SetUp` end the test before any body calls it.
    if (!f) {
      ADD_FAILURE() << f.error().to_string();
      return;
    }
    factory_ = std::make_unique<tunnel::TunnelFactory>(std::move(*f));
    // The hub is created from the same factory that the clients connect through, so `factory_` has
    // to be filled in first.
    auto h = tunnel::TunnelHub::create(*factory_);
    if (!h) {
      ADD_FAILURE() << h.error().to_string();
      return;
    }
    hub_ = std::move(*h);
  }
  Hub& hub() override { return *hub_; }
  ClientConnFactory& factory() override { return *factory_; }
  bool has_client(const ClientKey& key) const override { return hub_->has_client(key); }

 private:
  tunnel::testing::RelayStub relay_;
  std::unique_ptr<tunnel::TunnelFactory> factory_;
  std::unique_ptr<tunnel::TunnelHub> hub_;
};

// One transport to run the suite over. `make` is called once per test from `SetUp`, so no hub or
// client carries over between tests.
struct TransportParam {
  const char* name;
  std::function<std::unique_ptr<Transport>()> make;
};

std::string param_name(const ::testing::TestParamInfo<TransportParam>& info) { return info.param.name; }
// GoogleTest finds this by argument-dependent lookup and prints the name; without it, the
// parameter would be shown as raw bytes.
void PrintTo(const TransportParam& p, std::ostream* os) { *os << p.name; }

class HubConformance : public ::testing::TestWithParam<TransportParam> {
 protected:
  void SetUp() override {
    t_ = GetParam().make();
    // Turns a failure recorded while building the transport into a fatal one, and a fatal failure
    // in `SetUp` keeps the test body from running.
    ASSERT_FALSE(HasFailure());
  }

  Hub& hub() { return t_->hub(); }

  // Waits at most 10 seconds for `n` events. Tests that index into the result should check its
  // size first, as fewer may have come.
  std::vector<PollEvent> events(size_t n) { return testing::poll_events(hub(), n, 10s); }

  // Connects `key` and collects the hub's hello event.
  std::unique_ptr<ClientConn> connect(const ClientKey& key, std::vector<uint8_t> hello = {}) {
    auto c = t_->factory().connect(key, hello);
    EXPECT_OK(c);
    // The checks in this helper are non-fatal because it returns a value, so callers must test the
    // pointer for null themselves.
    if (!c) return nullptr;
    // Taking the hello off the hub here means that later calls to `events` count only what the
    // test itself causes.
    auto ev = events(1);
    // `h` points into `ev`, so it is valid only while `ev` lives.
    const auto* h = ev.empty() ? nullptr : ev[0].get_if<PollEvent::Hello>();
    EXPECT_NE(h, nullptr);
    if (h != nullptr) {
      EXPECT_EQ(h->hello.key, key);
      EXPECT_EQ(h->hello.data, hello);
    }
    return std::move(*c);
  }

  // One payload read by a client (waiting up to 10 s).
  std::optional<std::vector<uint8_t>> read_data(ClientConn& c) {
    auto r = c.read(10s);
    EXPECT_OK(r);
    // Both a timeout and a closed connection give nullopt. An empty payload gives an empty vector
    // instead, so tests can tell a message of no bytes from no message.
    if (!r || !r->is_data()) return std::nullopt;
    return r->payload;
  }

  std::unique_ptr<Transport> t_;
};

TEST_P(HubConformance, HellosAndMessagesBothWaysInEachClientsOrder) {
  Uuid app{};
  for (size_t i = 0; i < 16; ++i) app.bytes[i] = static_cast<uint8_t>(0x20 + i);
  const ClientKey keys[] = {ClientKey::vassal(0), ClientKey::worker(3), ClientKey::app(app)};
  const std::vector<uint8_t> hellos[] = {{1, 2}, {}, bytes_of("app hello")};
  std::vector<std::unique_ptr<ClientConn>> clients;
  // Each client's hello is collected before the next one connects, so the hello events cannot
  // arrive mixed up.
  for (size_t i = 0; i < 3; ++i) {
    clients.push_back(connect(keys[i], hellos[i]));
    ASSERT_TRUE(clients.back());
    EXPECT_TRUE(t_->has_client(keys[i]));
  }

  // Interleaved sends arrive in each client's own order; an empty payload is a message.
  for (int m = 0; m < 3; ++m)
    for (size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(clients[i]->send(m == 1 ? std::vector<uint8_t>{} : bytes_of(fmt::format("{}-{}", keys[i], m))));
  // Nothing is promised about the order between clients, so messages are grouped by key and only
  // the order within each group is compared.
  std::map<std::string, std::vector<std::string>> got;
  // Three rounds from three clients make nine messages.
  for (auto& e : events(9)) {
    const auto* msg = e.get_if<PollEvent::Message>();
    ASSERT_NE(msg, nullptr);
    got[fmt::format("{}", msg->key)].emplace_back(msg->payload.begin(), msg->payload.end());
  }
  for (const auto& k : keys) {
    // The middle round was sent as an empty payload, so it must appear as an empty string in its
    // place and not be skipped.
    const std::vector<std::string> want = {fmt::format("{}-0", k), "", fmt::format("{}-2", k)};
    EXPECT_EQ(got[fmt::format("{}", k)], want) << fmt::format("{}", k);
  }

  // Everything is queued for all clients before any of them reads, so the second loop also shows
  // that each client gets only its own messages, in order.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_OK(hub().send(keys[i], bytes_of(fmt::format("to {}", keys[i]))));
    ASSERT_OK(hub().send(keys[i], {}));
  }
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read_data(*clients[i]), bytes_of(fmt::format("to {}", keys[i])));
    EXPECT_EQ(read_data(*clients[i]), std::vector<uint8_t>{});
  }
}

TEST_P(HubConformance, PayloadsOfEverySizeArriveWhole) {
  auto c = connect(ClientKey::worker(1));
  ASSERT_TRUE(c);
  // Around the length encodings of both transports' framing, and large ones.
  const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 1 << 20, (4 << 20) + 3};
  // The seed moves on with every payload, so no two use the same one, and a message delivered
  // twice or in the wrong direction fails the comparison.
  unsigned seed = 7;
  for (size_t n : sizes) {
    const auto up = random_bytes(n, seed++);
    const auto down = random_bytes(n, seed++);
    ASSERT_OK(c->send(up)) << n;
    auto e = events(1);
    ASSERT_EQ(e.size(), 1u) << n;
    const auto* msg = e[0].get_if<PollEvent::Message>();
    ASSERT_NE(msg, nullptr) << n;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of payload.
    EXPECT_TRUE(msg->payload == up) << n;
    ASSERT_OK(hub().send(ClientKey::worker(1), down)) << n;
    EXPECT_TRUE(read_data(*c) == down) << n;
  }
}

TEST_P(HubConformance, EndingsOnEitherSide) {
  auto dropped = connect(ClientKey::worker(1));
  auto closed = connect(ClientKey::worker(2));
  ASSERT_TRUE(dropped && closed);

  // A client that goes away becomes one disconnect of its key.
  dropped.reset();
  auto e = events(1);
  ASSERT_EQ(e.size(), 1u);
  const auto* d = e[0].get_if<PollEvent::Disconnect>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->key, ClientKey::worker(1));
  // By the time the disconnect event is returned, the key must already be gone from the hub's
  // table.
  EXPECT_FALSE(t_->has_client(ClientKey::worker(1)));

  // The hub closes a client: it is forgotten and the client reads Closed.
  ASSERT_OK(hub().close(ClientKey::worker(2)));
  // No poll comes between the close and this check, so `close` itself has to forget the key.
  EXPECT_FALSE(t_->has_client(ClientKey::worker(2)));
  auto r = closed->read(10s);
  ASSERT_OK(r);
  EXPECT_TRUE(r->is_closed());

  // Sending to a key the hub does not hold fails as not connected.
  for (const ClientKey& key : {ClientKey::worker(1), ClientKey::worker(2), ClientKey::worker(99)}) {
    // The three keys cover a client that left, one the hub closed, and one that never connected;
    // the sender sees the same error for all.
    auto s = hub().send(key, bytes_of("x"));
    ASSERT_FALSE(s.has_value()) << fmt::format("{}", key);
    EXPECT_TRUE(s.error().is_io(infra::ErrorKind::NotConnected)) << s.error().to_string();
  }
}

TEST_P(HubConformance, ExtraDescriptorsComeBeforeClientEvents) {
  auto c = connect(ClientKey::worker(5));
  ASSERT_TRUE(c);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // This byte is never read, so the pipe is ready at every poll and its event must come first each
  // time.
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  ASSERT_OK(c->send(bytes_of("late")));
  const int extra[] = {p[0]};
  bool message = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The pipe alone can wake a poll before the client's message has arrived, so one call may return
  // just the extra descriptor. The loop polls again until the message shows up, and the deadline
  // bounds it.
  while (!message && std::chrono::steady_clock::now() < deadline) {
    auto r = hub().poll(5s, extra);
    ASSERT_OK(r);
    ASSERT_FALSE(r->empty());
    EXPECT_EQ((*r)[0], PollEvent{PollEvent::ExtraFd{0}});  // the pipe stays readable
    if (r->size() > 1) {
      EXPECT_EQ(r->back(), (PollEvent{PollEvent::Message{ClientKey::worker(5), bytes_of("late")}}));
      message = true;
    }
  }
  EXPECT_TRUE(message);
  ::close(p[0]);
  ::close(p[1]);
}

// Each test runs once per transport, with "direct" or "tunnel" as the last part of its name.
INSTANTIATE_TEST_SUITE_P(Transports, HubConformance,
                         ::testing::Values(TransportParam{"direct", [] { return std::make_unique<DirectTransport>(); }},
                                           TransportParam{"tunnel",
                                                          [] { return std::make_unique<TunnelTransport>(); }}),
                         param_name);

}  // namespace
}  // namespace quon::hub
