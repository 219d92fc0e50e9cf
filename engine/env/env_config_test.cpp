#include "env/env_config.hpp"

#include <netdb.h>

#include <gtest/gtest.h>

#include "env/deployment.hpp"
#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::env {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::shared_pki;
using testing::TempDir;
using testing::write_file;

class EnvConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_quon_vars();
    env_.set("HOME", home_.path().string());
  }
  fs::path env_home() const { return home_ / ".quon/run.env"; }
  TempDir home_;
  ScopedEnv env_;
};

TEST_F(EnvConfigTest, FromEnvFile) {
  struct Case {
    std::string text;
    std::string error{};  // empty: success
    EnvType typ = EnvType::Offline;
    std::string web{}, kv{}, db{};
    bool insecure = false, tunnel = false, remote = false;
  };
  const Case cases[] = {
      {"ENV_TYPE = k8s\nWEB_ADDR=192.0.2.1:80\nKV_ADDR=192.0.2.2:9000\nINSECURE=1\n", "", EnvType::Kubernetes,
       "https://192.0.2.1:80", "192.0.2.2:9000", "", true},
      {"ENV_TYPE=local\nWEB_ADDR=192.0.2.1:80\nKV_ADDR=192.0.2.2:9000\nINSECURE=false\n", "", EnvType::Local,
       "http://192.0.2.1:80", "192.0.2.2:9000", "", true},
      {"ENV_TYPE=compose\nWEB_ADDR=http://"
       "w\nKV_ADDR=k:1\nCLICKHOUSE_HTTPS_ADDR=ch:8443\nINSECURE=TRUE\nWEB_TUNNEL=True\n"
       "IS_REMOTE=1\n",
       "", EnvType::DockerCompose, "http://w", "k:1", "https://ch:8443", false, false, true},
      {"ENV_TYPE=k8s\nWEB_ADDR=w\nKV_ADDR=k\nWEB_TUNNEL=true\nINSECURE=yes\n", "", EnvType::Kubernetes, "https://w",
       "k", "", false, true},
      {"ENV_TYPE=offline\nWEB_ADDR=w\nKV_ADDR=k\n", "Unknown ENV_TYPE: offline"},
      {"ENV_TYPE=Local\nWEB_ADDR=w\nKV_ADDR=k\n", "Unknown ENV_TYPE: Local"},
      // The completeness check comes before the type check.
      {"ENV_TYPE=bogus\nWEB_ADDR=w\n", "Incomplete config at {f} and QUON_URL not set"},
      {"", "Incomplete config at {f} and QUON_URL not set"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path file = dir / "services-client.env";
    write_file(file, c.text);
    log::Capture cap;
    auto r = EnvConfig::from_env_file(dir.path(), file);
    EXPECT_TRUE(cap.contains("Loading env file " + file.string()));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      std::string want = c.error;
      if (size_t at = want.find("{f}"); at != std::string::npos) want.replace(at, 3, file.string());
      EXPECT_EQ(r.error().message(), want);
      EXPECT_EQ(r.error().kind(),
                c.error.starts_with("Incomplete") ? infra::ErrorKind::NotFound : infra::ErrorKind::Other);
      continue;
    }
    ASSERT_OK(r) << c.text;
    EXPECT_EQ(r->typ, c.typ) << c.text;
    EXPECT_EQ(r->web_addr, c.web);
    EXPECT_EQ(r->kv_addr, c.kv);
    EXPECT_EQ(r->db_addr, c.db);
    EXPECT_EQ(r->insecure, c.insecure) << c.text;
    EXPECT_EQ(r->use_web_tunnel, c.tunnel) << c.text;
    EXPECT_EQ(r->is_remote, c.remote) << c.text;
    EXPECT_EQ(r->master_default_port, 40111);
    EXPECT_EQ(r->env_home, dir.path());
    EXPECT_EQ(r->public_url, "");
    EXPECT_EQ(r->db_name, "");
  }
}

