/*
 * Checks which server certificates the verifiers accept, first by calling verify_server_cert
 * directly, then through real handshakes that HttpClient makes with a stub server. Certificates,
 * keys and the CA come from one shared fixture, and tables pair a certificate with a host name and
 * the expected outcome. The direct cases also compare captured log events, because the result
 * alone does not show that a certificate passed under the fallback name. The later tests cover the
 * client's own key and certificate and the removal of user information from URLs.
 */
#include "env/extra_tls_verifier.hpp"

#include <gtest/gtest.h>

#include "env/deployment.hpp"
#include "env/http_client.hpp"
#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::env {
namespace {

using testing::shared_pki;
using Kind = CertificateError::Kind;

// X509_STORE_add_cert takes its own reference to `ca`, so the caller keeps ownership of its
// pointer and the store may outlive it.
RootStore store_with(X509* ca) {
  RootStore store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca);
  return store;
}

TEST(ExtraTlsVerifier, AcceptsAndRefusesByChainAndName) {
  const auto& pki = shared_pki();
  auto verifier = ExtraTlsVerifier::create(store_with(pki.ca.get()));
  ASSERT_OK(verifier);
  EXPECT_EQ((*verifier)->allowed_host, DAEMON_TLS_SERVER_NAME);
  const std::string fallback(DAEMON_TLS_SERVER_NAME);
  // `refused` and `log` vary independently: a certificate can be accepted silently, accepted with
  // a message after the fallback, refused silently, or refused with a message after both names
  // failed.
  struct Case {
    X509* cert;
    std::string name;
    std::optional<Kind> refused;  // none: accepted
    std::string log;              // the one expected log message, if any
  };
  const Case cases[] = {
      {pki.server_ip.get(), "127.0.0.1", {}, ""},
      {pki.server_ip.get(), "localhost", {}, ""},
      {pki.server_ip.get(), "[127.0.0.1]", {}, ""},
      {pki.server_fallback.get(), fallback, {}, ""},
      // The fixed name stands in for addresses, loopback and host-gateway names.
      {pki.server_fallback.get(),
       "127.0.0.1",
       {},
       "Certificate verification succeeded for fallback hostname '" + fallback +
           "' after failure for server name '127.0.0.1'"},
      {pki.server_fallback.get(),
       "::1",
       {},
       "Certificate verification succeeded for fallback hostname '" + fallback +
           "' after failure for server name '::1'"},
      {pki.server_fallback.get(),
       "192.0.2.7",
       {},
       "Certificate verification succeeded for fallback hostname '" + fallback +
           "' after failure for server name '192.0.2.7'"},
      {pki.server_fallback.get(),
       "LocalHost.",
       {},
       "Certificate verification succeeded for fallback hostname '" + fallback +
           "' after failure for server name 'LocalHost.'"},
      {pki.server_fallback.get(),
       std::string(HOST_GATEWAY_NAME),
       {},
       "Certificate verification succeeded for fallback hostname '" + fallback + "' after failure for server name '" +
           std::string(HOST_GATEWAY_NAME) + "'"},
      // ... but not for any other name: no second attempt.
      {pki.server_fallback.get(), "example.test", Kind::NotValidForName, ""},
      {pki.server_fallback.get(), "", Kind::NotValidForName, ""},
      // Neither name fits: the second error is returned and logged.
      {pki.server_other_name.get(), "127.0.0.1", Kind::NotValidForName,
       "Certificate verification failed for both server name '127.0.0.1' and fallback '" + fallback +
           "': certificate not valid for name \"" + fallback + "\"; certificate is only valid for \"elsewhere.test\""},
      // Chain faults are returned at once.
      {pki.server_expired.get(), "127.0.0.1", Kind::Expired, ""},
      {pki.server_other_ca.get(), "127.0.0.1", Kind::UnknownIssuer, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps one case's events out of the next one's count.
    log::Capture cap;
    auto r = (*verifier)->verify_server_cert(c.cert, nullptr, c.name, {}, std::time(nullptr));
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      // Reading error() is valid here because the ASSERT above leaves the test when the result
      // holds a value.
      EXPECT_EQ(r.error().kind, *c.refused) << c.name << ": " << r.error().message;
    } else {
      EXPECT_OK(r) << c.name;
    }
    auto events = cap.events();
    // An empty `log` demands silence, not just the absence of a certain message. `events[0]` in
    // the failure text is evaluated only when the expectation fails, that is, when there is at
    // least one event.
    if (c.log.empty()) {
      EXPECT_TRUE(events.empty()) << c.name << ": " << events[0].message;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].message, c.log);
      EXPECT_EQ(events[0].target, "quon_env::extra_tls_verifier");
      EXPECT_EQ(events[0].level, c.refused ? log::ERROR : log::INFO);
    }
  }
}

