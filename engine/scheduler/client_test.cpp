/*
 * Tests the byte format of the hello data and the way `SchedClient::create` reads the master's
 * address, chooses a transport and reports errors. The `MasterAddr` tests set the environment
 * through the fixture's `env_` before they create a client, since the address is read at that
 * moment. Two of them start a real master on a port chosen by the system, one to connect to it and
 * one to get an address where nothing listens any more; the tunnel test uses a fake transport.
 */
#include "scheduler/client.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"
#include "infra/uuid.hpp"
#include "scheduler/parallel_config.hpp"
#include "scheduler/testing/roles.hpp"

namespace quon::scheduler {

using jobs::JobRef;
using jobs::ParallelConfig;

namespace {

using Bytes = std::vector<uint8_t>;
using env::testing::ScopedEnv;

TEST(ClientHello, ExactBytesAndDecoding) {
  const ClientHelloData d{259, ClientType::Pytest, 8, 16};
  // 259 is 2 * 128 + 3, so its varint is 0x83 (3 with the continuation bit) and then 0x02; the
  // other three values fit in one byte each.
  EXPECT_EQ(d.encode(), (Bytes{0x83, 0x02, 0x02, 0x08, 0x10}));
  auto back = ClientHelloData::decode(d.encode());
  ASSERT_OK(back);
  EXPECT_EQ(*back, d);
  // Unknown core counts are 0; the largest block is 12 bytes.
  EXPECT_EQ(ClientHelloData::decode(Bytes{0, 2, 0, 0})->physical_cores, 0);
  // The tid takes 5 bytes, the type 1 and each core count 3: 5 + 1 + 3 + 3 = 12.
  EXPECT_EQ((ClientHelloData{UINT32_MAX, ClientType::Native, 65535, 65535}.encode().size()), 12u);
}

TEST(ClientHello, MalformedBlocks) {
  // The bytes 80 80 04 decode to 4 * 16384 = 65536, one more than a 16-bit field can hold.
  const Bytes cases[] = {
      {0x83, 0x02, 0x03, 0x08, 0x10},              // client type 3
      {0x83, 0x02, 0x02, 0x08},                    // truncated
      {0x83, 0x02, 0x02, 0x80, 0x80, 0x04, 0x10},  // 65536 physical cores
      {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 2, 8, 16},    // tid varint of 35 bits
      {0x83, 0x02, 0x02, 0x08, 0x10, 0x00},        // trailing byte
      {},
  };
  for (const auto& bytes : cases) {
    auto d = ClientHelloData::decode(bytes);
    // The block sizes 5, 4, 7, 8, 6 and 0 all differ, so the printed size identifies the failing
    // case.
    ASSERT_FALSE(d) << bytes.size();
    EXPECT_EQ(d.error().kind(), hub::ErrorKind::Encoding);
  }
}

TEST(ClientHello, DescribesThisProcess) {
  const auto d = ClientHelloData::create(ClientType::Pytest);
  EXPECT_EQ(d.tid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(d.client_type, ClientType::Pytest);
  EXPECT_GT(d.logical_cores, 0);
  EXPECT_EQ(fmt::format("{} {} {}", ClientType::Native, ClientType::Python, ClientType::Pytest),
            "Native Python Pytest");
}

class MasterAddr : public ::testing::Test {
 protected:
  // A null `value` removes the variable, so one inherited from the surrounding environment cannot
  // affect the test.
  hub::Result<SchedClient> connect_with(const char* value, const env::RoleConfig& role,
                                        TunnelTransport* tunnel = nullptr) {
    if (value)
      env_.set("QUON_MASTER_ADDR", value);
    else
      env_.unset("QUON_MASTER_ADDR");
    return SchedClient::create(role, hub::ClientKey::app(infra::new_uuid_v4()), ClientType::Pytest, tunnel);
  }
  ScopedEnv env_;
};

TEST_F(MasterAddr, MalformedValues) {
  const env::RoleConfig role = testing::insecure_role();
  struct Case {
    const char* value;
    const char* error;
  };
  // The role is insecure and no tunnel is passed, so the last case also shows that TLS is checked
  // before the transport. In `:[::1]:7100` the kind is the empty text before the first ':', and
  // `Direct` fails because kinds are compared with their case.
  const Case cases[] = {
      {nullptr, "QUON_MASTER_ADDR not set: environment variable not found"},
      {"\xff:x", "QUON_MASTER_ADDR not set: environment variable not found"},
      {"direct", "parsing QUON_MASTER_ADDR"},
      {"tunnel:relay-without-session", "parsing QUON_MASTER_ADDR for tunnel"},
      {":[::1]:7100", "unknown QUON_MASTER_ADDR kind: "},
      {"Direct:[::1]:7100", "unknown QUON_MASTER_ADDR kind: Direct"},
      {"tunnel:https://relay:8443:abc", "tunnels require TLS (not supported in insecure mode)"},
  };
  for (const auto& c : cases) {
    auto client = connect_with(c.value, role);
    ASSERT_FALSE(client) << c.error;
    EXPECT_EQ(client.error().to_string(), c.error);
  }
}

TEST_F(MasterAddr, DirectConnectsWithTheHelloData) {
  env::EnvConfig e;
  // Port 0 lets the system choose a free port, so the real address has to be taken from the
  // environment the master prepares for its child processes.
  e.master_default_port = 0;
  auto master = new_master(testing::insecure_role(e), ParallelConfig{"s", 4, 0, 1, 2}, JobRef{}, true);
  ASSERT_OK(master);
  std::map<std::string, std::string> child_env;
  master->session.fill_subproc_env(child_env);
  env_.set("QUON_MASTER_ADDR", child_env.at("QUON_MASTER_ADDR"));  // "direct:[::1]:<port>"
  env_.set("QUON_SESSION_SECRET", child_env.at("QUON_SESSION_SECRET"));

  const hub::ClientKey key = hub::ClientKey::app(infra::new_uuid_v4());
  auto client = SchedClient::create(testing::insecure_role(), key, ClientType::Pytest);
  ASSERT_OK(client);

  std::optional<hub::HelloMsg> hello;
  // Polls at most 50 times for up to 200 ms each, about 10 seconds in all, because the hello need
  // not be in the first batch of events.
  for (int i = 0; i < 50 && !hello; ++i) {
    auto events = master->hub->poll(std::chrono::milliseconds(200), {});
    ASSERT_OK(events);
    for (auto& ev : *events)
      if (auto* h = ev.get_if<hub::PollEvent::Hello>()) hello = h->hello;
  }
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->key, key);
  auto data = ClientHelloData::decode(hello->data);
  ASSERT_OK(data);
  // Both ends run in this process, so building the hello data again gives the expected value.
  EXPECT_EQ(*data, ClientHelloData::create(ClientType::Pytest));

  // Messages flow both ways over the client's connection.
  const Bytes ping = {1, 2, 3};
  ASSERT_OK(client->conn().send(ping));
  // The hub addresses the client by the key it sent in its hello.
  ASSERT_OK(master->hub->send(key, ping));
  auto read = client->conn().read(std::chrono::seconds(10));
  ASSERT_OK(read);
  EXPECT_EQ(read->payload, ping);
}

TEST_F(MasterAddr, FailedConnectionNamesTheAddress) {
  // A port that was free a moment ago: nothing listens there.
  env::EnvConfig e;
  e.master_default_port = 0;
  std::string addr;
  {
    // Leaving this block destroys the master, so its address is copied out first.
    auto master = new_master(testing::insecure_role(e), ParallelConfig{"s", 4, 0, 1, 2}, JobRef{}, true);
    ASSERT_OK(master);
    addr = master->session.master_addr;
  }
  auto client = connect_with(("direct:" + addr).c_str(), testing::insecure_role());
  ASSERT_FALSE(client);
  // Only the start is compared, as the text after the address depends on how the connection
  // failed.
  EXPECT_TRUE(client.error().to_string().starts_with("connecting to master: " + addr + ": "))
      << client.error().to_string();
}

TEST_F(MasterAddr, TunnelSplitsAtTheLastColon) {
  testing::FakeTunnel tunnel;
  const env::RoleConfig role = testing::tls_role();
  const char* value = "tunnel:https://relay.example:8443:12345678-9abc-4def-8123-456789abcdef";
  // The address parts reach the fake before its connection is refused, so they can be checked
  // although no client is made. The error shows the address as it stood after `tunnel:`, not the
  // split parts.
  auto client = connect_with(value, role, &tunnel);
  EXPECT_EQ(tunnel.web_addr, "https://relay.example:8443");
  EXPECT_EQ(tunnel.session_id, "12345678-9abc-4def-8123-456789abcdef");
  EXPECT_TRUE(tunnel.had_tls);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().to_string(),
            "connecting to master: https://relay.example:8443:12345678-9abc-4def-8123-456789abcdef: "
            "WebSocket error: relay refused");

  // An error from `make_factory` comes back unchanged; the `connecting to master` context is added
  // to connect failures only.
  tunnel.factory_error = hub::Error::other("tunnel requires https:// (or no scheme), got http://relay");
  EXPECT_EQ(connect_with("tunnel:http://relay:80:s", role, &tunnel).error(), *tunnel.factory_error);
  // The role has TLS material, so the TLS check passes and the null transport is what fails.
  EXPECT_EQ(connect_with("tunnel:http://relay:80:s", role).error().to_string(),
            "no WebSocket tunnel transport available");
}

}  // namespace
}  // namespace quon::scheduler