TEST_F(EnvConfigTest, QuonVariablesOverrideTheFile) {
  TempDir dir;
  fs::path file = dir / "services-client.env";
  write_file(file, "ENV_TYPE=k8s\nWEB_ADDR=w\nKV_ADDR=192.0.2.2:9000\n");
  env_.set("QUON_KV_ADDR", "192.0.2.9:1");
  env_.set("QUON_IS_REMOTE", "1");
  env_.set("QUON_URL", "https://u:p@192.0.2.7");
  auto r = EnvConfig::from_env_file(dir.path(), file);
  ASSERT_OK(r);
  EXPECT_EQ(r->kv_addr, "192.0.2.9:1");
  EXPECT_TRUE(r->is_remote);
  EXPECT_EQ(r->public_url, "https://u:p@192.0.2.7");
  EXPECT_EQ(r->debug_string().find("u:p@"), std::string::npos) << r->debug_string();
  // A variable alone does not complete a missing file.
  auto missing = EnvConfig::from_env_file(dir.path(), dir / "absent.env");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), infra::ErrorKind::NotFound);
  // Values are taken untrimmed.
  env_.set("QUON_WEB_ADDR", " http://w ");
  EXPECT_EQ(EnvConfig::from_env_file(dir.path(), file)->web_addr, " http://w ");
}

TEST_F(EnvConfigTest, ServiceConfigFileDependsOnQuonHome) {
  TempDir service_home;
  write_file(service_home / "services.env", "ENV_TYPE=k8s\nWEB_ADDR=svc\nKV_ADDR=k\n");
  write_file(env_home() / "services-client.env", "ENV_TYPE=k8s\nWEB_ADDR=client\nKV_ADDR=k\n");
  auto plain = EnvConfig::new_for_service();
  ASSERT_OK(plain);
  EXPECT_EQ(plain->web_addr, "https://client");
  EXPECT_EQ(plain->env_home, env_home());
  env_.set("QUON_HOME", service_home.path().string());
  auto svc = EnvConfig::new_for_service();
  ASSERT_OK(svc);
  EXPECT_EQ(svc->web_addr, "https://svc");
  EXPECT_EQ(svc->env_home, service_home.path());
}

