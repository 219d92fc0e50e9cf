/*
 * Checks how a run's layout follows from the CI variables and the core count, how a session is
 * encoded and passed to child processes, and how the master's hub is opened. Tests that depend on
 * CI variables share a fixture that clears them first. The direct hub tests use real sockets: they
 * open a master, connect a client factory to the announced address with the session's secret, and
 * poll the hub until the hello arrives. The tunnel test uses a fake transport that records its
 * arguments and returns planted errors.
 */
#include "scheduler/parallel_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hub/direct_factory.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "jobs/host_cores.hpp"
#include "scheduler/client.hpp"
#include "scheduler/testing/roles.hpp"

namespace quon::scheduler {

using jobs::available_parallelism;
using jobs::get_num_from_env;
using jobs::JobRef;
using jobs::ParallelConfig;
using jobs::ParallelSession;
using jobs::UtcTime;

namespace {

using env::testing::ScopedEnv;
using namespace std::chrono_literals;

// Clears the variables before each test, so that a run inside a real GitLab job starts from the
// same state as one on a developer's machine.
class CiVars : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"GITLAB_CI", "CI_NODE_INDEX", "CI_NODE_TOTAL", "CI_PIPELINE_ID"}) env_.unset(v);
  }
  ScopedEnv env_;
};

TEST_F(CiVars, NumbersFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::optional<uint64_t> number;
  };
  // One leading plus and leading zeros are accepted; spaces, a minus sign (even before 0),
  // fractions and hex are not. 18446744073709551615 is the largest 64-bit value, and one more must
  // be an error, not wrap to 0.
  const Case cases[] = {
      {"3", 3},     {"+3", 3},   {"007", 7},  {"18446744073709551615", UINT64_MAX},
      {" 3", {}},   {"3 ", {}},  {"", {}},    {"+", {}},
      {"-3", {}},   {"-0", {}},  {"3.0", {}}, {"18446744073709551616", {}},
      {"0x10", {}}, {"++3", {}},
  };
  for (const auto& c : cases) {
    env_.set("CI_NODE_TOTAL", c.value);
    auto n = get_num_from_env("CI_NODE_TOTAL");
    if (c.number) {
      ASSERT_OK(n) << c.value;
      EXPECT_EQ(*n, *c.number);
    } else {
      ASSERT_FALSE(n) << c.value;
      EXPECT_EQ(n.error().to_string(), "CI_NODE_TOTAL is not a number");
    }
  }
  env_.unset("CI_NODE_TOTAL");
  EXPECT_EQ(get_num_from_env("CI_NODE_TOTAL").error().to_string(), "CI_NODE_TOTAL env var is not set");
  // The byte 0xff occurs in no valid UTF-8 text, and such a value is reported as not set, not as a
  // malformed number.
  env_.set("CI_NODE_TOTAL", "\xff");
  EXPECT_EQ(get_num_from_env("CI_NODE_TOTAL").error().to_string(), "CI_NODE_TOTAL env var is not set");
}

TEST(DefaultWorkers, SixtyPercentRoundedUpInSinglePrecision) {
  // Four cores give 2.4, rounded up to 3, and zero cores still give one worker. 25 shows the
  // single precision: the float nearest 0.6 is slightly above it, so the product lands just over
  // 15 and rounds up to 16, while for 10 cores it comes out as exactly 6.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {4, 3}, {8, 5}, {10, 6}, {16, 10}, {25, 16}};
  for (auto [cores, workers] : cases) EXPECT_EQ(ParallelConfig::default_workers(cores), workers) << cores;
}

TEST_F(CiVars, StandaloneUnlessGitlabSaysExactlyTrue) {
  const uint64_t cores = *available_parallelism();
  for (const char* gitlab : {"", "TRUE", "1", "yes"}) {
    if (*gitlab) env_.set("GITLAB_CI", gitlab);
    // These describe a valid node 2 of 3, so a standalone result can come only from the GITLAB_CI
    // value.
    env_.set("CI_NODE_INDEX", "2");
    env_.set("CI_NODE_TOTAL", "3");
    env_.set("CI_PIPELINE_ID", "99");
    auto c = ParallelConfig::create(std::nullopt);
    ASSERT_OK(c);
    EXPECT_TRUE(c->session_id.starts_with("quon:standalone:")) << gitlab;
    EXPECT_EQ(c->session_id.size(), std::string_view("quon:standalone:").size() + 36);
    EXPECT_EQ(c->num_cores, cores);
    EXPECT_EQ(c->node_index, 0u);
    EXPECT_EQ(c->total_nodes, 1u);
    EXPECT_EQ(c->workers_per_node, ParallelConfig::default_workers(cores));
  }
  auto with_override = ParallelConfig::create(7);
  ASSERT_OK(with_override);
  EXPECT_EQ(with_override->workers_per_node, 7u);
  // Each standalone configuration draws its own session id, so two made in a row must differ.
  EXPECT_NE(ParallelConfig::default_config().session_id, ParallelConfig::default_config().session_id);
}