// Uses the same certificate and address that ExtraTlsVerifier accepts in the test above. The
// refusal here shows that the second attempt belongs to ExtraTlsVerifier and not to the verifier
// it wraps.
TEST(ExtraTlsVerifier, PlainVerifierHasNoFallbackAndNoCommonName) {
  const auto& pki = shared_pki();
  auto web = WebPkiVerifier::create(store_with(pki.ca.get()));
  ASSERT_OK(web);
  auto r = (*web)->verify_server_cert(pki.server_fallback.get(), nullptr, "127.0.0.1", {}, std::time(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::NotValidForName);
  // server_other_name carries "127.0.0.1" only as its common name.
  EXPECT_FALSE((*web)->verify_server_cert(pki.server_other_name.get(), nullptr, "127.0.0.1", {}, std::time(nullptr)));
  // The time given is the time checked: an expired certificate was valid before.
  EXPECT_TRUE(
      (*web)->verify_server_cert(pki.server_expired.get(), nullptr, "127.0.0.1", {}, std::time(nullptr) - 36 * 3600));
}

// A store without certificates must be refused when the verifier is created, before any handshake
// depends on it.
TEST(ExtraTlsVerifier, NeedsATrustAnchorAndPrintsItsFields) {
  RootStore empty(X509_STORE_new(), X509_STORE_free);
  auto none = ExtraTlsVerifier::create(empty);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("Cannot build server verifier: ")) << none.error().message();
  auto v = ExtraTlsVerifier::create(store_with(shared_pki().ca.get()));
  ASSERT_OK(v);
  // The count of 1 is the single CA that store_with added. The text is compared whole, so a change
  // to the printed form has to be made here too.
  EXPECT_EQ((*v)->debug_string(), "ExtraTlsVerifier { inner: WebPkiVerifier { roots: 1 }, allowed_host: \"" +
                                      std::string(DAEMON_TLS_SERVER_NAME) + "\" }");
}

TEST(HostNames, LoopbackAndFallbackEligibility) {
  struct Case {
    const char* host;
    bool ip, loopback, fallback;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, true},
      {"127.8.9.10", true, true, true},
      {"[::1]", true, true, true},
      {"::ffff:127.0.0.1", true, true, true},
      {"10.0.0.5", true, false, true},
      {"localhost", false, true, true},
      {"api.localhost", false, true, true},
      {"localhost.example", false, false, false},
      {"host.docker.internal", false, false, true},
      {"example.test", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ip_literal(c.host), c.ip) << c.host;
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
    EXPECT_EQ(fallback_name_allowed(c.host), c.fallback) << c.host;
  }
}

