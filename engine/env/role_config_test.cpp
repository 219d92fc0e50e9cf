/*
 * Checks how a role's directory, TLS material, secret seed and web address come out of an
 * environment, and which servers the resulting TLS clients accept. Tests build a temporary home,
 * put in just the files a case needs, call create or load, and compare the result, the error or
 * the captured log lines. The certificate test goes further: it starts local stub servers and runs
 * real handshakes against them, so verification is judged by outcome and not only by settings.
 */
#include "env/role_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "env/testing/fixtures.hpp"
#include "infra/blake3.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::env {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::shared_pki;
using testing::TempDir;
using testing::write_file;

// The given home serves directly as env_home, so a role's files sit at home/<role name>. The web
// address already has the https scheme; tests that need another form overwrite it afterwards.
EnvConfig env_in(const fs::path& home, EnvType typ, bool insecure) {
  EnvConfig c;
  c.env_home = home;
  c.typ = typ;
  c.web_addr = "https://192.0.2.1:29111";
  c.kv_addr = "192.0.2.1:29120";
  c.insecure = insecure;
  return c;
}

// The target directories must be made first, because copy_file does not create them. It also
// throws when a target file exists, so use this once per target directory.
void copy_tls(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const char* f : {"ca.crt", "tls.crt", "tls.key"}) fs::copy_file(from / f, to / f);
}

TEST(RoleConfig, MissingTlsIsSkippedOnlyWhenInsecure) {
  TempDir home;
  log::Capture cap;
  // The home is empty, so reading ca.crt fails. The insecure flag turns that failure into a config
  // without certificates.
  auto local = RoleConfig::create(env_in(home.path(), EnvType::Local, true), COLLECTOR);
  ASSERT_OK(local);
  EXPECT_EQ(local->dir, home / "collector");
  EXPECT_EQ(local->tls_dir, home / "collector/tls");
  EXPECT_FALSE(local->has_certs());
  // Each builder returns success holding a null pointer here, which is different from an error.
  // Callers have to check both layers.
  EXPECT_EQ(*local->build_client_config(), nullptr);
  EXPECT_EQ(*local->dangerous_client_config(), nullptr);
  EXPECT_EQ(*local->service_client_config(), nullptr);
  EXPECT_EQ(local->resolve_client_cert(), nullptr);
  auto events = cap.events();
  ASSERT_GE(events.size(), 2u);
  // Only the start of the message is compared, since what follows the last colon is the reason for
  // the failed read. The skip must be the first event and the "Using env" line the last; others
  // may lie between.
  EXPECT_TRUE(events[0].message.starts_with("Skipping TLS for collector: Cannot read " +
                                            (home / "collector/tls/ca.crt").string() + ": "))
      << events[0].message;
  EXPECT_EQ(events[0].level, log::DEBUG);
  EXPECT_EQ(events[0].target, "quon_env::role_config");
  EXPECT_EQ(events.back().message, "Using env for role collector in " + (home / "collector").string());

  auto secure = RoleConfig::create(env_in(home.path(), EnvType::Kubernetes, false), COLLECTOR);
  ASSERT_FALSE(secure);
  EXPECT_EQ(secure.error().kind(), infra::ErrorKind::NotFound);
  EXPECT_TRUE(secure.error().message().starts_with("Cannot read " + (home / "collector/tls/ca.crt").string() + ": "));
}

TEST(RoleConfig, AnEarlierTlsAttemptIsUsedAsGiven) {
  TempDir home;
  // Good files are on disk, so a failure can only come from the outcome passed in. This shows that
  // create does not retry the load when it is handed one.
  copy_tls(shared_pki().client_dir("pkcs8"), home / "collector/tls");
  TlsOutcome failed = std::unexpected(infra::Error::invalid_data("earlier failure"));
  auto role = RoleConfig::create(env_in(home.path(), EnvType::Kubernetes, false), COLLECTOR, failed);
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().message(), "earlier failure");
  // The same directory without a handed-in outcome loads, which proves the files above were
  // usable.
  auto loaded = RoleConfig::create(env_in(home.path(), EnvType::Kubernetes, false), COLLECTOR);
  ASSERT_OK(loaded);
  EXPECT_TRUE(loaded->has_certs());
  RoleConfig copy = *loaded;
  EXPECT_EQ(copy.tls, loaded->tls);  // shared, not reloaded
}