TEST_F(CiVars, GitlabParallelJob) {
  const uint64_t cores = *available_parallelism();
  env_.set("GITLAB_CI", "true");
  env_.set("CI_NODE_INDEX", "2");
  env_.set("CI_NODE_TOTAL", "+3");
  env_.set("CI_PIPELINE_ID", "99");
  auto c = ParallelConfig::create(std::nullopt);
  ASSERT_OK(c);
  // CI_NODE_INDEX counts from 1, so 2 becomes node_index 1. Workers default to the full core count
  // here, not to the 60 percent of a standalone run. The session id is built from the pipeline id,
  // which lets the nodes of one pipeline arrive at the same id.
  EXPECT_EQ(*c, (ParallelConfig{"quon:gitlab:pipeline:99", cores, 1, 3, cores}));
  EXPECT_EQ(ParallelConfig::create(4)->workers_per_node, 4u);
}

TEST_F(CiVars, GitlabErrorsAndFallbacks) {
  struct Case {
    const char* index;  // null: unset
    const char* total;
    const char* pipeline;
    std::optional<uint64_t> workers;
    const char* error;  // null: a standalone configuration
  };
  // A missing or unusable index falls back to standalone, but once the index is valid, a bad total
  // or pipeline is an error. A total of 0 needs no check of its own, since the smallest index, 1,
  // is already above it. In the last row the worker total, twice the largest 64-bit value, does
  // not fit in 64 bits.
  const Case cases[] = {
      {nullptr, "3", "99", {}, nullptr},  // no index: standalone
      {"x", "3", "99", {}, nullptr},      // malformed index: standalone
      {"0", "3", "99", {}, nullptr},      // GitLab counts from 1
      {"2", nullptr, "99", {}, "CI_NODE_TOTAL env var is not set"},
      {"2", " 3", "99", {}, "CI_NODE_TOTAL is not a number"},
      {"2", "3", nullptr, {}, "CI_PIPELINE_ID env var is not set"},
      {"4", "3", "99", {}, "CI_NODE_INDEX 4 is above CI_NODE_TOTAL 3"},
      {"1", "0", "99", {}, "CI_NODE_INDEX 1 is above CI_NODE_TOTAL 0"},
      {"1", "3", "99", 0, "workers per node must be at least 1"},
      {"1", "18446744073709551615", "99", 2, "too many workers: 18446744073709551615 nodes of 2 workers"},
  };
  env_.set("GITLAB_CI", "true");
  for (const auto& c : cases) {
    ScopedEnv local;
    // All three are set or removed on each turn, so no case sees values left by the one before.
    for (auto [name, value] : {std::pair{"CI_NODE_INDEX", c.index}, std::pair{"CI_NODE_TOTAL", c.total},
                               std::pair{"CI_PIPELINE_ID", c.pipeline}}) {
      if (value)
        local.set(name, value);
      else
        local.unset(name);
    }
    log::Capture quiet;
    auto cfg = ParallelConfig::create(c.workers);
    if (c.error) {
      ASSERT_FALSE(cfg) << c.error;
      EXPECT_EQ(cfg.error().to_string(), c.error);
    } else {
      ASSERT_OK(cfg);
      EXPECT_TRUE(cfg->session_id.starts_with("quon:standalone:"));
      EXPECT_EQ(cfg->total_nodes, 1u);
    }
  }
}

TEST(CalcAffinity, SpreadsSlotsOverEveryOtherCpu) {
  struct Case {
    uint64_t cores, workers_per_node, worker, first;
    std::vector<uint64_t> cpus;
  };
  const std::vector<uint64_t> all8 = {0, 1, 2, 3, 4, 5, 6, 7};
  // A worker's slot is its number modulo workers_per_node, and its CPU is first + 2 * slot. With 8
  // cores, slot 3 gets CPU 6; slot 4 would need CPU 8, so it gets all CPUs from first on. With
  // first at 6, slot 1 passes the end too and gets 6 and 7. A first at or above the core count
  // leaves an empty list.
  const Case cases[] = {
      {8, 6, 0, 0, {0}},    {8, 6, 1, 0, {2}},    {8, 6, 3, 0, {6}},    {8, 6, 4, 0, all8},
      {8, 6, 5, 0, all8},   {8, 6, 9, 0, {6}},  // worker 9 is slot 3 of node 1
      {2, 4, 0, 0, {0}},    {2, 4, 1, 0, {0, 1}}, {2, 4, 3, 0, {0, 1}}, {8, 6, 0, 6, {6}},
      {8, 6, 1, 6, {6, 7}}, {8, 6, 0, 8, {}},     {8, 6, 0, 9, {}},
  };
  for (const auto& c : cases) {
    ParallelConfig cfg{"s", c.cores, 0, 1, c.workers_per_node};
    EXPECT_EQ(cfg.calc_affinity(c.worker, c.first), c.cpus) << c.cores << " " << c.worker << " " << c.first;
  }
}

