// Fixtures for the env component's tests: temporary directories, scoped
// environment variables, certificates made at test time with OpenSSL, and the
// stand-in daemon of tests/servers run as a child process.
#pragma once

#include <fcntl.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "env/ossl.hpp"
#include "env/tls_client.hpp"
#include "infra/testing/support.hpp"

namespace quon::env::testing {

namespace fs = std::filesystem;

using quon::testing::python_exe;
using quon::testing::read_text;
using quon::testing::ScopedEnv;
using quon::testing::source_dir;
using quon::testing::TempDir;
using quon::testing::write_file;

// ---- certificates -----------------------------------------------------------

inline ossl::PkeyPtr make_ec_key() { return ossl::PkeyPtr(EVP_EC_gen("P-256")); }
inline ossl::PkeyPtr make_rsa_key() { return ossl::PkeyPtr(EVP_RSA_gen(2048)); }

struct CertSpec {
  std::string cn{};
  std::string san{};  // "DNS:a,IP:127.0.0.1", or empty
  long not_before = -3600;
  long not_after = 30L * 86400;
  bool is_ca = false;
};

inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (self-signed without issuer).
inline ossl::X509Ptr make_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* iss = issuer ? issuer : cert.get();
  add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (spec.is_ca) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth,clientAuth");
    if (!spec.san.empty()) add_ext(cert.get(), iss, NID_subject_alt_name, spec.san);
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) throw std::runtime_error("sign");
  return cert;
}

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

inline std::string cert_pem(X509* cert) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

// The key as PEM: PKCS#1 or SEC1 ("type-specific"), or PKCS#8.
inline std::string key_pem(EVP_PKEY* key, PrivateKeyFormat format) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (format == PrivateKeyFormat::Pkcs8) {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    if (!enc || OSSL_ENCODER_to_bio(enc, bio.get()) != 1) throw std::runtime_error("encode key");
    OSSL_ENCODER_CTX_free(enc);
  }
  return bio_text(bio.get());
}

// A CA, an unrelated CA, server certificates and client TLS directories,
// written once per test program into a temporary directory.
struct Pki {
  TempDir dir;
  ossl::PkeyPtr ca_key, other_ca_key, server_key;
  ossl::X509Ptr ca, other_ca;
  // Server certificates (key `server.key`): for 127.0.0.1 and localhost; for
  // the daemon's fixed name only; expired; from the unrelated CA.
  ossl::X509Ptr server_ip, server_fallback, server_expired, server_other_ca, server_other_name;

  fs::path ca_pem() const { return dir / "ca.crt"; }
  fs::path server_key_pem() const { return dir / "server.key"; }
  fs::path server_pem(const std::string& name) const { return dir / (name + ".crt"); }
  // A role's tls directory whose client key is in `format` ("pkcs1", "sec1", "pkcs8").
  fs::path client_dir(const std::string& format) const { return dir / ("client-" + format); }

