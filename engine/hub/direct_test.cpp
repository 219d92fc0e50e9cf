// The direct transport over real sockets on 127.0.0.1: factory clients, raw
// clients that write the wire format by hand, and socketpairs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hub/direct_client.hpp"
#include "hub/direct_factory.hpp"
#include "hub/direct_hub.hpp"
#include "hub/sockets.hpp"
#include "hub/testing/payloads.hpp"
#include "hub/testing/poll_events.hpp"
#include "infra/hex.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::hub::direct {
namespace {

using namespace std::chrono_literals;

// Binds to port 0, the value left by the zeroed address, so that the kernel picks a free port,
// which is then read back into `*port`. If the bind or the listen fails, the socket is closed, the
// result is -1 and `*port` is untouched.
int listen_on_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 50) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The kernel completes the handshake from the listen backlog, so this returns before the hub has
// accepted and can run on the thread that polls the hub. A failed connect is recorded as a test
// failure, but the descriptor is still returned.
int raw_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Builds the hello without the factory, so that tests can damage single bytes: four little-endian
// length bytes, then the encoded message, whose first byte is therefore at offset 4. It carries no
// secret.
std::vector<uint8_t> hello_bytes(const ClientKey& key, std::vector<uint8_t> data = {}) {
  auto msg = HelloMsg{key, "raw", std::move(data)}.encode();
  const uint32_t n = static_cast<uint32_t>(msg.size());
  std::vector<uint8_t> out = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 24)};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// The caller picks the serial, so that tests can break the sequence. The length field counts the
// payload alone: a one-byte payload makes a frame of 13 bytes, 12 of them header.
std::vector<uint8_t> frame_bytes(uint32_t serial, std::vector<uint8_t> payload, uint32_t pid = 4242) {
  auto h = FrameHeader{static_cast<uint32_t>(payload.size()), serial, pid}.bytes();
  std::vector<uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void write_all(int fd, const std::vector<uint8_t>& bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into a failed check instead of a SIGPIPE that
  // would end the test program. A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads until end of stream; true when the peer closed (EOF or reset).
bool sees_end_of_stream(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Only this first wait is bounded. Once something has arrived, the loop discards data and blocks
  // until the stream ends.
  if (::poll(&p, 1, 5000) != 1) return false;
  char buf[64];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

using hub::testing::bytes_of;

// Gives each test a hub on a loopback port of its own. The hub accepts and reads only while it is
// polled, directly or through `events`, so a test decides when the hub moves. `connect` and
// `raw_client` collect the hello themselves, which leaves later events to the test.
class DirectHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = listen_on_loopback(&port_);
    // A fatal failure in `SetUp` makes GoogleTest skip the test body, so the tests can rely on
    // `hub_`.
    ASSERT_GE(fd, 0);
    hub_ = std::make_unique<DirectSocketHub>(fd);
    addr_ = fmt::format("127.0.0.1:{}", port_);
  }

  // Polls until `n` events arrived (or 5 s passed); fails the test on an error.
  std::vector<PollEvent> events(size_t n) { return testing::poll_events(*hub_, n, 5s); }

  // Connects through the factory and collects the hub's hello event.
  std::unique_ptr<DirectSocketConn> connect(const ClientKey& key, std::vector<uint8_t> data = {}) {
    DirectSocketFactory factory(addr_);
    auto conn = factory.connect_direct(key, data);
    EXPECT_OK(conn);
    // The client has already connected and written its hello by now; the hub takes both up in this
    // poll.
    auto ev = events(1);
    EXPECT_TRUE(!ev.empty() && ev[0].get_if<PollEvent::Hello>() != nullptr);
    // Null when the connect failed, which has been recorded above; callers that go on to use the
    // pointer depend on success.
    return conn ? std::move(*conn) : nullptr;
  }

  // A raw client that has said hello.
  int raw_client(const ClientKey& key) {
    // The caller owns the returned descriptor and has to close it or hand it to a connection
    // object.
    int fd = raw_connect(port_);
    write_all(fd, hello_bytes(key));
    auto ev = events(1);
    EXPECT_TRUE(!ev.empty() && ev[0].get_if<PollEvent::Hello>() != nullptr);
    return fd;
  }

  uint16_t port_ = 0;
  std::string addr_;
  std::unique_ptr<DirectSocketHub> hub_;
};

TEST_F(DirectHubTest, HelloAndMessagesBothWays) {
  DirectSocketFactory factory(addr_);
  auto conn = factory.connect(ClientKey::worker(3), std::vector<uint8_t>{0x83, 0x02, 0x02, 0x08, 0x10});
  ASSERT_OK(conn);

  auto ev = events(1);
  const auto* hello = ev.at(0).get_if<PollEvent::Hello>();
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->hello.key, ClientKey::worker(3));
  EXPECT_EQ(hello->hello.data, (std::vector<uint8_t>{0x83, 0x02, 0x02, 0x08, 0x10}));
  // The client's port is chosen by the kernel, so the expected connection text is built from the
  // socket's own address.
  auto local = net::local_addr((*conn)->as_fd());
  ASSERT_OK(local);
  EXPECT_EQ(hello->hello.connection, fmt::format("{}<=>127.0.0.1:{}", local->to_string(), port_));
  EXPECT_TRUE(hub_->has_client(ClientKey::worker(3)));

  ASSERT_TRUE((*conn)->send(bytes_of("ping")));
  // An empty payload is a message in its own right. A close frame also has length 0, but it is
  // told apart by its serial.
  ASSERT_TRUE((*conn)->send(bytes_of("")));
  ev = events(2);
  EXPECT_EQ(ev.at(0), (PollEvent{PollEvent::Message{ClientKey::worker(3), bytes_of("ping")}}));
  EXPECT_EQ(ev.at(1), (PollEvent{PollEvent::Message{ClientKey::worker(3), {}}}));

  ASSERT_OK(hub_->send(ClientKey::worker(3), bytes_of("pong")));
  auto r = (*conn)->read(5s);
  ASSERT_OK(r);
  ASSERT_TRUE(r->is_data());
  EXPECT_EQ(r->payload, bytes_of("pong"));
}

