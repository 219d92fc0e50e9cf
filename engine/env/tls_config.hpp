// A TLS client configuration: TLS 1.3 only, a server-certificate verifier, the
// role's client certificate (offered whenever the server asks, whatever issuers
// it names) and an optional ALPN list.
//
//   auto cfg = TlsClientConfig::create({verifier, tls.certified_key, {"h2", "http/1.1"}});
//   auto ssl = (*cfg)->new_ssl("192.0.2.1");   // SNI for DNS names; verified for that name
//
// The configuration is immutable and shared; `new_ssl` may be called from any
// thread. `apply` configures an SSL_CTX that another library made (libcurl's
// SSL_CTX callback): the verifier then checks the name given there.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/extra_tls_verifier.hpp"
#include "env/ossl.hpp"
#include "env/tls_client.hpp"
#include "infra/error.hpp"

namespace quon::env {

// Where the verifier of one SSL_CTX reports to: the name to verify when the
// connection does not carry its own, and the text of the last refusal.
struct VerifyTarget {
  std::shared_ptr<const ServerCertVerifier> verifier;
  std::string server_name;
  std::string last_error;
};

class TlsClientConfig {
 public:
  struct Options {
    std::shared_ptr<const ServerCertVerifier> verifier;  // required
    std::shared_ptr<const CertifiedKey> client_key;      // none: no client certificate
    std::vector<std::string> alpn;
  };

  // Fails (Other) when OpenSSL refuses the client certificate or key
  // ("Cannot configure client certificate: ...").
  static infra::Result<std::shared_ptr<const TlsClientConfig>> create(Options options);

  // A connection object for `server_name` (a DNS name or an address literal).
  infra::Result<ossl::SslPtr> new_ssl(std::string_view server_name) const;

  // Applies the settings to `ctx`; the verifier reports to `target`, which
  // must outlive every handshake made with `ctx`.
  infra::Result<void> apply(SSL_CTX* ctx, VerifyTarget* target) const;

  const ServerCertVerifier& verifier() const { return *options_.verifier; }
  const std::vector<std::string>& alpn() const { return options_.alpn; }
  bool has_client_cert() const { return options_.client_key != nullptr; }

  explicit TlsClientConfig(Options options) : options_(std::move(options)) {}

 private:
  Options options_;
  ossl::SslCtxPtr ctx_;
  std::unique_ptr<VerifyTarget> target_;
};

}  // namespace quon::env
