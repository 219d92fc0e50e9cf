#include "env/tls_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/log.hpp"

#include "env/runtime_init.hpp"
#include "env/testing/fixtures.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::env {
namespace {

namespace fs = std::filesystem;
using testing::cert_pem;
using testing::read_text;
using testing::shared_pki;
using testing::TempDir;
using testing::write_file;

// Callers that race for the first initialisation each return only once both
// libraries are ready: each creates a TLS context and an HTTP handle right
// after its call, and nothing reports a failure. (Data races inside the
// libraries are beyond what this test can observe: the sanitizer build runs
// ASan and UBSan, not a thread sanitizer.)
TEST(RuntimeInit, ConcurrentCallersAllFindBothLibrariesReady) {
  log::Capture errors(log::ERROR);
  std::atomic<int> waiting{8};
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();  // start together
      runtime_init();
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      CURL* curl = curl_easy_init();
      if (ctx && curl) ready.fetch_add(1);
      if (curl) curl_easy_cleanup(curl);
      SSL_CTX_free(ctx);
    });
  }
  for (std::thread& t : callers) t.join();
  runtime_init();  // later calls do nothing
  EXPECT_EQ(ready.load(), 8);
  EXPECT_TRUE(errors.events().empty());
}

TEST(TlsClientLoad, ReadsEachKeyFormat) {
  const auto& pki = shared_pki();
  struct Case {
    const char* dir;
    PrivateKeyFormat format;
    int key_type;
  };
  for (const Case& c :
       {Case{"pkcs1", PrivateKeyFormat::Pkcs1, EVP_PKEY_RSA}, Case{"sec1", PrivateKeyFormat::Sec1, EVP_PKEY_EC},
        Case{"pkcs8", PrivateKeyFormat::Pkcs8, EVP_PKEY_EC}}) {
    auto tls = TlsClient::load(pki.client_dir(c.dir));
    ASSERT_OK(tls) << c.dir;
    EXPECT_EQ(tls->private_key.format, c.format) << c.dir;
    EXPECT_EQ(EVP_PKEY_get_base_id(tls->certified_key->key.get()), c.key_type) << c.dir;
    ASSERT_EQ(tls->certified_key->chain.size(), 1u);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(tls->root_store.get())), 1);
    EXPECT_FALSE(tls->ca_cert.empty());
  }
}

// A copy of the pkcs8 client directory with one file replaced.
class TlsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"ca.crt", "tls.crt", "tls.key"})
      fs::copy_file(shared_pki().client_dir("pkcs8") / f, dir_ / f);
  }
  std::string message() {
    auto tls = TlsClient::load(dir_.path());
    EXPECT_FALSE(tls);
    return tls ? "" : tls.error().message();
  }
  infra::ErrorKind kind() { return TlsClient::load(dir_.path()).error().kind(); }
  TempDir dir_;
};

TEST_F(TlsDirTest, CaFileMustHoldExactlyOneCertificate) {
  const std::string d = dir_.path().string();
  std::string ca = read_text(dir_ / "ca.crt");
  write_file(dir_ / "ca.crt", ca + cert_pem(shared_pki().other_ca.get()));
  EXPECT_EQ(message(), "Expected exactly one CA cert in " + d + "/ca.crt, found 2");
  EXPECT_EQ(kind(), infra::ErrorKind::InvalidData);
  write_file(dir_ / "ca.crt", "");
  EXPECT_EQ(message(), "Expected exactly one CA cert in " + d + "/ca.crt, found 0");
  // Other sections do not count as certificates.
  write_file(dir_ / "ca.crt", read_text(dir_ / "tls.key") + ca);
  EXPECT_OK(TlsClient::load(dir_.path()));
}

TEST_F(TlsDirTest, FileErrorsKeepTheirKind) {
  fs::remove(dir_ / "ca.crt");
  std::string m = message();
  EXPECT_EQ(kind(), infra::ErrorKind::NotFound);
  EXPECT_TRUE(m.starts_with("Cannot read " + (dir_ / "ca.crt").string() + ": ")) << m;
  fs::create_directory(dir_ / "ca.crt");
  EXPECT_TRUE(message().starts_with("Cannot read " + (dir_ / "ca.crt").string() + ": ")) << message();
}

TEST_F(TlsDirTest, MalformedSectionsAndKeys) {
  // "{d}" stands for the directory.
  struct Case {
    const char* file;
    std::string content;
    std::string prefix;
    infra::ErrorKind kind;
  };
  const Case cases[] = {
      {"tls.key", "no key here\n", "Cannot parse TLS key: ", infra::ErrorKind::InvalidData},
      {"tls.key", read_text(dir_ / "tls.crt"), "Cannot parse TLS key: ", infra::ErrorKind::InvalidData},
      {"tls.key", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n",
       "Cannot parse TLS key: ", infra::ErrorKind::InvalidData},
      {"tls.key", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
       "Cannot load private key in {d}: ", infra::ErrorKind::Other},
      {"tls.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n",
       "Cannot parse TLS cert in {d}: ", infra::ErrorKind::InvalidData},
      {"ca.crt", "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n",
       "Cannot parse CA cert in {d}: ", infra::ErrorKind::InvalidData},
      {"ca.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "Cannot add CA cert in {d}: ", infra::ErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    TempDir copy;
    for (const char* f : {"ca.crt", "tls.crt", "tls.key"}) fs::copy_file(dir_ / f, copy / f);
    write_file(copy / c.file, c.content);
    auto tls = TlsClient::load(copy.path());
    ASSERT_FALSE(tls) << c.file << ": " << c.content;
    std::string want = c.prefix;
    if (size_t at = want.find("{d}"); at != std::string::npos) want.replace(at, 3, copy.path().string());
    EXPECT_TRUE(tls.error().message().starts_with(want)) << tls.error().message() << " vs " << want;
    EXPECT_EQ(tls.error().kind(), c.kind) << tls.error().message();
  }
  const std::string key = read_text(dir_ / "tls.key");
  // The first key section counts, whatever follows it.
  write_file(dir_ / "tls.key", key + "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_OK(TlsClient::load(dir_.path()));
}

}  // namespace
}  // namespace quon::env