// The id is fixed because the tests below compare its text form,
// 12345678-9abc-4def-8123-456789abcdef; changing the bytes means changing those strings.
JobRef some_job() {
  JobRef job;
  job.id.bytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  job.pretty_id = "j0101.0";
  job.start_time = UtcTime(std::chrono::seconds(1'700'000'000));
  return job;
}

TEST(ParallelSessionCodec, RoundTripAndBooleanBytes) {
  ParallelSession s{"[::1]:7100", 2, 3, some_job(), true, false, {}};
  const auto bytes = s.encode();
  auto back = ParallelSession::decode(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);
  // The two booleans are the last two bytes.
  for (size_t from_end : {size_t{1}, size_t{2}}) {
    auto bad = bytes;
    // A boolean byte must be 0 or 1; the decoder has to refuse 2 and not read it as true.
    bad[bad.size() - from_end] = 2;
    EXPECT_FALSE(ParallelSession::decode(bad)) << from_end;
  }
}

// The value starts with the kind of connection, and a tunnel also appends the job id after the
// address. An old master address is replaced, and the other variables stay as they were.
TEST(ParallelSessionEnv, MasterAddressForChildren) {
  std::map<std::string, std::string> env = {{"QUON_MASTER_ADDR", "old"}, {"PATH", "/bin"}};
  ParallelSession direct{"[::1]:7100", 0, 1, some_job(), false, false, {}};
  direct.fill_subproc_env(env);
  EXPECT_EQ(env.at("QUON_MASTER_ADDR"), "direct:[::1]:7100");
  EXPECT_EQ(env.at("PATH"), "/bin");
  ParallelSession tunnel{"https://relay.example:8443", 0, 1, some_job(), false, true, {}};
  tunnel.fill_subproc_env(env);
  EXPECT_EQ(env.at("QUON_MASTER_ADDR"), "tunnel:https://relay.example:8443:12345678-9abc-4def-8123-456789abcdef");
}

// Waits for the hub to report one hello.
std::optional<hub::HelloMsg> await_hello(hub::Hub& h) {
  // Fifty polls of up to 200 ms bound the wait at about ten seconds, so a lost hello fails the
  // test and does not hang it. Events of other kinds are dropped, and a poll error ends the wait
  // at once.
  for (int i = 0; i < 50; ++i) {
    auto events = h.poll(std::chrono::milliseconds(200), {});
    if (!events) return std::nullopt;
    for (auto& e : *events) {
      if (auto* hello = e.get_if<hub::PollEvent::Hello>()) return hello->hello;
    }
  }
  return std::nullopt;
}

// The port of `addr` ("host:port").
uint16_t port_of(const std::string& addr) {
  // Searches from the end because an IPv6 host contains colons itself: [::1]:7100 gives 7100.
  return static_cast<uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
}

TEST(NewMaster, OneNodeListensOnLoopbackAndTakesTheNextFreePort) {
  // Hold a port, so that the master must step over it.
  const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is left at 0, so the kernel picks a free one, which getsockname then reads. Binding
  // is enough to hold it; no listen is needed.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t busy = ntohs(a.sin6_port);
  if (busy == 65535) GTEST_SKIP() << "no port above the held one";

  env::EnvConfig e;
  e.master_default_port = busy;
  log::Capture logs;
  // The holder is closed only after this call, so the port stays taken during the whole bind loop.
  auto master = new_master(testing::insecure_role(e), ParallelConfig{"s", 4, 0, 1, 2}, some_job(), true);
  ::close(holder);
  ASSERT_OK(master);
  const ParallelSession& s = master->session;
  EXPECT_TRUE(s.master_addr.starts_with("[::1]:")) << s.master_addr;
  // Not compared with busy + 1, since that port may be taken as well.
  EXPECT_GT(port_of(s.master_addr), busy);
  EXPECT_EQ(s.job, some_job());
  EXPECT_FALSE(s.finished);
  EXPECT_FALSE(s.tunnel);
  EXPECT_EQ(s.total_nodes, 1u);
  // The first retry goes from busy to busy + 1 whatever port is bound in the end, so this line is
  // certain to be logged. 98 is EADDRINUSE on Linux.
  EXPECT_TRUE(logs.contains(fmt::format(
      "Worker master cannot bind to port {}, trying port {}: Address already in use (os error 98)", busy, busy + 1)));

  // A worker reaches the hub at the announced address.
  hub::direct::DirectSocketFactory factory(s.master_addr, true, s.secret);
  const auto hello_data = ClientHelloData{1, ClientType::Pytest, 2, 3}.encode();
  auto conn = factory.connect(hub::ClientKey::worker(4), hello_data);
  ASSERT_OK(conn);
  auto hello = await_hello(*master->hub);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->key, hub::ClientKey::worker(4));
  EXPECT_EQ(hello->data, hello_data);
}

TEST(NewMaster, SeveralNodesAnnounceTheHostsAddress) {
  env::EnvConfig e;
  e.master_default_port = 0;  // any free port
  auto master = new_master(testing::insecure_role(e), ParallelConfig{"s", 4, 1, 3, 2}, some_job(), true);
  // A host name with several addresses is a trait of the machine running the test, so it skips and
  // does not fail.
  if (!master && master.error().to_string().starts_with("Multiple IP addresses"))
    GTEST_SKIP() << master.error().to_string();
  ASSERT_OK(master);
  EXPECT_FALSE(master->session.master_addr.starts_with("[::1]")) << master->session.master_addr;
  // The configured port was 0, so this shows that the announced port is read back from the socket.
  EXPECT_NE(port_of(master->session.master_addr), 0);
  EXPECT_EQ(master->session.node_index, 1u);
  EXPECT_EQ(master->session.total_nodes, 3u);

  // Connecting through the announced address also shows that the listener accepts connections
  // there, not just on loopback.
  hub::direct::DirectSocketFactory factory(master->session.master_addr, true, master->session.secret);
  auto conn = factory.connect(hub::ClientKey::vassal(2), {});
  ASSERT_OK(conn);
  auto hello = await_hello(*master->hub);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->key, hub::ClientKey::vassal(2));
}

