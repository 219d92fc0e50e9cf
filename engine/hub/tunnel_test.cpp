// The tunnel transport against the stand-in relay (tests/servers/relay_stub.py)
// on 127.0.0.1 over TLS 1.3 with certificates made at test time: the master's
// hub and several clients in one thread, the relay steered to misbehave.
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <unordered_map>

#include "hub/testing/payloads.hpp"
#include "hub/testing/poll_events.hpp"
#include "hub/testing/relay_stub.hpp"
#include "hub/traits.hpp"
#include "hub/tunnel.hpp"
#include "hub/tunnel_client.hpp"
#include "hub/tunnel_factory.hpp"
#include "hub/tunnel_hub.hpp"
#include "hub/tunnel_protocol.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::hub::tunnel {
namespace {

using namespace std::chrono_literals;
using hub::testing::bytes_of;
using hub::testing::random_bytes;
using testing::hex;
using testing::RelayOptions;
using testing::RelayStub;
using testing::server_frame;

// Builds a client or hub frame by hand, so a test can choose a serial that a real connection would
// not send. The default pid appears in the expected text of the serial mismatch case.
std::vector<uint8_t> frame_bytes(uint32_t serial, std::span<const uint8_t> payload, uint32_t pid = 4242) {
  auto h = FrameHeader{static_cast<uint32_t>(payload.size()), serial, pid}.bytes();
  std::vector<uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Uuid some_uuid() {
  Uuid u{};
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(0x10 + i);
  return u;
}

// Level, target and message must all match exactly; a message that merely contains the text does
// not count.
bool has_log(const log::Capture& logs, int level, std::string_view target, std::string_view message) {
  for (const auto& e : logs.events())
    if (e.level == level && e.target == target && e.message == message) return true;
  return false;
}

// True also when the descriptor reports a hang-up or error, since poll(2) counts those as well;
// false on a time-out.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Holds one relay, and one hub with its factory for the current session. Tests call `open` first,
// then `connect` for each client; the relay is steered by text commands that name a connection by
// session, kind and id. Hub and clients share one thread, so a test has to call `poll` itself
// before it can see what a client sent.
class TunnelTest : public ::testing::Test {
 public:
  void SetUp() override { start(); }

  void start(RelayOptions o = {}) {
    relay_ = std::make_unique<RelayStub>(o);
    tls_ = testing::role_tls();
  }

  // A new session's hub and factory.
  void open(const std::string& session = "0f0e0d0c-0000-4000-8000-000000000001") {
    // Kept because `listener` and `client` build the relay's connection names from it.
    session_ = session;
    auto f = TunnelFactory::create("https://" + relay_->authority(), session, tls_);
    ASSERT_OK(f);
    factory_ = std::make_unique<TunnelFactory>(std::move(*f));
    // Goes through the factory overload, so the hub gets the same authority, TLS configuration,
    // options and secret as the clients.
    auto h = TunnelHub::create(*factory_);
    ASSERT_OK(h);
    // On a second `open` this destroys the previous hub, and only after the new one has connected.
    // Tests that loop therefore use a new session name each time.
    hub_ = std::move(*h);
  }

  // Uses EXPECT because ASSERT needs a function returning void. A failure gives null, so callers
  // test the pointer before they use it.
  std::unique_ptr<TunnelClient> connect(const ClientKey& key, std::vector<uint8_t> hello = {}) {
    auto c = factory_->connect_tunnel(key, hello);
    EXPECT_OK(c);
    return c ? std::move(*c) : nullptr;
  }

  // Polls until `n` events arrived (or 10 s passed); fails the test on an error.
  std::vector<PollEvent> events(size_t n) { return hub::testing::poll_events(*hub_, n, 10s); }

  // Polls until the hub fails (or 10 s pass); the error.
  std::optional<Error> poll_error() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Polls in steps of one second so that the deadline is looked at even when nothing arrives.
      // Events returned before the error are thrown away.
      auto r = hub_->poll(1s, {});
      if (!r) return r.error();
    }
    ADD_FAILURE() << "the poll did not fail";
    return std::nullopt;
  }