// Order is kept for each client, not between clients, so the messages are sorted by sender before
// they are compared: each worker must yield the rounds 0, 1, 2.
TEST_F(DirectHubTest, SeveralClientsKeepTheirOwnOrder) {
  std::vector<std::unique_ptr<DirectSocketConn>> conns;
  for (ChildNum n = 0; n < 4; ++n) conns.push_back(connect(ClientKey::worker(n)));
  auto app = connect(ClientKey::app(Uuid{{1, 2, 3}}));
  for (int round = 0; round < 3; ++round) {
    for (ChildNum n = 0; n < 4; ++n) ASSERT_TRUE(conns[n]->send(std::vector<uint8_t>{uint8_t(n), uint8_t(round)}));
  }
  ASSERT_OK(app->send(bytes_of("app")));
  // Four workers times three rounds, plus one message from the app, makes 13.
  auto ev = events(13);
  std::map<ChildNum, std::vector<int>> seen;
  size_t app_msgs = 0;
  for (const auto& e : ev) {
    const auto* m = e.get_if<PollEvent::Message>();
    ASSERT_NE(m, nullptr);
    if (m->key.is_app()) {
      ++app_msgs;
      continue;
    }
    ASSERT_EQ(m->payload.at(0), m->key.num());
    seen[m->key.num()].push_back(m->payload.at(1));
  }
  EXPECT_EQ(app_msgs, 1u);
  for (ChildNum n = 0; n < 4; ++n) EXPECT_EQ(seen[n], (std::vector<int>{0, 1, 2})) << n;

  // Each reply holds 10 + n, so one delivered to the wrong worker would show: worker 2 must read
  // 12.
  for (ChildNum n = 0; n < 4; ++n) ASSERT_TRUE(hub_->send(ClientKey::worker(n), std::vector<uint8_t>{uint8_t(10 + n)}));
  for (ChildNum n = 0; n < 4; ++n) {
    auto r = conns[n]->read(5s);
    ASSERT_TRUE(r && r->is_data());
    EXPECT_EQ(r->payload, std::vector<uint8_t>{uint8_t(10 + n)});
  }
}

TEST_F(DirectHubTest, FramesCarrySerialsFromZeroAndThePid) {
  int fd = raw_client(ClientKey::vassal(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hub_->send(ClientKey::vassal(1), std::vector<uint8_t>{uint8_t(i)}));
  // Wrapping the raw descriptor gives the test `safe_read_exact` and hands over the closing, so
  // there is no `close` at the end.
  DirectSocketConn reader(fd, true);
  // One whole frame: 12 header bytes and a single payload byte.
  std::array<uint8_t, 13> raw;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_OK(reader.safe_read_exact(raw));
    auto h = FrameHeader::parse(std::span<const uint8_t, 12>(raw.data(), 12));
    EXPECT_EQ(h.len, 1u);
    EXPECT_EQ(h.serial, i);
    // Hub and test run in the same process, so the sender's pid is the test's own.
    EXPECT_EQ(h.pid, current_pid());
    EXPECT_EQ(raw[12], i);
  }
}

