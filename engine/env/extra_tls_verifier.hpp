// Server-certificate verifiers.
//
// `WebPkiVerifier` validates the server's chain to the role's CA (at the given
// time, for TLS server use) and then checks the requested name against the
// certificate's subject alternative names (DNS names, or IP addresses for an
// address literal; the subject's common name is never used).
//
// `ExtraTlsVerifier` is the verifier of the role's own connections to the local
// daemon: it accepts what `WebPkiVerifier` accepts for the requested name and,
// when the only fault is that the certificate is not valid for that name, a
// certificate valid for the daemon's fixed name `DAEMON_TLS_SERVER_NAME`,
// provided the requested host is an address literal, a loopback name or the
// container host-gateway name (names that certificates cannot be issued for
// in public, or that stand for this machine). Target "quon_env::extra_tls_verifier".
//
// `NoCertificateVerification` accepts any server certificate; OpenSSL still
// checks the handshake signature with the certificate's key. It serves only an
// explicit opt-out of server verification.
//
// Verifiers are immutable and shared by reference count between connections
// of any thread.
#pragma once

#include <ctime>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "env/tls_client.hpp"
#include "infra/error.hpp"

namespace quon::env {

// Why a server certificate was refused.
struct CertificateError {
  enum class Kind { NotValidForName, Expired, NotValidYet, UnknownIssuer, BadSignature, Other };
  Kind kind;
  int x509_code;        // the OpenSSL verification code (X509_V_ERR_...)
  std::string message;  // what users see
};

using VerifyResult = infra::Expected<void, CertificateError>;

class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  // Verifies the server's end-entity certificate with the intermediates it
  // sent (which may include the end entity itself) for `server_name` (a DNS
  // name or an address literal, IPv6 without brackets) at time `now`.
  virtual VerifyResult verify_server_cert(X509* end_entity, STACK_OF(X509) * intermediates,
                                          std::string_view server_name, std::span<const uint8_t> ocsp_response,
                                          std::time_t now) const = 0;
  // The diagnostic form.
  virtual std::string debug_string() const = 0;
};

class WebPkiVerifier final : public ServerCertVerifier {
 public:
  // Fails (Other) with "Cannot build server verifier: {}" for a store without
  // any trust anchor.
  static infra::Result<std::shared_ptr<const WebPkiVerifier>> create(RootStore roots);
  VerifyResult verify_server_cert(X509* end_entity, STACK_OF(X509) * intermediates, std::string_view server_name,
                                  std::span<const uint8_t> ocsp_response, std::time_t now) const override;
  std::string debug_string() const override;

  explicit WebPkiVerifier(RootStore roots) : roots_(std::move(roots)) {}

 private:
  RootStore roots_;
};

class ExtraTlsVerifier final : public ServerCertVerifier {
 public:
  // Builds the inner verifier from the store; failure (Other):
  // "Cannot build server verifier: {}".
  static infra::Result<std::shared_ptr<const ExtraTlsVerifier>> create(RootStore roots);
  VerifyResult verify_server_cert(X509* end_entity, STACK_OF(X509) * intermediates, std::string_view server_name,
                                  std::span<const uint8_t> ocsp_response, std::time_t now) const override;
  std::string debug_string() const override;

  ExtraTlsVerifier(std::shared_ptr<const WebPkiVerifier> inner, std::string allowed_host)
      : inner(std::move(inner)), allowed_host(std::move(allowed_host)) {}

  const std::shared_ptr<const WebPkiVerifier> inner;
  const std::string allowed_host;
};

class NoCertificateVerification final : public ServerCertVerifier {
 public:
  explicit NoCertificateVerification(std::shared_ptr<const WebPkiVerifier> inner) : inner(std::move(inner)) {}
  VerifyResult verify_server_cert(X509*, STACK_OF(X509) *, std::string_view, std::span<const uint8_t>,
                                  std::time_t) const override {
    return {};
  }
  std::string debug_string() const override;

  const std::shared_ptr<const WebPkiVerifier> inner;
};

// Whether `host` is an IPv4 or IPv6 address literal (brackets allowed).
bool is_ip_literal(std::string_view host);
// Whether `host` names this machine's loopback interface: "localhost" or a
// name under ".localhost" (any case, a final dot allowed), or a loopback
// address literal.
bool is_loopback_host(std::string_view host);
// Whether the daemon's fixed name may stand in for `host`: an address
// literal, a loopback name or the host-gateway name.
bool fallback_name_allowed(std::string_view host);

}  // namespace quon::env