  // Reads one payload (waiting up to 10 s).
  std::vector<uint8_t> read_data(TunnelClient& c) {
    auto r = c.read(10s);
    EXPECT_OK(r);
    if (!r) return {};
    EXPECT_TRUE(r->is_data());
    return r->payload;
  }

  // The ASSERT leaves this helper only; the calling test runs on after a failed command.
  void relay_ok(const std::string& cmd) { ASSERT_EQ(relay_->command(cmd), "OK") << cmd; }
  std::string listener() const { return "listener:" + session_; }
  std::string client(const ClientKey& key) const {
    auto s = key.split();
    return fmt::format("client:{}:{}:{}", session_, s.kind, s.text);
  }
  // Delivers a relay message to the hub as the relay would.
  void relay_says(const Tunnel2HubMsg& msg) { relay_ok("frame " + listener() + " 2 " + hex(msg.encode())); }

  // Declared first and so destroyed last: the hub closes its listener while the relay still runs.
  std::unique_ptr<RelayStub> relay_;
  std::shared_ptr<const env::TlsClientConfig> tls_;
  std::string session_;
  std::unique_ptr<TunnelFactory> factory_;
  std::unique_ptr<TunnelHub> hub_;
};

// Walks the whole normal path: hellos, messages up, messages down, and an extra descriptor beside
// the listener.
TEST_F(TunnelTest, MasterAndClientsExchangeMessagesBothWays) {
  log::Capture logs(log::INFO);
  open();
  // One key of each kind, one of them with an empty hello.
  const ClientKey keys[] = {ClientKey::vassal(0), ClientKey::worker(3), ClientKey::app(some_uuid())};
  const std::vector<uint8_t> hellos[] = {{1, 2}, {}, bytes_of("app hello")};
  std::vector<std::unique_ptr<TunnelClient>> clients;
  for (size_t i = 0; i < 3; ++i) {
    clients.push_back(connect(keys[i], hellos[i]));
    ASSERT_TRUE(clients.back());
    // Only "http/1.1" was offered, though the role's configuration lists "h2" first.
    EXPECT_EQ(clients.back()->websocket().alpn(), "http/1.1");
  }
  // The clients connected one after the other, so the hellos are expected in the order of `keys`.
  auto hello_events = events(3);
  for (size_t i = 0; i < hello_events.size(); ++i) {
    const auto* h = hello_events[i].get_if<PollEvent::Hello>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->hello.key, keys[i]);
    EXPECT_EQ(h->hello.data, hellos[i]);
    EXPECT_TRUE(h->hello.connection.ends_with("<=>relay")) << h->hello.connection;
    EXPECT_TRUE(hub_->has_client(keys[i]));
  }
  // The log names the client in its short form, jw3, while the URL spells out worker/3.
  EXPECT_TRUE(has_log(logs, log::INFO, "quon_hub::tunnel::factory",
                      fmt::format("Client jw3 connected to tunnel server at {}, url=wss://daemon.quon.internal/"
                                  "tunnel/connect/{}/worker/3?hellodata=",
                                  relay_->authority(), session_)));
  EXPECT_TRUE(has_log(logs, log::INFO, "quon_hub::tunnel::hub",
                      fmt::format("Listener connected to tunnel server at {}, url=wss://daemon.quon.internal/"
                                  "tunnel/listen/{}",
                                  relay_->authority(), session_)));

  // Clients to the hub: each client's messages in order (serials 0, 1, 2 checked on the way).
  for (size_t i = 0; i < 3; ++i)
    for (int m = 0; m < 3; ++m) ASSERT_TRUE(clients[i]->send(bytes_of(fmt::format("{}-{}", keys[i], m))));
  // Grouped by client, since order is promised within one client and not between several.
  std::unordered_map<ClientKey, std::vector<std::string>> got;
  for (auto& e : events(9)) {
    const auto* msg = e.get_if<PollEvent::Message>();
    ASSERT_NE(msg, nullptr);
    got[msg->key].emplace_back(msg->payload.begin(), msg->payload.end());
  }
  for (const auto& k : keys) {
    const std::vector<std::string> want = {fmt::format("{}-0", k), fmt::format("{}-1", k), fmt::format("{}-2", k)};
    EXPECT_EQ(got[k], want);
  }

  // The hub to the clients.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_OK(hub_->send(keys[i], bytes_of(fmt::format("to {}", keys[i]))));
    // An empty payload is still a message of its own, and the client must read it as data.
    ASSERT_OK(hub_->send(keys[i], {}));
  }
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read_data(*clients[i]), bytes_of(fmt::format("to {}", keys[i])));
    EXPECT_EQ(read_data(*clients[i]), std::vector<uint8_t>{});
  }

  // An extra descriptor's event comes first.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  ASSERT_OK(clients[1]->send(bytes_of("late")));
  const int extra[] = {p[0]};
  bool message = false;
  // The byte in the pipe is never read, so each poll returns at once with the pipe's event,
  // possibly before the client's message has arrived. The loop ends with the first poll that
  // brings both.
  while (!message) {
    auto r = hub_->poll(5s, extra);
    ASSERT_OK(r);
    ASSERT_FALSE(r->empty());
    EXPECT_EQ((*r)[0], PollEvent{PollEvent::ExtraFd{0}});  // the pipe stays readable
    if (r->size() > 1) {
      EXPECT_EQ(r->back(), (PollEvent{PollEvent::Message{keys[1], bytes_of("late")}}));
      message = true;
    }
  }
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(TunnelTest, MessagesOfEverySizeBothWays) {
  open();
  auto c = connect(ClientKey::worker(1));
  ASSERT_TRUE(c);
  events(1);
  // Around the WebSocket length encodings (7, 16 and 64 bits) and a large one.
  const size_t sizes[] = {0, 113, 114, 65523, 65524, 1 << 20, (8 << 20) + 3};
  unsigned seed = 1;
  for (size_t n : sizes) {
    // Each direction gets its own seed, so a payload echoed back by mistake would not match.
    const auto up = random_bytes(n, seed++);
    const auto down = random_bytes(n, seed++);
    ASSERT_OK(c->send(up)) << n;
    auto e = events(1);
    ASSERT_EQ(e.size(), 1u);
    const auto* msg = e[0].get_if<PollEvent::Message>();
    ASSERT_NE(msg, nullptr);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of payload.
    EXPECT_TRUE(msg->payload == up) << n;
    ASSERT_OK(hub_->send(ClientKey::worker(1), down)) << n;
    EXPECT_TRUE(read_data(*c) == down) << n;
  }
}