TEST_F(DirectHubTest, TwoFramesInOneSegmentComeInOnePoll) {
  int fd = raw_client(ClientKey::worker(1));
  write_all(fd, cat({frame_bytes(0, bytes_of("a")), frame_bytes(1, bytes_of("bb"))}));
  // Polled directly and once, because `events` may poll several times and would hide a second
  // frame that came late.
  auto r = hub_->poll(5s, {});
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(0), (PollEvent{PollEvent::Message{ClientKey::worker(1), bytes_of("a")}}));
  EXPECT_EQ(r->at(1), (PollEvent{PollEvent::Message{ClientKey::worker(1), bytes_of("bb")}}));
  ::close(fd);
}

TEST_F(DirectHubTest, FramesBehindTheHelloAreNotLeftInTheBuffer) {
  // The client writes its hello and two frames at once and then waits; the
  // frames sit in the hub's read buffer, not in the socket.
  int fd = raw_connect(port_);
  write_all(fd, cat({hello_bytes(ClientKey::worker(2)), frame_bytes(0, bytes_of("x")), frame_bytes(1, bytes_of("y"))}));
  // The socket may have nothing left to report after the hello, so the two messages depend on
  // `poll` counting buffered bytes as ready.
  auto ev = events(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_NE(ev[0].get_if<PollEvent::Hello>(), nullptr);
  EXPECT_EQ(ev[1], (PollEvent{PollEvent::Message{ClientKey::worker(2), bytes_of("x")}}));
  EXPECT_EQ(ev[2], (PollEvent{PollEvent::Message{ClientKey::worker(2), bytes_of("y")}}));
  ::close(fd);
}

// Each of these endings, orderly or not, must look the same to the caller: one `Disconnect` with
// an empty text, and the key gone from the hub.
TEST_F(DirectHubTest, ClientEndingsBecomeDisconnects) {
  struct Case {
    const char* name;
    std::function<void(int)> end;
  };
  const Case cases[] = {
      {"close without close frame", [](int fd) { ::close(fd); }},
      {"close frame",
       [](int fd) {
         // A close frame is a header without a payload.
         auto h = FrameHeader{0, CLOSE_SERIAL, 1}.bytes();
         write_all(fd, std::vector<uint8_t>(h.begin(), h.end()));
         ::close(fd);
       }},
      {"reset",
       [](int fd) {
         // Lingering switched on with a time of zero makes the close send a reset instead of an
         // orderly end of stream.
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         ::close(fd);
       }},
      {"inside the header",
       [](int fd) {
         // Three of the 12 header bytes, so not even the length field is complete.
         write_all(fd, std::vector<uint8_t>{5, 0, 0});
         ::close(fd);
       }},
      {"inside the payload",
       [](int fd) {
         auto f = frame_bytes(0, std::vector<uint8_t>(100, 7));
         // Keeps 40 of 112 bytes: the whole header and 28 of the 100 payload bytes.
         f.resize(40);
         write_all(fd, f);
         ::close(fd);
       }},
  };
  ChildNum n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key for each case, so an entry left over from one cannot influence the next.
    const ClientKey key = ClientKey::worker(n++);
    int fd = raw_client(key);
    c.end(fd);
    auto ev = events(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], (PollEvent{PollEvent::Disconnect{key, ""}}));
    EXPECT_FALSE(hub_->has_client(key));
  }
}

// The header claims nearly 4 GiB, but only 64 payload bytes follow before the close. The hub must
// report a disconnect, as for any frame that is cut short.
TEST_F(DirectHubTest, ClaimedHugeFrameDoesNotAllocateAhead) {
  int fd = raw_client(ClientKey::worker(1));
  auto f = frame_bytes(0, std::vector<uint8_t>(64, 1));
  f[0] = f[1] = f[2] = 0xff;
  f[3] = 0xfe;  // len 0xFEFFFFFF: almost 4 GiB
  write_all(fd, f);
  ::close(fd);
  auto ev = events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].get_if<PollEvent::Disconnect>(), nullptr);
}