// The same rules in real TLS 1.3 handshakes with the stand-in daemon, which
// requires a client certificate from the role's CA.
TEST(ExtraTlsVerifier, HandshakesWithATls13Server) {
  const auto& pki = shared_pki();
  auto tls = TlsClient::load(pki.client_dir("pkcs8"));
  ASSERT_OK(tls);
  // The verifier shares the root store loaded with the client's material, so one CA file decides
  // which servers are trusted.
  auto verifier = ExtraTlsVerifier::create(tls->root_store);
  ASSERT_OK(verifier);
  // One client serves all the cases. HttpClient::get makes a new curl handle for each request, so
  // no connection accepted in one case is reused in the next.
  auto client = http_client(*tls, *verifier);
  ASSERT_OK(client);
  struct Case {
    const char* server_cert;
    const char* host;
    // Only a part of the error is matched, because HttpClient::get joins curl's text with further
    // details.
    const char* refusal;  // a text of the error, or null when accepted
  };
  const Case cases[] = {
      {"server_ip", "127.0.0.1", nullptr},
      {"server_ip", "localhost", nullptr},
      {"server_fallback", "127.0.0.1", nullptr},
      {"server_fallback", "localhost", nullptr},
      {"server_expired", "127.0.0.1", "certificate has expired"},
      {"server_other_ca", "127.0.0.1", "unable to get local issuer certificate"},
      {"server_other_name", "127.0.0.1", "certificate not valid for name"},
  };
  for (const auto& c : cases) {
    // The stub gets its certificate when it starts, so each case needs its own stub and asks it
    // for its port.
    auto stub = testing::start_stub(&pki, {.server_cert = c.server_cert, .require_client_cert = true});
    auto r = client->get(fmt::format("https://{}:{}/health", c.host, stub->port()));
    if (!c.refusal) {
      ASSERT_OK(r) << c.server_cert << " " << c.host;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r) << c.server_cert << " " << c.host;
      EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
    }
  }
}

// Loads the client's material from three directories, one for each key encoding, and expects the
// same stub to accept each of them.
TEST(ExtraTlsVerifier, EveryClientKeyFormatAuthenticates) {
  const auto& pki = shared_pki();
  auto stub = testing::start_stub(&pki, {.server_cert = "server_ip", .require_client_cert = true});
  for (const char* format : {"pkcs1", "sec1", "pkcs8"}) {
    auto tls = TlsClient::load(pki.client_dir(format));
    ASSERT_OK(tls) << format;
    // Without a verifier argument http_client builds a WebPkiVerifier, which has no fallback name.
    // That is enough here because the stub's certificate is itself valid for 127.0.0.1.
    auto client = http_client(*tls);
    ASSERT_OK(client) << format;
    auto r = client->get(fmt::format("https://127.0.0.1:{}/health", stub->port()));
    ASSERT_OK(r) << format;
    EXPECT_EQ(r->status, 200);
  }
  // Without a client certificate the server ends the connection.
  HttpClient anonymous;
  EXPECT_FALSE(anonymous.get(fmt::format("https://127.0.0.1:{}/health", stub->port())));
}

// Pairs the certificate from one client directory with the key from another. Loading succeeds,
// since each file is readable by itself; the mismatch shows only when http_client configures the
// two together.
TEST(HttpClient, RefusesAClientKeyThatDoesNotMatchItsCertificate) {
  const auto& pki = shared_pki();
  testing::TempDir dir;
  for (const char* f : {"ca.crt", "tls.crt"}) std::filesystem::copy_file(pki.client_dir("sec1") / f, dir / f);
  std::filesystem::copy_file(pki.client_dir("pkcs8") / "tls.key", dir / "tls.key");
  auto tls = TlsClient::load(dir.path());
  ASSERT_OK(tls);
  auto client = http_client(*tls);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message().starts_with("Cannot configure client certificate: "))
      << client.error().message();
}

// Only an "@" before the first "/", "?" or "#" ends user information. The one in "q=a@b" and the
// one in "/p@x" therefore stay, and the second case shows that no scheme is needed.
TEST(HttpClient, RedactsUserInformation) {
  EXPECT_EQ(redact_userinfo("https://u:secret@h:1/p?q=a@b"), "https://h:1/p?q=a@b");
  EXPECT_EQ(redact_userinfo("u:secret@h:1/p"), "h:1/p");
  EXPECT_EQ(redact_userinfo("http://h/p@x"), "http://h/p@x");
}

}  // namespace
}  // namespace quon::env