TEST_F(TunnelTest, MessagesAlreadyBufferedAreReadWithoutWaiting) {
  open();
  auto c = connect(ClientKey::worker(2));
  ASSERT_TRUE(c);
  events(1);
  // Two frames in one write from the relay.
  const auto a = frame_bytes(0, bytes_of("first"));
  const auto b = frame_bytes(1, bytes_of("second"));
  // 2 is the WebSocket opcode for a binary message.
  auto both = server_frame(2, a);
  const auto second = server_frame(2, b);
  both.insert(both.end(), second.begin(), second.end());
  relay_ok("raw " + client(ClientKey::worker(2)) + " " + hex(both));
  // Waits for the bytes first, because the read below has a zero time-out and would otherwise race
  // with the relay.
  ASSERT_TRUE(readable(c->as_fd(), 5000));
  auto r1 = c->read(0s);
  ASSERT_TRUE(r1 && r1->is_data());
  EXPECT_EQ(r1->payload, bytes_of("first"));
  // The socket has nothing more; the second frame is in the connection's buffer.
  EXPECT_FALSE(readable(c->as_fd(), 0));
  auto r2 = c->read(0s);
  ASSERT_TRUE(r2 && r2->is_data());
  EXPECT_EQ(r2->payload, bytes_of("second"));
  auto r3 = c->read(0s);
  ASSERT_TRUE(r3 && r3->is_no_data());

  // The same on the hub: relay messages behind a bad one are read by the next poll.
  const Tunnel2HubMsg hello{Tunnel2HubMsg::Hello{HelloMsg{ClientKey::vassal(9), "x", {}}}};
  // 9 is not the index of any relay message, so the first message fails to decode while the hello
  // behind it is well formed.
  auto batch = server_frame(2, std::vector<uint8_t>{9, 9});
  const auto h = server_frame(2, hello.encode());
  batch.insert(batch.end(), h.begin(), h.end());
  relay_ok("raw " + listener() + " " + hex(batch));
  auto err = poll_error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Encoding);
  // The hello may already be in the hub's buffer, where poll(2) cannot see it; a zero time-out
  // shows that the hub looks there.
  auto r = hub_->poll(0s, {});
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 1u);
  const PollEvent want{PollEvent::Hello{HelloMsg{ClientKey::vassal(9), "x", {}}}};
  EXPECT_EQ((*r)[0], want);
}