TEST_F(DirectHubTest, LargePayloadsCrossTheReadBuffer) {
  auto conn = connect(ClientKey::vassal(0));
  // 3 MiB plus 17 bytes, so the payload does not end on a round boundary.
  std::vector<uint8_t> big(3 * 1024 * 1024 + 17);
  // Neighbouring bytes differ by 31 modulo 256 (7, 38, 69 and so on), and the pattern repeats only
  // after 256 bytes, so data that is shifted by less than that does not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
  // Send from a thread: the frame is larger than the socket buffers.
  std::thread sender([&] { ASSERT_OK(conn->send(big)); });
  auto ev = events(1);
  // Joined only after the receiver has drained the socket. The other order could wait for a sender
  // that is itself waiting for room in the socket buffers.
  sender.join();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0] == (PollEvent{PollEvent::Message{ClientKey::vassal(0), big}}));

  std::thread hub_sender([&] { ASSERT_OK(hub_->send(ClientKey::vassal(0), big)); });
  auto r = conn->read(std::nullopt);
  hub_sender.join();
  ASSERT_TRUE(r && r->is_data());
  EXPECT_TRUE(r->payload == big);
}

TEST_F(DirectHubTest, BadHellosLeaveNoTrace) {
  log::Capture cap(log::WARNING);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto bad_key = hello_bytes(ClientKey::vassal(1));
  bad_key[4] = 3;  // variant index past App
  // In the third case the stream stops after two of the four length bytes; the fourth claims 20
  // bytes of hello and delivers 2. Both must end like a hello that arrives whole but does not
  // decode.
  const Case cases[] = {
      {"undecodable", bad_key},
      {"length past the limit", {0xff, 0xff, 0xff, 0xff, 1, 2, 3}},
      {"end of stream inside the length", {3, 0}},
      {"end of stream inside the hello", {20, 0, 0, 0, 1, 2}},
      {"nothing at all", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = raw_connect(port_);
    // Only the sending side is shut down afterwards: the hub meets the end of the stream at once
    // instead of waiting for the hello time-out, and the test can still watch for the hub's own
    // close.
    if (!c.bytes.empty()) write_all(fd, c.bytes);
    ::shutdown(fd, SHUT_WR);
    // Polls until the hub has taken and dropped the connection.
    for (int i = 0; i < 50; ++i) {
      auto r = hub_->poll(100ms, {});
      ASSERT_OK(r);
      EXPECT_TRUE(r->empty());
      pollfd p{fd, POLLIN, 0};
      // The hub sends nothing on such a connection, so readiness at the client can only mean that
      // the hub has ended it.
      if (::poll(&p, 1, 0) == 1) break;
    }
    EXPECT_TRUE(sees_end_of_stream(fd));
    EXPECT_EQ(hub_->client_count(), 0u);
    ::close(fd);
  }
}

TEST_F(DirectHubTest, SilentPeerCannotStallThePoll) {
  // Must be set before the poll that accepts the connection, since the deadline is computed during
  // the accept.
  hub_->set_hello_timeout(50ms);
  int silent = raw_connect(port_);
  // The listener is ready at once, so the 5 seconds are not used up here; the call ends when the
  // hello deadline of 50 ms has passed.
  auto r = hub_->poll(5s, {});
  ASSERT_OK(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(sees_end_of_stream(silent));
  ::close(silent);
  // The hub goes on serving.
  auto conn = connect(ClientKey::worker(9));
  ASSERT_NE(conn, nullptr);
}

TEST_F(DirectHubTest, PeerStoppedInsideAFrameFailsThePollInsteadOfHanging) {
  // Set before the client connects, because the value is passed to a connection when it is
  // accepted and does not reach existing ones.
  hub_->set_stall_timeout(50ms);
  int fd = raw_client(ClientKey::worker(1));
  auto f = frame_bytes(0, std::vector<uint8_t>(100, 1));
  // Keeps the 12 header bytes and 18 of the 100 payload bytes. The descriptor stays open, so no
  // end of stream comes to the reader's aid and only the stall time-out can end the read.
  f.resize(30);
  write_all(fd, f);
  auto r = hub_->poll(5s, {});
  // No event was gathered before the failure, so the error comes from this same poll and not from
  // the next one.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io(infra::ErrorKind::TimedOut)) << r.error().to_string();
  ::close(fd);
}

// A second hello for a key whose connection is alive is refused, and the
// first connection goes on; once its peer has closed it, a new hello for the
// key (a restarted client) takes its place.
TEST_F(DirectHubTest, SecondHelloWithALiveKeyIsRefusedUntilTheFirstCloses) {
  log::Capture cap(log::WARNING);
  auto first = connect(ClientKey::vassal(4));
  DirectSocketFactory factory(addr_);
  // Succeeds although the hub will refuse it: the client writes its hello and does not wait for an
  // answer. The refusal shows only later, as an end of stream, once the polls below have let the
  // hub judge the hello.
  auto second = factory.connect_direct(ClientKey::vassal(4), {});
  ASSERT_OK(second);
  for (int i = 0; i < 5; ++i) {
    auto r = hub_->poll(20ms, {});
    ASSERT_OK(r);
    EXPECT_TRUE(r->empty());
  }
  EXPECT_TRUE(sees_end_of_stream((*second)->as_fd()));
  // The entry that remains is the first connection's, as the message it sends next proves.
  EXPECT_EQ(hub_->client_count(), 1u);
  ASSERT_OK(first->send(bytes_of("still here")));
  auto ev = events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (PollEvent{PollEvent::Message{ClientKey::vassal(4), bytes_of("still here")}}));

  first.reset();  // the peer closes: the key is free again
  auto third = factory.connect_direct(ClientKey::vassal(4), {});
  ASSERT_OK(third);
  bool hello = false;
  // The end of the first connection and the new hello may come in one poll or in two, so the loop
  // accepts other events and looks only for the hello.
  for (int i = 0; i < 50 && !hello; ++i) {
    auto r = hub_->poll(50ms, {});
    ASSERT_OK(r);
    for (const auto& e : *r) hello |= e.get_if<PollEvent::Hello>() != nullptr;
  }
  EXPECT_TRUE(hello);
  ASSERT_TRUE((*third)->send(bytes_of("fresh")));
  ev = events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (PollEvent{PollEvent::Message{ClientKey::vassal(4), bytes_of("fresh")}}));
}