  explicit Pki(std::string_view fallback_name) {
    ca_key = make_ec_key();
    other_ca_key = make_ec_key();
    server_key = make_ec_key();
    ca = make_cert({.cn = "quon test CA", .not_before = -7 * 86400, .is_ca = true}, ca_key.get(), nullptr, nullptr);
    other_ca = make_cert({.cn = "unrelated CA", .is_ca = true}, other_ca_key.get(), nullptr, nullptr);
    server_ip =
        make_cert({.cn = "daemon", .san = "IP:127.0.0.1,DNS:localhost"}, server_key.get(), ca.get(), ca_key.get());
    server_fallback = make_cert({.cn = "daemon", .san = "DNS:" + std::string(fallback_name)}, server_key.get(),
                                ca.get(), ca_key.get());
    server_expired =
        make_cert({.cn = "daemon", .san = "IP:127.0.0.1,DNS:localhost", .not_before = -2 * 86400, .not_after = -86400},
                  server_key.get(), ca.get(), ca_key.get());
    server_other_ca = make_cert({.cn = "daemon", .san = "IP:127.0.0.1,DNS:localhost"}, server_key.get(), other_ca.get(),
                                other_ca_key.get());
    server_other_name =
        make_cert({.cn = "127.0.0.1", .san = "DNS:elsewhere.test"}, server_key.get(), ca.get(), ca_key.get());
    write_file(ca_pem(), cert_pem(ca.get()));
    write_file(dir / "other_ca.crt", cert_pem(other_ca.get()));
    write_file(server_key_pem(), key_pem(server_key.get(), PrivateKeyFormat::Pkcs8));
    for (auto& [name, cert] :
         std::initializer_list<std::pair<const char*, X509*>>{{"server_ip", server_ip.get()},
                                                              {"server_fallback", server_fallback.get()},
                                                              {"server_expired", server_expired.get()},
                                                              {"server_other_ca", server_other_ca.get()},
                                                              {"server_other_name", server_other_name.get()}})
      write_file(server_pem(name), cert_pem(cert));
    struct Client {
      const char* dir;
      PrivateKeyFormat format;
      bool rsa;
    };
    for (const Client& c :
         {Client{"pkcs1", PrivateKeyFormat::Pkcs1, true}, Client{"sec1", PrivateKeyFormat::Sec1, false},
          Client{"pkcs8", PrivateKeyFormat::Pkcs8, false}}) {
      ossl::PkeyPtr key = c.rsa ? make_rsa_key() : make_ec_key();
      ossl::X509Ptr cert = make_cert({.cn = std::string("collector-") + c.dir}, key.get(), ca.get(), ca_key.get());
      write_client_dir(client_dir(c.dir), cert.get(), key.get(), c.format);
    }
  }

  void write_client_dir(const fs::path& d, X509* cert, EVP_PKEY* key, PrivateKeyFormat format) const {
    write_file(d / "ca.crt", cert_pem(ca.get()));
    write_file(d / "tls.crt", cert_pem(cert));
    write_file(d / "tls.key", key_pem(key, format));
  }
};

// ---- child processes ----------------------------------------------------------

// A child process whose standard output is read for a "PORT <n>" line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool wait_for_port = true) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
    if (wait_for_port) {
      std::string line = read_line();
      if (!line.starts_with("PORT ")) throw std::runtime_error("no PORT line from child: " + line);
      port_ = std::stoi(line.substr(5));
    }
  }
  ~Child() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

struct StubOptions {
  std::optional<fs::path> config{};
  int status = 200;
  int health_status = 200;
  std::optional<std::string> server_cert{};  // a name of Pki::server_pem
  bool require_client_cert = false;
  std::optional<fs::path> request_log{};
};

// The stand-in daemon (tests/servers/daemon_stub.py) on 127.0.0.1.
inline std::unique_ptr<Child> start_stub(const Pki* pki, const StubOptions& o) {
  std::vector<std::string> argv = {python_exe().string(),
                                   (source_dir() / "tests/servers/daemon_stub.py").string(),
                                   "--status",
                                   std::to_string(o.status),
                                   "--health-status",
                                   std::to_string(o.health_status),
                                   "--max-lifetime",
                                   "120"};
  if (o.config) argv.insert(argv.end(), {"--config", o.config->string()});
  if (o.request_log) argv.insert(argv.end(), {"--request-log", o.request_log->string()});
  if (o.server_cert) {
    argv.insert(argv.end(),
                {"--tls-cert", pki->server_pem(*o.server_cert).string(), "--tls-key", pki->server_key_pem().string()});
    if (o.require_client_cert) argv.insert(argv.end(), {"--client-ca", pki->ca_pem().string()});
  }
  return std::make_unique<Child>(argv);
}

}  // namespace quon::env::testing

#include "env/deployment.hpp"

namespace quon::env::testing {

// The certificates of this test program, made on first use.
inline const Pki& shared_pki() {
  static Pki pki(DAEMON_TLS_SERVER_NAME);
  return pki;
}

}  // namespace quon::env::testing