TEST(RoleConfig, SecretSeed) {
  static constexpr RoleDef SECRET_ROLE{"worker", true, false};
  struct Case {
    std::optional<size_t> size;  // none: no file
    bool insecure;
    std::string error;  // the start of the message; empty: success
  };
  // 32 bytes is the shortest accepted seed file and 31 the longest refused. In insecure mode a
  // short or absent file is tolerated, but the role then has no seed.
  const Case cases[] = {
      {32, false, ""},
      {40, false, ""},
      {31, false, "Secret seed too short in "},
      {std::nullopt, false, "Cannot read secret seed from "},
      {31, true, ""},
      {std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    // TLS files are present in each case, so the seed alone decides whether create fails.
    copy_tls(shared_pki().client_dir("sec1"), home / "worker/tls");
    std::string content;
    // A repeating alphabet: 32 bytes give a to z followed by a to f. With no size the text stays
    // empty and no file is written below.
    for (size_t i = 0; i < c.size.value_or(0); ++i) content += static_cast<char>('a' + i % 26);
    if (c.size) write_file(home / "worker/secret_seed.bin", content);
    log::Capture cap;
    auto role = RoleConfig::create(env_in(home.path(), EnvType::DockerCompose, c.insecure), SECRET_ROLE);
    if (!c.error.empty()) {
      ASSERT_FALSE(role);
      EXPECT_TRUE(role.error().message().starts_with(c.error + (home / "worker/secret_seed.bin").string()))
          << role.error().message();
      // A file that is too short is bad data, while an absent one is not found; callers can tell
      // the two apart by kind.
      EXPECT_EQ(role.error().kind(), c.size ? infra::ErrorKind::InvalidData : infra::ErrorKind::NotFound);
      continue;
    }
    ASSERT_OK(role);
    if (c.size && *c.size >= 32) {
      ASSERT_TRUE(role->secret_seed);
      // The seed is the hash of the whole file, so for the 40-byte case the last 8 bytes count
      // too.
      EXPECT_EQ(*role->secret_seed, infra::blake3(content));
    } else {
      EXPECT_FALSE(role->secret_seed);
      bool logged = false;
      // Other events may be logged as well, so one matching message among them is enough.
      for (const auto& e : cap.events())
        logged |= e.message.starts_with("Insecure mode, no secret_seed required for worker: ");
      EXPECT_TRUE(logged);
    }
  }
  // A role without a secret never opens the file.
  TempDir home;
  fs::create_directories(home / "collector/secret_seed.bin");  // would fail to read
  EXPECT_OK(RoleConfig::create(env_in(home.path(), EnvType::Local, true), COLLECTOR));
}

TEST(RoleConfig, WebTunnelEnforcesHttps) {
  struct Case {
    std::string addr;
    bool enable;
    std::string want;
    bool warns;
  };
  const Case cases[] = {
      {"http://192.0.2.1:29111", true, "https://192.0.2.1:29111", true},
      {"HTTP://192.0.2.1", true, "HTTP://192.0.2.1", false},
      {"192.0.2.1:29111", true, "192.0.2.1:29111", false},
      {"https://h", true, "https://h", false},
      {"http://192.0.2.1:29111", false, "http://192.0.2.1:29111", false},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto role = RoleConfig::create(env_in(home.path(), EnvType::Local, true), COLLECTOR);
    ASSERT_OK(role);
    role->env.web_addr = c.addr;
    // Starts from the opposite value, so the check after the call proves that the flag is written
    // in both directions.
    role->env.use_web_tunnel = !c.enable;
    // Opened after create, whose own log lines would otherwise upset the exact event count.
    log::Capture cap;
    RoleConfig out = std::move(*role).with_web_tunnel(c.enable);
    EXPECT_EQ(out.env.web_addr, c.want);
    EXPECT_EQ(out.env.use_web_tunnel, c.enable);
    auto events = cap.events();
    ASSERT_EQ(events.size(), c.warns ? 1u : 0u) << c.addr;
    if (c.warns) {
      EXPECT_EQ(events[0].message, "Plain http scheme in web addr, https enforced: " + c.want);
      EXPECT_EQ(events[0].level, log::WARNING);
    }
  }
}

// Whether a TLS 1.3 handshake with 127.0.0.1:port succeeds under `config`.
bool handshake(const TlsClientConfig& config, int port, const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // The name goes to the TLS config only; the connection itself is to loopback whatever the name
  // says.
  auto ssl = config.new_ssl(name);
  bool ok = false;
  if (ssl) {
    // SSL_set_fd does not take ownership of the descriptor, so it is closed by hand below.
    SSL_set_fd(ssl->get(), fd);
    // In TLS 1.3 the client finishes before the server has judged the client certificate, so true
    // means that this side accepted the server.
    ok = SSL_connect(ssl->get()) == 1 && SSL_version(ssl->get()) == TLS1_3_VERSION;
    // Sends the close notice without waiting for the peer's. It must not be called after a failed
    // handshake.
    if (ok) SSL_shutdown(ssl->get());
  }
  // Expected failures leave entries in the thread's OpenSSL error queue, which could confuse the
  // next handshake.
  ERR_clear_error();
  ::close(fd);
  return ok;
}

TEST(RoleConfig, ClientConfigsVerifyServersAsTheirUsersNeed) {
  TempDir home;
  copy_tls(shared_pki().client_dir("pkcs1"), home / "collector/tls");
  auto role = RoleConfig::create(env_in(home.path(), EnvType::Kubernetes, false), COLLECTOR);
  ASSERT_OK(role);
  auto hub = role->build_client_config();
  auto service = role->service_client_config();
  auto dangerous = role->dangerous_client_config();
  // Tests the result and the pointer inside it, since a missing certificate in insecure mode
  // yields a successful null.
  ASSERT_TRUE(hub && *hub && service && *service && dangerous && *dangerous);
  EXPECT_EQ((*hub)->alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE((*service)->alpn().empty());
  EXPECT_TRUE((*hub)->has_client_cert());
  EXPECT_TRUE((*dangerous)->verifier().debug_string().starts_with("NoCertificateVerification("));

  struct Case {
    const char* server_cert;
    bool hub, service, dangerous;
  };
  // Another CA or an expired certificate is refused by both verifying configs and accepted only by
  // the dangerous one.
  const Case cases[] = {
      {"server_ip", true, true, true},
      {"server_fallback", false, true, true},  // only the daemon-style verifier knows the fixed name
      {"server_other_ca", false, false, true},
      {"server_expired", false, false, true},
  };
  for (const auto& c : cases) {
    auto stub = testing::start_stub(&shared_pki(), {.server_cert = c.server_cert, .require_client_cert = true});
    EXPECT_EQ(handshake(**hub, stub->port(), "127.0.0.1"), c.hub) << c.server_cert;
    EXPECT_EQ(handshake(**service, stub->port(), "127.0.0.1"), c.service) << c.server_cert;
    EXPECT_EQ(handshake(**dangerous, stub->port(), "127.0.0.1"), c.dangerous) << c.server_cert;
  }

  // Opting out of verification is explicit.
  RoleConfig opted = *role;
  // Set on a copy, before its service config is built. The same foreign-CA server was refused by
  // the service config in the table above.
  opted.skip_service_cert_verification = true;
  auto stub = testing::start_stub(&shared_pki(), {.server_cert = "server_other_ca", .require_client_cert = true});
  EXPECT_TRUE(handshake(**opted.service_client_config(), stub->port(), "127.0.0.1"));
}

TEST(RoleConfig, LoadFindsTheRoleInTheEnvironmentHome) {
  TempDir home;
  ScopedEnv env;
  // Both settings must be in place before load, which here finds its home at .quon/run.env under
  // HOME.
  env.clear_quon_vars();
  env.set("HOME", home.path().string());
  fs::path env_home = home / ".quon/run.env";
  copy_tls(shared_pki().client_dir("sec1"), env_home / "collector/tls");
  auto role = RoleConfig::load(COLLECTOR, true);
  ASSERT_OK(role);
  EXPECT_EQ(role->env.typ, EnvType::Offline);
  EXPECT_EQ(role->dir, env_home / "collector");
  EXPECT_TRUE(role->has_certs());
  // An environment failure wins over the TLS failure.
  fs::remove_all(env_home / "collector");
  // Removing the role directory also removed its TLS files, so both checks could fail; the message
  // shows which one is reported.
  auto failed = RoleConfig::load(COLLECTOR, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Incomplete config at ")) << failed.error().message();
}

}  // namespace
}  // namespace quon::env