// A hub with a session secret answers only hellos that carry it.
TEST_F(DirectHubTest, SessionSecretIsRequired) {
  log::Capture cap(log::WARNING);
  const SessionSecret secret = new_session_secret();
  ASSERT_EQ(secret.size(), SESSION_SECRET_LEN);
  hub_->set_secret(secret);
  SessionSecret flipped = secret;
  // Needs a secret of at least 32 bytes. The length stays equal, so only a comparison of the
  // contents can tell the two apart.
  flipped[31] ^= 1;
  struct Case {
    const char* name;
    SessionSecret sent;
    bool accepted;
  };
  // The refused cases are a missing secret, the right length with one wrong bit, and the right
  // leading bytes with a length that is too short or too long.
  const Case cases[] = {
      {"the secret", secret, true},
      {"no secret", {}, false},
      {"one bit off", flipped, false},
      {"a prefix", SessionSecret(secret.begin(), secret.begin() + 16), false},
      {"longer",
       [&] {
         auto s = secret;
         s.push_back(0);
         return s;
       }(),
       false},
  };
  uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key of its own for each case, so a refusal cannot come from the key being connected
    // already.
    const ClientKey key = ClientKey::worker(++n);
    DirectSocketFactory factory(addr_, true, c.sent);
    auto conn = factory.connect_direct(key, {});
    ASSERT_OK(conn);
    bool hello = false;
    // An accepted hello ends the loop early; a refused one gets up to ten polls of 20 ms, in which
    // no hello event may appear.
    for (int i = 0; i < 10 && !hello; ++i) {
      auto r = hub_->poll(20ms, {});
      ASSERT_OK(r);
      for (const auto& e : *r) hello |= e.get_if<PollEvent::Hello>() != nullptr;
    }
    EXPECT_EQ(hello, c.accepted);
    EXPECT_EQ(hub_->has_client(key), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(sees_end_of_stream((*conn)->as_fd()));
    }
  }
}