TEST(EnvConfigJson, ReadsTheAnswerBody) {
  const std::string good =
      R"({"typ":"compose","master_default_port":40111,"web_addr":"http://10.0.0.5:29111","kv_addr":"10.0.0.5:29120",)"
      R"("db_addr":"","use_web_tunnel":false,"public_url":"","insecure":true,"db_name":"quon","extra":[1,{"typ":2}]})";
  auto ok = parse_env_config_json(good);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->typ, EnvType::DockerCompose);
  EXPECT_EQ(ok->kv_addr, "10.0.0.5:29120");
  EXPECT_EQ(ok->db_name, "quon");
  EXPECT_TRUE(ok->insecure);
  EXPECT_FALSE(ok->is_remote);

  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string body;
    std::string error;  // a text of the error; empty: accepted
  };
  const Case cases[] = {
      {with(R"("db_name":"quon",)", R"("db_name":"quon","is_remote":true,)"), ""},
      {with(R"("master_default_port":40111)", R"("master_default_port":65535)"), ""},
      {with(R"("typ":"compose",)", ""), "missing field `typ`"},
      {with(R"("typ":"compose")", R"("typ":"Compose")"), "unknown variant `Compose`"},
      {with(R"("db_addr":"")", R"("db_addr":null)"), "invalid type for `db_addr`: null"},
      {with(R"("insecure":true)", R"("insecure":"true")"), "invalid type for `insecure`"},
      {with(R"("db_name":"quon",)", R"("db_name":"quon","is_remote":null,)"), "invalid type for `is_remote`"},
      {with(R"("master_default_port":40111)", R"("master_default_port":65536)"), "master_default_port"},
      {with(R"("master_default_port":40111)", R"("master_default_port":-1)"), "master_default_port"},
      {with(R"("master_default_port":40111)", R"("master_default_port":1.0)"), "master_default_port"},
      {with(R"("db_name":"quon",)", R"("db_name":"quon","kv_addr":"x",)"), "duplicate field `kv_addr`"},
      {"[]", "expected struct EnvConfig"},
      {"{", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_env_config_json(c.body);
    if (c.error.empty()) {
      EXPECT_OK(r) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(EnvConfigFixFor, RewritesAddressesByClientKindAndType) {
  struct Case {
    EnvType typ;
    ClientKind kind;
    std::string daemon_url;
    std::string web, kv, db;  // served
    std::string want_web, want_kv, want_db;
  };
  const std::string gw(HOST_GATEWAY_NAME);
  const Case cases[] = {
      {EnvType::DockerCompose, ClientKind::Internal, "https://192.0.2.7:29111", "http://10.0.0.5:29111",
       "10.0.0.5:29120", "", "http://10.0.0.5:29111", "10.0.0.5:29120", ""},
      {EnvType::DockerCompose, ClientKind::External, "https://192.0.2.7:29111", "https://10.0.0.5:29111",
       "10.0.0.5:29120", "x", "https://192.0.2.7:29111", "192.0.2.7:29120", "https://192.0.2.7:29111/clickhouse"},
      {EnvType::Kubernetes, ClientKind::External, "https://q.example:443", "https://web.svc:8443/api", "kv.svc:9000",
       "", "https://q.example:443/api", "q.example:443", "https://q.example:443/api/clickhouse"},
      {EnvType::Kubernetes, ClientKind::Internal, "https://q.example", "https://web.svc", "kv.svc:9000", "https://ch",
       "https://web.svc", "kv.svc:9000", "https://ch"},
      {EnvType::Offline, ClientKind::External, "http://h:1", "http://a:2", "a", "http://a:2", "http://a:2", "a",
       "http://a:2"},
      {EnvType::Local, ClientKind::External, "http://127.0.0.1:29111", "http://localhost:29111", "localhost:29120", "",
       "http://localhost:29111", "localhost:29120", "http://localhost:29111/clickhouse"},
      {EnvType::Local, ClientKind::Docker, "http://" + gw + ":29111", "http://localhost:29111", "localhost:29120",
       "http://localhost:29111/clickhouse", "http://" + gw + ":29111", gw + ":29120",
       "http://" + gw + ":29111/clickhouse"},
      {EnvType::DockerCompose, ClientKind::Docker, "http://" + gw + ":29111", "http://web:80", "kv:9000",
       "https://ch:8443/x", "http://" + gw + ":29111", gw + ":9000", "https://" + gw + ":8443/x"},
      // An empty ClickHouse address has no host to move.
      {EnvType::Kubernetes, ClientKind::Docker, "http://" + gw + ":29111", "http://web:80", "kv:9000", "",
       "http://" + gw + ":29111", gw + ":9000", ""},
  };
  for (const auto& c : cases) {
    EnvConfig in;
    in.typ = c.typ;
    in.web_addr = c.web;
    in.kv_addr = c.kv;
    in.db_addr = c.db;
    EnvConfig out = EnvConfig::fix_for(in, c.kind, c.daemon_url);
    EXPECT_EQ(out.web_addr, c.want_web) << c.daemon_url << " " << c.web;
    EXPECT_EQ(out.kv_addr, c.want_kv) << c.daemon_url << " " << c.kv;
    EXPECT_EQ(out.db_addr, c.want_db) << c.daemon_url << " " << c.db;
  }
}

TEST(EnvConfigFixFor, RealignsSchemesOfComposeAndK8sOnly) {
  EnvConfig c;
  c.typ = EnvType::DockerCompose;
  c.web_addr = "http://w:1";
  c.db_addr = "";
  c.realign_scheme_with("https://x");
  EXPECT_EQ(c.web_addr, "https://w:1");
  EXPECT_EQ(c.db_addr, "");
  c.db_addr = "https://d";
  c.realign_scheme_with("HTTPS://x");  // only the exact prefix counts
  EXPECT_EQ(c.web_addr, "http://w:1");
  EXPECT_EQ(c.db_addr, "http://d");
  c.typ = EnvType::Local;
  c.realign_scheme_with("https://x");
  EXPECT_EQ(c.web_addr, "http://w:1");
}

TEST_F(EnvConfigTest, OfflineNeedsNoFilesAndNoNetwork) {
  env_.set("QUON_URL", "http://192.0.2.1:1");  // never asked
  auto c = EnvConfig::new_for_client(true, nullptr);
  ASSERT_OK(c);
  EXPECT_EQ(c->typ, EnvType::Offline);
  EXPECT_EQ(c->web_addr, "http://localhost:29111");
  EXPECT_EQ(c->db_addr, "http://localhost:29111");
  EXPECT_EQ(c->kv_addr, "localhost");
  EXPECT_TRUE(c->insecure);
  EXPECT_EQ(c->env_home, env_home());
  EXPECT_EQ(c->debug_string(),
            "EnvConfig { env_home: \"" + env_home().string() +
                "\", typ: Offline, master_default_port: 40111, web_addr: \"http://localhost:29111\", kv_addr: "
                "\"localhost\", db_addr: \"http://localhost:29111\", use_web_tunnel: false, public_url: \"\", "
                "insecure: true, db_name: \"\", is_remote: false }");
}

TEST_F(EnvConfigTest, ClientWithoutQuonUrlReadsTheClientFile) {
  write_file(env_home() / "services-client.env", "ENV_TYPE=local\nWEB_ADDR=localhost:29111\nKV_ADDR=localhost:29120\n");
  auto c = EnvConfig::new_for_client(false, nullptr);
  ASSERT_OK(c);
  EXPECT_EQ(c->typ, EnvType::Local);
  EXPECT_EQ(c->web_addr, "http://localhost:29111");
}

// The daemon's answer, fetched from the stand-in daemon.
class EnvFromDaemonTest : public EnvConfigTest {
 protected:
  std::unique_ptr<testing::Child> serve(const std::string& body, testing::StubOptions o = {}) {
    write_file(dir_ / "config.json", body);
    o.config = dir_ / "config.json";
    o.request_log = dir_ / "requests.log";
    return testing::start_stub(&shared_pki(), o);
  }
  std::string requests() { return read_text(dir_ / "requests.log"); }
  TempDir dir_;
};

const char* const COMPOSE_BODY =
    R"({"typ":"compose","master_default_port":40111,"web_addr":"http://10.0.0.5:29111","kv_addr":"10.0.0.5:29120",)"
    R"("db_addr":"","use_web_tunnel":false,"public_url":"","insecure":true,"db_name":""})";
const char* const LOCAL_BODY =
    R"({"typ":"local","master_default_port":40111,"web_addr":"http://localhost:29111","kv_addr":"localhost:29120",)"
    R"("db_addr":"","use_web_tunnel":false,"public_url":"","insecure":true,"db_name":"","is_remote":false})";

TEST_F(EnvFromDaemonTest, ExternalClientOverHttp) {
  auto stub = serve(COMPOSE_BODY);
  std::string base = fmt::format("http://127.0.0.1:{}", stub->port());
  env_.set("QUON_URL", base + "?client=external");
  auto c = EnvConfig::new_for_client(false, nullptr);
  ASSERT_OK(c);
  EXPECT_EQ(requests(), "/getEnvConfig?client=external\n");
  EXPECT_EQ(c->typ, EnvType::DockerCompose);
  EXPECT_EQ(c->web_addr, base);
  EXPECT_EQ(c->kv_addr, "127.0.0.1:29120");
  EXPECT_EQ(c->db_addr, base + "/clickhouse");
  EXPECT_TRUE(c->insecure);  // every address is now on loopback
  EXPECT_EQ(c->env_home, env_home());
}

TEST_F(EnvFromDaemonTest, InsecureHoldsOnlyForLoopbackServices) {
  auto stub = serve(COMPOSE_BODY);
  env_.set("QUON_URL", fmt::format("http://localhost:{}?client=internal", stub->port()));
  log::Capture cap;
  auto c = EnvConfig::new_for_client(false, nullptr);
  ASSERT_OK(c);
  EXPECT_EQ(c->kv_addr, "10.0.0.5:29120");
  EXPECT_FALSE(c->insecure);
  bool warned = false;
  for (const auto& e : cap.events())
    warned |= e.level == log::WARNING && e.message.find("insecure") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(EnvFromDaemonTest, UnknownKindFallsBackToTheGatewayLookup) {
  auto stub = serve(LOCAL_BODY);
  std::string base = fmt::format("http://127.0.0.1:{}", stub->port());
  env_.set("QUON_URL", base + "?client=dockerx");
  addrinfo* res = nullptr;
  bool in_container = ::getaddrinfo(std::string(HOST_GATEWAY_NAME).c_str(), "0", nullptr, &res) == 0;
  if (res) ::freeaddrinfo(res);
  auto c = EnvConfig::new_for_client(false, nullptr);
  ASSERT_OK(c);
  EXPECT_EQ(requests(), in_container ? "/getEnvConfig?client=docker\n" : "/getEnvConfig?client=external\n");
  EXPECT_EQ(c->typ, EnvType::Local);
  EXPECT_EQ(c->db_addr, c->web_addr + "/clickhouse");
}

TEST_F(EnvFromDaemonTest, RefusedAnswersAndRequests) {
  auto failing = serve(LOCAL_BODY, {.status = 500});
  auto garbage = serve(R"({"typ":"local"})");
  struct Case {
    std::string quon_url;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {fmt::format("http://127.0.0.1:{}?client=internal", failing->port()),
       fmt::format("Failed to fetch env config from http://127.0.0.1:{}/getEnvConfig?client=internal: HTTP status 500",
                   failing->port())},
      {fmt::format("http://127.0.0.1:{}?client=internal", garbage->port()),
       "Failed to parse env config: missing field `master_default_port`"},
      // Nothing listens on port 1.
      {"http://user:secret@127.0.0.1:1?client=internal",
       "Failed to fetch env config from http://127.0.0.1:1/getEnvConfig?client=internal: "},
      // Plain http leaves this machine for nobody.
      {"http://192.0.2.7:1?client=external",
       "Failed to fetch env config from http://192.0.2.7:1/getEnvConfig?client=external: plain http"},
      {"192.0.2.7:1?client=external",
       "Failed to fetch env config from 192.0.2.7:1/getEnvConfig?client=external: plain http"},
  };
  for (const auto& c : cases) {
    env_.set("QUON_URL", c.quon_url);
    auto r = EnvConfig::new_for_client(false, nullptr);
    ASSERT_FALSE(r) << c.quon_url;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().kind(), infra::ErrorKind::Other);
  }
}

TEST_F(EnvFromDaemonTest, OverHttpsWithTheRoleCertificate) {
  const auto& pki = shared_pki();
  auto tls = TlsClient::load(pki.client_dir("sec1"));
  ASSERT_OK(tls);
  // The daemon's certificate carries only its fixed name; the client asks by address.
  auto stub = serve(COMPOSE_BODY, {.server_cert = "server_fallback", .require_client_cert = true});
  std::string base = fmt::format("https://127.0.0.1:{}", stub->port());
  env_.set("QUON_URL", base + "?client=external");
  auto c = EnvConfig::new_for_client(false, &*tls);
  ASSERT_OK(c);
  EXPECT_EQ(requests(), "/getEnvConfig?client=external\n");
  EXPECT_EQ(c->web_addr, base);  // the served http scheme realigned to https
  EXPECT_EQ(c->kv_addr, "127.0.0.1:29120");
  EXPECT_EQ(c->db_addr, base + "/clickhouse");

  // A daemon certificate from another CA is refused.
  auto rogue = serve(COMPOSE_BODY, {.server_cert = "server_other_ca", .require_client_cert = true});
  env_.set("QUON_URL", fmt::format("https://127.0.0.1:{}?client=external", rogue->port()));
  auto refused = EnvConfig::new_for_client(false, &*tls);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("unable to get local issuer certificate"), std::string::npos)
      << refused.error().message();
}

TEST_F(EnvConfigTest, LocalDaemonConfiguration) {
  auto c = EnvConfig::for_local_daemon(30000, 30001);
  ASSERT_OK(c);
  EXPECT_EQ(c->typ, EnvType::Local);
  EXPECT_EQ(c->web_addr, "http://localhost:30000");
  EXPECT_EQ(c->db_addr, "http://localhost:30000/clickhouse");
  EXPECT_EQ(c->kv_addr, "localhost:30001");
  EXPECT_EQ(c->env_home, home_ / ".quon/local.env");
  EXPECT_TRUE(c->insecure);
  EXPECT_EQ(c->master_default_port, 40111);
}

}  // namespace
}  // namespace quon::env