// Covers the ways a client can go: lost, closed by itself, closed by the hub, and never known. The
// last part checks sends after the relay has gone.
TEST_F(TunnelTest, DisconnectsAndCloses) {
  log::Capture logs(log::INFO);
  open();
  auto dropped = connect(ClientKey::worker(1));
  auto orderly = connect(ClientKey::worker(2));
  auto closed = connect(ClientKey::worker(3));
  events(3);

  dropped.reset();  // the socket closes without a closing handshake
  auto e1 = events(1);
  ASSERT_EQ(e1.size(), 1u);
  const auto* d1 = e1[0].get_if<PollEvent::Disconnect>();
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->key, ClientKey::worker(1));
  EXPECT_TRUE(d1->reason.starts_with("connection lost")) << d1->reason;
  EXPECT_FALSE(hub_->has_client(ClientKey::worker(1)));

  // A proper closing handshake gives an empty reason, unlike the lost connection above; the
  // expected log line therefore ends right after the colon.
  orderly->websocket().close();
  auto e2 = events(1);
  ASSERT_EQ(e2.size(), 1u);
  EXPECT_EQ(e2[0], (PollEvent{PollEvent::Disconnect{ClientKey::worker(2), ""}}));
  EXPECT_TRUE(has_log(logs, log::INFO, "quon_hub::tunnel::hub", "client jw2 disconnected: "));

  // The hub closes a client: the client reads Closed.
  ASSERT_OK(hub_->close(ClientKey::worker(3)));
  // The hub forgets the client at once, without waiting for the relay to confirm.
  EXPECT_FALSE(hub_->has_client(ClientKey::worker(3)));
  auto r = closed->read(10s);
  ASSERT_OK(r);
  // An orderly close is a successful read with its own result, not an error.
  EXPECT_TRUE(r->is_closed());
  EXPECT_TRUE(has_log(logs, log::INFO, "quon_hub::tunnel::hub", "sending close for client jw3"));

  // A key the hub never knew: the close still goes to the relay; a send fails.
  ASSERT_OK(hub_->close(ClientKey::worker(99)));
  // Asks the relay itself, because the hub's successful return only shows that the message was
  // written.
  EXPECT_EQ(relay_->command("wait-event " + session_ + " close worker/99"), "OK");
  auto s = hub_->send(ClientKey::worker(99), bytes_of("x"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is_io(infra::ErrorKind::NotConnected));
  EXPECT_EQ(s.error().to_string(), "IO error: unknown client jw99");

  // Sends to a relay that has gone fail (no SIGPIPE ends the process).
  auto last = connect(ClientKey::worker(4));
  events(1);
  relay_ok("abort " + client(ClientKey::worker(4)));
  relay_ok("abort " + listener());
  // The hub has to notice the lost listener before the sends below are tried.
  ASSERT_TRUE(poll_error());
  const std::vector<uint8_t> chunk(1 << 20, 1);
  bool client_failed = false, hub_failed = false;
  // The first sends may still succeed into socket buffers, so up to 64 chunks of 1 MiB are sent
  // until both sides have failed.
  for (int i = 0; i < 64 && !(client_failed && hub_failed); ++i) {
    client_failed = client_failed || !last->send(chunk).has_value();
    hub_failed = hub_failed || !hub_->send(ClientKey::worker(4), chunk).has_value();
  }
  EXPECT_TRUE(client_failed);
  EXPECT_TRUE(hub_failed);
}