// Checks the hello's encoding without a socket: the secret must survive a round trip, including
// the empty one, and bytes after it must not be ignored.
TEST(DirectHelloTest, SecretTravelsAfterTheHelloAndNothingElseMay) {
  const HelloMsg hello{ClientKey::app(jobs::Uuid{}), "a<=>b", {1, 2}};
  for (const SessionSecret& secret : {SessionSecret{}, new_session_secret()}) {
    auto back = DirectHello::decode(DirectHello{hello, secret}.encode());
    ASSERT_OK(back);
    EXPECT_EQ(back->hello, hello);
    EXPECT_EQ(back->secret, secret);
  }
  // A plain hello is a hello without a secret.
  EXPECT_OK(DirectHello::decode(hello.encode()));
  // The format itself accepts a secret of one byte; it is the further byte behind it that must
  // make the decoding fail.
  auto trailing = DirectHello{hello, {9}}.encode();
  trailing.push_back(0);
  EXPECT_FALSE(DirectHello::decode(trailing));

  // Encoding yields lower-case digits, while decoding accepts both cases.
  EXPECT_EQ(infra::to_hex(SessionSecret{0x00, 0xab, 0x7f}), "00ab7f");
  EXPECT_EQ(infra::from_hex("00AB7f"), (SessionSecret{0x00, 0xab, 0x7f}));
  // An odd number of digits, and a character that is no hex digit in the first or only in the
  // second place of a pair.
  for (std::string_view bad : {"0", "zz", "0g"}) EXPECT_EQ(infra::from_hex(bad), std::nullopt) << bad;
}

TEST_F(DirectHubTest, CloseAndSendByKey) {
  auto conn = connect(ClientKey::worker(5));
  // The close frame is written before the socket is shut down, so the client below reads an
  // orderly close and not an error.
  ASSERT_OK(hub_->close(ClientKey::worker(5)));
  EXPECT_FALSE(hub_->has_client(ClientKey::worker(5)));
  auto r = conn->read(5s);
  ASSERT_OK(r);
  EXPECT_TRUE(r->is_closed());

  // Closing a key that was never connected succeeds, whereas sending to one that has just been
  // closed fails.
  EXPECT_OK(hub_->close(ClientKey::worker(77)));
  auto s = hub_->send(ClientKey::worker(5), bytes_of("x"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is_io(infra::ErrorKind::NotConnected));
  EXPECT_EQ(s.error().to_string(), "IO error: no such key");
}

TEST_F(DirectHubTest, SerialChecks) {
  // Checked: a skipped serial fails the poll with the mismatch text.
  int fd = raw_client(ClientKey::worker(1));
  // The first serial seen is taken as the start even with checking on: after 5 the hub expects 6,
  // so the 7 in the next frame is the mismatch.
  write_all(fd, frame_bytes(5, bytes_of("a")));
  write_all(fd, frame_bytes(7, bytes_of("b")));
  // The second frame may be read in the same poll as the first or in a later one. In the first
  // case its error is parked, so either way the message comes before the error.
  auto ev = events(1);
  EXPECT_EQ(ev.at(0), (PollEvent{PollEvent::Message{ClientKey::worker(1), bytes_of("a")}}));
  // The message read in the failing poll was returned; the error follows.
  auto r = hub_->poll(5s, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Serial mismatch: expected 6, got 7 (len=1) conn=worker #1 pid=4242");
  // The client stays until it goes away.
  EXPECT_TRUE(hub_->has_client(ClientKey::worker(1)));
  ::close(fd);
  ev = events(1);
  EXPECT_EQ(ev.at(0), (PollEvent{PollEvent::Disconnect{ClientKey::worker(1), ""}}));

  // Unchecked: any serials pass.
  hub_->set_check_serials(false);
  // A second client is needed, because the switch applies to connections accepted after it was
  // changed; the serials then go backwards and repeat without an error.
  fd = raw_client(ClientKey::worker(2));
  write_all(fd, cat({frame_bytes(5, bytes_of("a")), frame_bytes(1, bytes_of("b")), frame_bytes(5, bytes_of("c"))}));
  ev = events(3);
  EXPECT_EQ(ev.at(2), (PollEvent{PollEvent::Message{ClientKey::worker(2), bytes_of("c")}}));
  ::close(fd);
}

TEST_F(DirectHubTest, ExtraDescriptorsComeFirstInListOrder) {
  auto conn = connect(ClientKey::worker(1));
  int p1[2], p2[2];
  ASSERT_EQ(::pipe(p1), 0);
  ASSERT_EQ(::pipe(p2), 0);
  ASSERT_OK(conn->send(bytes_of("m")));
  ASSERT_EQ(::write(p2[1], "x", 1), 1);
  ::close(p1[1]);  // hang-up counts too
  // Polls until one poll sees everything.
  std::vector<PollEvent> all;
  // The events carry positions in this list, not descriptor numbers.
  const int extra[] = {p1[0], p2[0]};
  // Nobody reads the pipes, so both are reported again by each poll until the message joins them.
  // `all` is replaced each time, not extended, so the order checked below is that of a single
  // poll.
  for (int i = 0; i < 100 && all.size() < 3; ++i) {
    auto r = hub_->poll(5s, extra);
    ASSERT_OK(r);
    all = *r;
  }
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (PollEvent{PollEvent::ExtraFd{0}}));
  EXPECT_EQ(all[1], (PollEvent{PollEvent::ExtraFd{1}}));
  EXPECT_EQ(all[2], (PollEvent{PollEvent::Message{ClientKey::worker(1), bytes_of("m")}}));
  for (int fd : {p1[0], p2[0], p2[1]}) ::close(fd);
}

// Signals the calling thread with SIGUSR1 (no SA_RESTART) until stopped, so
// that a blocking wait of that thread is interrupted.
class SignalPump {
 public:
  // Remembers the constructing thread as the target, so the pump has to be created on the thread
  // whose waits it is to interrupt. The handler is installed before the sending thread starts,
  // because the default action of SIGUSR1 would end the process.
  SignalPump() : target_(pthread_self()) {
    struct sigaction sa{};
    // Does nothing, yet it has to exist: a signal that is ignored would not interrupt a wait.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        // Sent again and again, since a single signal could arrive before the target has begun to
        // wait and would then have no effect on it.
        pthread_kill(target_, SIGUSR1);
        // Releases the lock while it sleeps and returns early once `stop_` is set, so the
        // destructor need not sit out the 5 ms.
        cv_.wait_for(lock, 5ms, [this] { return stop_; });
      }
    });
  }
  // Joins the sending thread before the old action is restored; a signal sent after that could
  // otherwise meet the default action.
  ~SignalPump() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  pthread_t target_;
  // The action found at construction, put back by the destructor.
  struct sigaction old_{};
  std::mutex mu_;
  std::condition_variable cv_;
  // Read and written under `mu_`.
  bool stop_ = false;
  std::thread thread_;
};

