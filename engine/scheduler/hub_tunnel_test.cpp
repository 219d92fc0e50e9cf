// The master's parallel session and a scheduler client meeting through the
// stand-in relay (tests/servers/relay_stub.py) over TLS.
#include "scheduler/hub_tunnel.hpp"

#include <gtest/gtest.h>

#include "env/testing/fixtures.hpp"
#include "hub/testing/relay_stub.hpp"
#include "infra/hex.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/uuid.hpp"
#include "scheduler/client.hpp"
#include "scheduler/parallel_config.hpp"
#include "scheduler/testing/roles.hpp"

namespace quon::scheduler {

using jobs::JobRef;
using jobs::ParallelConfig;

namespace {

using namespace std::chrono_literals;

// Must give the same id on each call: the first test builds the master from one call and the
// address it expects from another.
JobRef tunnel_job() {
  JobRef job;
  job.id.bytes = {0x0f, 0x0e, 0x0d, 0x0c, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x07};
  job.pretty_id = "j0101.0";
  return job;
}

TEST(HubTunnel, MasterAndClientMeetThroughTheRelay) {
  hub::tunnel::testing::RelayStub relay;
  env::EnvConfig e;
  e.web_addr = "https://" + relay.authority();
  e.use_web_tunnel = true;
  const env::RoleConfig role = testing::tls_role(e);
  HubTunnelTransport transport;

  auto master = new_master(role, ParallelConfig{"s", 4, 0, 1, 2}, tunnel_job(), true, &transport);
  ASSERT_OK(master);
  EXPECT_TRUE(master->session.tunnel);
  std::map<std::string, std::string> child_env;
  master->session.fill_subproc_env(child_env);
  EXPECT_EQ(child_env.at("QUON_MASTER_ADDR"),
            fmt::format("tunnel:https://{}:{}", relay.authority(), tunnel_job().id.to_string()));
  EXPECT_EQ(master->session.secret.size(), hub::SESSION_SECRET_LEN);
  EXPECT_EQ(child_env.at("QUON_SESSION_SECRET"), infra::to_hex(master->session.secret));
  env::testing::ScopedEnv env;
  // SchedClient::create takes neither address nor secret as an argument; both reach it through the
  // environment, so they have to be set before each create.
  env.set("QUON_MASTER_ADDR", child_env.at("QUON_MASTER_ADDR"));

  // Without the session secret, and with a wrong one, the relay's client is
  // never reported and is closed.
  hub::SessionSecret wrong = master->session.secret;
  // One flipped bit keeps the length right, so this secret can be refused only for its content.
  wrong[0] ^= 1;
  for (const std::string& secret : {std::string(), infra::to_hex(wrong)}) {
    SCOPED_TRACE(secret);
    env.set("QUON_SESSION_SECRET", secret);
    auto stranger = SchedClient::create(role, hub::ClientKey::worker(1), ClientType::Pytest, &transport);
    // Creating the client succeeds even with a bad secret; the refusal shows later, as a closed
    // connection.
    ASSERT_OK(stranger);
    // A client's first frame must be the secret: a message in its place is refused too.
    (void)stranger->conn().send(std::vector<uint8_t>{9});
    bool closed = false;
    // At most 50 polls of 100 ms, so a stranger that is never closed fails the test after about 5
    // s instead of hanging it.
    for (int i = 0; i < 50 && !closed; ++i) {
      auto events = master->hub->poll(100ms, {});
      ASSERT_OK(events);
      for (auto& ev : *events) EXPECT_EQ(ev.get_if<hub::PollEvent::Hello>(), nullptr);
      // A zero timeout leaves the waiting to the master's poll above; a read error counts as
      // closed too.
      auto read = stranger->conn().read(0ms);
      closed = !read || read->kind == hub::ReadResult::Kind::Closed;
    }
    EXPECT_TRUE(closed);
  }
  // The loop leaves the wrong secret in the environment, so the right one must be back before the
  // real client is created.
  env.set("QUON_SESSION_SECRET", child_env.at("QUON_SESSION_SECRET"));

  const hub::ClientKey key = hub::ClientKey::worker(3);
  auto client = SchedClient::create(role, key, ClientType::Pytest, &transport);
  ASSERT_OK(client);

  std::optional<hub::HelloMsg> hello;
  // The hello may take several polls to arrive; the bound is 50 times 200 ms, about 10 s.
  for (int i = 0; i < 50 && !hello; ++i) {
    auto events = master->hub->poll(200ms, {});
    ASSERT_OK(events);
    for (auto& ev : *events)
      if (auto* h = ev.get_if<hub::PollEvent::Hello>()) hello = h->hello;
  }
  // Stops the test here when no hello came, since the lines below dereference it.
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->key, key);
  auto data = ClientHelloData::decode(hello->data);
  ASSERT_OK(data);
  EXPECT_EQ(*data, ClientHelloData::create(ClientType::Pytest));

  const std::vector<uint8_t> ping = {1, 2, 3};
  // The same three bytes go from master to client, addressed by key, and then back, so both
  // directions are covered.
  ASSERT_OK(master->hub->send(key, ping));
  auto read = client->conn().read(10s);
  ASSERT_OK(read);
  EXPECT_EQ(read->payload, ping);
  ASSERT_OK(client->conn().send(ping));
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 50 && !got; ++i) {
    auto events = master->hub->poll(200ms, {});
    ASSERT_OK(events);
    for (auto& ev : *events)
      if (auto* m = ev.get_if<hub::PollEvent::Message>()) got = m->payload;
  }
  // An optional that is still empty never equals a value, so a message that did not arrive fails
  // here.
  EXPECT_EQ(got, ping);
}

// No relay is started: each refusal has to come from the arguments alone.
TEST(HubTunnel, RefusesWhatTheRelayCannotServe) {
  HubTunnelTransport transport;
  const auto tls = hub::tunnel::testing::role_tls();
  auto plain = transport.make_factory("http://relay:80", "s", tls, {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "tunnel requires https:// (or no scheme), got http://relay:80");
  // The address is of the accepted kind, which leaves the null TLS settings as the reason to fail.
  auto no_tls = transport.make_factory("https://relay:443", "s", nullptr, {});
  ASSERT_FALSE(no_tls);

  // A factory of another type: open_hub has to reject it with its own error, not pass on the "x"
  // this one carries.
  testing::FailingFactory other(hub::Error::other("x"));
  auto hub = transport.open_hub(other);
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().to_string(), "not a tunnel factory");
}

}  // namespace
}  // namespace quon::scheduler