TEST(NewMaster, TunnelNeedsTlsAndATransport) {
  env::EnvConfig e;
  e.use_web_tunnel = true;
  e.web_addr = "https://relay.example:8443";
  const ParallelConfig cfg{"s", 4, 0, 2, 2};

  testing::FakeTunnel tunnel;
  auto insecure = new_master(testing::insecure_role(e), cfg, some_job(), true, &tunnel);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().to_string(), "tunnels require TLS (not supported in insecure mode)");
  // The TLS check comes before the transport is touched, so no factory was made.
  EXPECT_EQ(tunnel.factories, 0);

  const env::RoleConfig role = testing::tls_role(e);
  // With TLS in place the first check passes, and the omitted transport, null by default, is what
  // fails.
  auto no_transport = new_master(role, cfg, some_job(), true);
  ASSERT_FALSE(no_transport);
  EXPECT_EQ(no_transport.error().to_string(), "no WebSocket tunnel transport available");

  auto master = new_master(role, cfg, some_job(), true, &tunnel);
  ASSERT_OK(master);
  EXPECT_EQ(tunnel.web_addr, "https://relay.example:8443");
  EXPECT_EQ(tunnel.session_id, "12345678-9abc-4def-8123-456789abcdef");
  EXPECT_TRUE(tunnel.had_tls);
  // The relay's clients prove the session's new secret.
  EXPECT_EQ(tunnel.secret.size(), hub::SESSION_SECRET_LEN);
  EXPECT_EQ(master->session,
            (ParallelSession{"https://relay.example:8443", 0, 2, some_job(), false, true, tunnel.secret}));

  tunnel.factory_error = hub::Error::other("tunnel requires https:// (or no scheme), got ftp://x");
  // An error from making the factory comes back unchanged, while one from opening the hub gains
  // the "connecting to tunnel server" prefix.
  EXPECT_EQ(new_master(role, cfg, some_job(), true, &tunnel).error(), *tunnel.factory_error);
  // Must be cleared first, or the next call would stop at the factory and never reach the hub
  // error.
  tunnel.factory_error.reset();
  tunnel.hub_error = hub::Error::websocket("handshake refused");
  EXPECT_EQ(new_master(role, cfg, some_job(), true, &tunnel).error().to_string(),
            "connecting to tunnel server https://relay.example:8443: WebSocket error: handshake refused");
}

}  // namespace
}  // namespace quon::scheduler