TEST_F(DirectHubTest, InterruptedWaitsAreNotErrors) {
  auto conn = connect(ClientKey::worker(1));
  SignalPump pump;
  // Thirty days are 2,592,000,000 ms, more than the 2,147,483,647 that the int time-out of poll(2)
  // can hold, so the conversion of long waits is exercised too. No client sends anything; the
  // signal is what ends the call.
  auto r = hub_->poll(std::chrono::hours(24 * 30), {});
  ASSERT_OK(r);
  EXPECT_TRUE(r->empty());
  // The client's side follows the same rule: a read without a time limit that is interrupted
  // reports no data, and the caller may read again.
  auto c = conn->read(std::nullopt);
  ASSERT_OK(c);
  EXPECT_TRUE(c->is_no_data());
}

TEST(DirectSocketConnTest, ZeroTimeoutReadsBufferedFramesWithoutWaiting) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The two objects take over the ends of the pair and close them.
  DirectSocketConn a(sv[0], true), b(sv[1], true);

  // With nothing sent yet, a zero time-out must return at once and report no data, not an error.
  auto r = b.read(0s);
  ASSERT_OK(r);
  EXPECT_TRUE(r->is_no_data());

  // Both frames arrive before the first read; the second is then buffered
  // and the socket no longer reads as ready.
  ASSERT_OK(a.send(bytes_of("one")));
  ASSERT_OK(a.send(bytes_of("two")));
  // Takes both small frames out of the socket but returns only the first. The checks below confirm
  // it: the socket has nothing left to read while `buffered()` is above zero.
  r = b.read(5s);
  ASSERT_TRUE(r && r->is_data());
  EXPECT_EQ(r->payload, bytes_of("one"));
  pollfd p{b.as_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_GT(b.buffered(), 0u);
  // Must be served from the buffer; a read that looked only at the socket would report no data
  // here.
  r = b.read(0s);
  ASSERT_TRUE(r && r->is_data());
  EXPECT_EQ(r->payload, bytes_of("two"));
}

TEST(DirectSocketConnTest, PeerThatStopsReadingFailsTheSendInsteadOfHanging) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  DirectSocketConn a(sv[0], true), b(sv[1], true);
  // Only the write limit is shortened; the read limit is passed with its usual value.
  a.set_stall_timeouts(READ_STALL_TIMEOUT, 50ms);
  // `b` never reads, so 16 MiB fill the socket buffers and the send has to wait for room until its
  // 50 ms stall limit expires.
  auto r = a.send(std::vector<uint8_t>(16 * 1024 * 1024));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io(infra::ErrorKind::TimedOut)) << r.error().to_string();
}