TEST_F(TunnelTest, RelayMessagesThatAreNotEventsOrAreMalformed) {
  struct Case {
    const char* name;
    std::function<void(TunnelTest&)> relay;
    std::optional<ErrorKind> error;  // none: the poll succeeds with no event
    const char* text;                // the error's display text, or a warning logged
  };
  const ClientKey known = ClientKey::worker(5);
  // Wraps a frame as data from the client each case has announced, so it reaches that client's
  // state instead of being ignored.
  const auto data = [&](std::vector<uint8_t> frame) {
    return Tunnel2HubMsg{Tunnel2HubMsg::Data{known, std::move(frame)}};
  };
  // The raw cases spell out WebSocket headers. 0x82 is a final binary frame. In "8281..." the
  // second byte has the mask bit set with length 1, followed by four mask bytes and one data byte.
  // 0xc2 also sets a reserved bit. 0x7f announces a 64-bit length, here 0x100000000, which is
  // 4294967296 and above the limit of 268435456; the error must come from the length alone, as no
  // data follows.
  const Case cases[] = {
      {"data from an unknown client",
       [&](TunnelTest& t) {
         t.relay_says({Tunnel2HubMsg::Data{ClientKey::worker(77), frame_bytes(0, bytes_of("x"))}});
       },
       std::nullopt, "message from unknown client jw77, ignoring"},
      {"notice", [&](TunnelTest& t) { t.relay_says({Tunnel2HubMsg::Notice{"draining soon"}}); }, std::nullopt,
       "tunnel server: draining soon"},
      {"index 4", [&](TunnelTest& t) { t.relay_ok("frame " + t.listener() + " 2 0400"); }, ErrorKind::Encoding,
       nullptr},
      {"frame shorter than its header", [&](TunnelTest& t) { t.relay_says(data({1, 2, 3, 4, 5})); },
       ErrorKind::Encoding, nullptr},
      {"serial mismatch",
       [&](TunnelTest& t) {
         // A good frame with serial 0 comes first, so the state expects 1 when 5 arrives.
         t.relay_says(data(frame_bytes(0, bytes_of("a"))));
         ASSERT_EQ(t.events(1).size(), 1u);
         t.relay_says(data(frame_bytes(5, bytes_of("b"))));
       },
       ErrorKind::Other, "Serial mismatch: expected 1, got 5 (len=1) conn=worker #5 pid=4242"},
      {"ping", [&](TunnelTest& t) { t.relay_ok("frame " + t.listener() + " 9"); }, ErrorKind::Io,
       "IO error: unexpected websocket message from tunnel"},
      {"text", [&](TunnelTest& t) { t.relay_ok("frame " + t.listener() + " 1 6869"); }, ErrorKind::Io,
       "IO error: unexpected websocket message from tunnel"},
      {"close", [&](TunnelTest& t) { t.relay_ok("frame " + t.listener() + " 8 03e8"); }, ErrorKind::Io,
       "IO error: tunnel server closed"},
      {"masked frame", [&](TunnelTest& t) { t.relay_ok("raw " + t.listener() + " 828100000000ff"); },
       ErrorKind::WebSocket, "WebSocket error: Protocol error: Received a masked frame from server"},
      {"reserved bits", [&](TunnelTest& t) { t.relay_ok("raw " + t.listener() + " c200"); }, ErrorKind::WebSocket,
       "WebSocket error: Protocol error: Reserved bits are non-zero"},
      {"declared length of 4 GiB", [&](TunnelTest& t) { t.relay_ok("raw " + t.listener() + " 827f0000000100000000"); },
       ErrorKind::WebSocket, "WebSocket error: Space limit exceeded: Message too long: 4294967296 > 268435456"},
      {"closed mid-message",
       [&](TunnelTest& t) {
         // 0x7e announces a 16-bit length, 0x0100 or 256 bytes, but the 40 hex digits supply 20
         // before the connection is dropped.
         t.relay_ok("raw " + t.listener() + " 827e0100" + std::string(40, 'a'));
         t.relay_ok("drop " + t.listener());
       },
       ErrorKind::WebSocket, "WebSocket error: Protocol error: Connection reset without closing handshake"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs(log::INFO);
    // Most cases leave a failed listener behind, so each one gets a hub and session of its own.
    open(fmt::format("session-{}", n++));
    // Makes the client known, so that a data case fails for the reason it names.
    relay_says({Tunnel2HubMsg::Hello{HelloMsg{known, "relay", {}}}});
    ASSERT_EQ(events(1).size(), 1u);
    c.relay(*this);
    if (!c.error) {
      // The next hello is the first event: the message before it made none.
      relay_says({Tunnel2HubMsg::Hello{HelloMsg{ClientKey::vassal(1), "relay", {}}}});
      auto e = events(1);
      ASSERT_EQ(e.size(), 1u);
      EXPECT_NE(e[0].get_if<PollEvent::Hello>(), nullptr);
      // With no event to look at, the warning shows that the message was read and not just lost.
      EXPECT_TRUE(has_log(logs, log::WARNING, "quon_hub::tunnel::hub", c.text));
      continue;
    }
    auto err = poll_error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), *c.error) << err->to_string();
    // Where the text is null, the kind checked above is enough.
    if (c.text) {
      EXPECT_EQ(err->to_string(), c.text);
    }
  }
}