// A fork copies the connection object and its descriptor. If the child could send, its frames
// would enter the parent's stream with serials the parent uses as well, so the send has to fail by
// comparing pids.
TEST(DirectSocketConnTest, ForkedChildCannotSendOnInheritedConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  DirectSocketConn parent(sv[0], true), peer(sv[1], true);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const uint32_t parent_pid = current_pid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = parent.send(bytes_of("from the child"));
    // The outcome travels to the parent as text through the pipe, because a check that failed in
    // the child would not be recorded in the parent. The child then leaves through `_exit`,
    // without running destructors or the rest of the test program.
    std::string text = r ? "sent" : r.error().to_string();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  char buf[256];
  // The child has exited by now; its short text is still waiting in the pipe.
  ssize_t n = ::read(report[0], buf, sizeof buf);
  ::close(report[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            fmt::format("Sending from another pid! orig={} now={}", parent_pid, child));
  // Nothing reached the peer; the parent still sends with serial 0.
  auto r = peer.read(0s);
  ASSERT_OK(r);
  EXPECT_TRUE(r->is_no_data());
  ASSERT_OK(parent.send(bytes_of("p")));
  r = peer.read(5s);
  ASSERT_TRUE(r && r->is_data());
  // After a single frame with serial 0, the record for the sender holds the parent's pid and 1.
  EXPECT_EQ(peer.state().peers.at(0), std::make_pair(parent_pid, 1u));
}

TEST(DirectSocketFactoryTest, ConnectFailures) {
  uint16_t port = 0;
  // Opening a listener and closing it again yields a port on which a connect is refused.
  int fd = listen_on_loopback(&port);
  ASSERT_GE(fd, 0);
  ::close(fd);  // nothing listens there now

  struct Case {
    std::string addr;
    std::string error;
  };
  // The first four addresses fail in parsing, before a socket is made: a host name, a missing
  // port, a port above 65535 and an IPv6 address without brackets. The fifth is well formed and
  // reaches the connect, so its message names the client and carries the system's error text.
  const Case cases[] = {
      {"localhost:7100", "parsing master address: localhost:7100: invalid socket address syntax"},
      {"127.0.0.1", "parsing master address: 127.0.0.1: invalid socket address syntax"},
      {"127.0.0.1:70000", "parsing master address: 127.0.0.1:70000: invalid socket address syntax"},
      {"::1:7100", "parsing master address: ::1:7100: invalid socket address syntax"},
      {fmt::format("127.0.0.1:{}", port),
       fmt::format("client jw1 connecting to master 127.0.0.1:{}: Connection refused (os error 111)", port)},
  };
  for (const auto& c : cases) {
    DirectSocketFactory factory(c.addr);
    auto r = factory.connect(ClientKey::worker(1), {});
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(DirectSocketFactoryTest, Ipv6Loopback) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // A machine without IPv6 skips the test instead of failing it; the descriptor is closed only if
  // it was opened.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_EQ(::listen(fd, 50), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  DirectSocketHub hub(fd);
  const std::string addr = fmt::format("[::1]:{}", ntohs(a.sin6_port));
  // The factory is a temporary: the connection gets only a descriptor and the serial setting from
  // it and can outlive it.
  auto conn = DirectSocketFactory(addr).connect(ClientKey::vassal(0), {});
  ASSERT_OK(conn);
  auto r = hub.poll(5s, {});
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 1u);
  const auto* hello = r->at(0).get_if<PollEvent::Hello>();
  ASSERT_NE(hello, nullptr);
  // The client's port is not known in advance, so only the two ends of the connection text are
  // checked.
  EXPECT_TRUE(hello->hello.connection.starts_with("[::1]:"));
  EXPECT_TRUE(hello->hello.connection.ends_with("<=>" + addr));
}

TEST(ClientSendMsgTest, OverARealConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  DirectSocketConn a(sv[0], true), b(sv[1], true);
  HelloMsg msg{ClientKey::worker(1), "c", {1, 2}};
  // The message is sent as the payload of an ordinary frame, without the length prefix that a
  // hello has at the start of a connection, so the payload read back can be decoded directly.
  ASSERT_OK(client_send_msg(a, msg));
  auto r = b.read(5s);
  ASSERT_TRUE(r && r->is_data());
  auto back = HelloMsg::decode(r->payload);
  ASSERT_OK(back);
  EXPECT_EQ(*back, msg);
}

}  // namespace
}  // namespace quon::hub::direct