// A signal has to look like an empty poll, so that a caller with its own signal handling gets
// control back early.
TEST_F(TunnelTest, PollInterruptedBySignalReturnsNothing) {
  open();
  struct sigaction sa{}, old{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll(2) returns EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval t{};
  // Fires once after 50 ms, as the interval stays zero; the poll below would wait 10 s, so the
  // signal arrives while it is blocked.
  t.it_value.tv_usec = 50'000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &t, nullptr), 0);
  // The result is checked only after the old handler is back, because a failing ASSERT leaves the
  // test at once.
  auto r = hub_->poll(10s, {});
  ::sigaction(SIGALRM, &old, nullptr);
  ASSERT_OK(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(TunnelTest, ClientReadFailures) {
  struct Case {
    const char* name;
    std::function<void(TunnelTest&, const ClientKey&)> relay;
    const char* text;
  };
  const Case cases[] = {
      {"closed mid-message",
       [](TunnelTest& t, const ClientKey& k) {
         // 0x64 announces 100 bytes, but the 20 hex digits hold 10, so the connection ends inside
         // a message.
         t.relay_ok("raw " + t.client(k) + " 8264" + std::string(20, 'a'));
         t.relay_ok("drop " + t.client(k));
       },
       "WebSocket error: Protocol error: Connection reset without closing handshake"},
      {"ping", [](TunnelTest& t, const ClientKey& k) { t.relay_ok("frame " + t.client(k) + " 9"); },
       "Unexpected websocket message"},
      {"short frame", [](TunnelTest& t, const ClientKey& k) { t.relay_ok("frame " + t.client(k) + " 2 0102"); },
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(fmt::format("read-{}", n++));
    const ClientKey key = ClientKey::worker(1);
    auto conn = connect(key);
    ASSERT_TRUE(conn);
    ASSERT_EQ(events(1).size(), 1u);
    c.relay(*this, key);
    auto r = conn->read(10s);
    ASSERT_FALSE(r.has_value());
    if (c.text) {
      EXPECT_EQ(r.error().to_string(), c.text);
    } else {
      // Two bytes cannot hold a frame header, which counts as a decoding error like a malformed
      // relay message.
      EXPECT_EQ(r.error().kind(), ErrorKind::Encoding);
    }
  }
}

// Goes from a quiet relay to one that delivers half a message and then to one that stops reading.
// Reads answer a time-out with NoData, while sends answer a stall with an error.
TEST_F(TunnelTest, StalledRelay) {
  open();
  auto c = connect(ClientKey::worker(1));
  ASSERT_TRUE(c);
  events(1);

  // Nothing forwarded: a read with a time-out gives NoData.
  auto r = c->read(100ms);
  ASSERT_TRUE(r && r->is_no_data());

  // Half a message: NoData until the rest arrives; a read without a time-out
  // waits for it.
  const auto msg = server_frame(2, frame_bytes(0, bytes_of("slow message")));
  // The message has a 2-byte WebSocket header, a 12-byte frame header and 12 bytes of text.
  // Cutting at 7 leaves the frame header itself split.
  const std::vector<uint8_t> head(msg.begin(), msg.begin() + 7), tail(msg.begin() + 7, msg.end());
  relay_ok("raw " + client(ClientKey::worker(1)) + " " + hex(head));
  ASSERT_TRUE(readable(c->as_fd(), 5000));
  // Bytes have arrived, yet no whole message: the read must keep the half it has and still respect
  // its time-out.
  r = c->read(50ms);
  ASSERT_TRUE(r && r->is_no_data());
  // The rest is sent with a delay, so that the read without a time-out has to wait for it.
  relay_ok("raw-after 200 " + client(ClientKey::worker(1)) + " " + hex(tail));
  r = c->read(std::nullopt);
  ASSERT_OK(r);
  ASSERT_TRUE(r->is_data());
  EXPECT_EQ(r->payload, bytes_of("slow message"));

  // The relay stops reading: sends fail once nothing moves for the stall limit.
  const std::vector<uint8_t> big(64 << 20, 0x5a);
  relay_ok("pause " + client(ClientKey::worker(1)));
  c->set_send_stall_timeout(300ms);
  auto s = c->send(big);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is_io(infra::ErrorKind::TimedOut)) << s.error().to_string();
  // The stalled send left a message cut off on the wire; another one after it would be read as its
  // continuation, so the connection must stay failed.
  EXPECT_FALSE(c->send(bytes_of("after")).has_value());

  relay_ok("pause " + listener());
  hub_->set_send_stall_timeout(300ms);
  // The hub has its own stall limit and its own socket, so it is checked separately from the
  // client.
  s = hub_->send(ClientKey::worker(1), big);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is_io(infra::ErrorKind::TimedOut)) << s.error().to_string();
}

TEST(TunnelConnect, StalledHandshakesTimeOut) {
  auto tls = testing::role_tls();
  // A plain relay that never answers stalls the TLS handshake; a TLS one the upgrade.
  for (bool relay_tls : {false, true}) {
    SCOPED_TRACE(relay_tls ? "upgrade" : "TLS handshake");
    RelayStub relay(RelayOptions{.tls = relay_tls, .stall_upgrade = true});
    WsOptions o;
    // Short, so the test need not wait for the default limit.
    o.handshake_timeout = 300ms;
    auto h = TunnelHub::create(relay.authority(), "S", tls, o);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().is_io(infra::ErrorKind::TimedOut)) << h.error().to_string();
  }
}

TEST(TunnelConnect, RefusedConnections) {
  auto tls = testing::role_tls();
  {
    RelayStub relay;
    // The authority is passed without a scheme, which `create` accepts.
    auto f = TunnelFactory::create(relay.authority(), "nobody-listens", tls);
    ASSERT_OK(f);
    auto c = f->connect(ClientKey::worker(0), {});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), ErrorKind::Http);
    // A client needs a listener for its session; the relay's answer reaches the caller with both
    // status and text.
    EXPECT_EQ(c.error().to_string(), "HTTP 404: no listener for session nobody-listens");
  }
  {
    // The body bytes ff fe are not valid UTF-8; the expected text has nothing after the status.
    RelayStub relay(RelayOptions{.refuse_status = 403, .refuse_body_hex = "fffe"});
    auto h = TunnelHub::create(relay.authority(), "S", tls);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().to_string(), "HTTP 403: ");
  }
  {
    // Nothing listens there any more.
    std::string gone;
    {
      RelayStub relay;
      // Only the address outlives this block. The relay is destroyed at its end, so the connection
      // below is refused.
      gone = relay.authority();
    }
    auto h = TunnelHub::create(gone, "S", tls);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().is_io(infra::ErrorKind::ConnectionRefused)) << h.error().to_string();
  }
}

// Each case changes one thing, the relay's certificate, its use of TLS or the client's
// certificate, and the connection must fail.
TEST(TunnelConnect, ServerIsVerified) {
  auto tls = testing::role_tls();
  struct Case {
    const char* name;
    RelayOptions relay;
    std::shared_ptr<const env::TlsClientConfig> config;
    const char* error;  // the start of the error's text
  };
  const auto& pki = env::testing::shared_pki();
  auto material = env::TlsClient::load(pki.client_dir("pkcs8"));
  ASSERT_OK(material);
  auto verifier = env::WebPkiVerifier::create(material->root_store);
  ASSERT_OK(verifier);
  // Trusts the same roots as the role but carries no client certificate, so the server's
  // certificate is accepted and the refusal comes from the relay.
  auto no_client_cert = env::TlsClientConfig::create({*verifier, nullptr, {"h2", "http/1.1"}});
  ASSERT_OK(no_client_cert);
  const Case cases[] = {
      {"certificate of another CA",
       {.cert = "server_other_ca"},
       tls,
       "TLS error: TLS handshake: certificate verify failed: unable to get local issuer certificate"},
      {"certificate for the address, not the server name",
       {.cert = "server_ip"},
       tls,
       "TLS error: TLS handshake: certificate verify failed: hostname mismatch"},
      {"certificate for another name",
       {.cert = "server_other_name"},
       tls,
       "TLS error: TLS handshake: certificate verify failed: hostname mismatch"},
      {"expired certificate",
       {.cert = "server_expired"},
       tls,
       "TLS error: TLS handshake: certificate verify failed: certificate has expired"},
      // A plain server waits for a request; the client for a TLS answer.
      {"plain relay", {.tls = false}, tls, "IO error: timed out in the TLS handshake"},
      // The relay refuses the handshake after the client's part of it.
      {"no client certificate", {}, *no_client_cert, ""},
  };
  WsOptions o;
  o.handshake_timeout = 2s;  // a plain relay waits for a request that never comes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayStub relay(c.relay);
    auto h = TunnelHub::create(relay.authority(), "S", c.config, o);
    ASSERT_FALSE(h.has_value());
    // The kind may be TLS or IO, since the plain relay ends in a time-out. The empty expected text
    // of the last case matches any error, leaving only the kind to be checked there.
    EXPECT_TRUE(h.error().kind() == ErrorKind::Tls || h.error().kind() == ErrorKind::Io) << h.error().to_string();
    EXPECT_TRUE(h.error().to_string().starts_with(c.error)) << h.error().to_string();
  }
  // The fixed server name's certificate from the role's CA is accepted.
  RelayStub relay;
  // The counterpart to the failures above: without it they could all come from a setup in which
  // nothing connects.
  auto h = TunnelHub::create(relay.authority(), "S", tls);
  ASSERT_OK(h);
}

}  // namespace
}  // namespace quon::hub::tunnel
