/*
 * Checks a server's certificate chain and name through OpenSSL, with a second accepted name for
 * hosts that stand for the local daemon. The basic verifier settles the chain before it looks at
 * the name, so a name error means that the chain has already passed. The wrapper relies on that
 * order when it retries with its fixed name. Errors carry a coarse kind, which steers the retry,
 * beside the exact OpenSSL code and a text for users.
 */
#include "env/extra_tls_verifier.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>

#include "env/deployment.hpp"
#include "infra/log.hpp"

namespace quon::env {

namespace {

constexpr std::string_view EXTRA_TLS_VERIFIER_LOG_TARGET = "quon_env::extra_tls_verifier";

std::string_view strip_brackets(std::string_view host) {
  // The size test keeps a lone "[" or "]" from being cut; "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Folds OpenSSL codes into the kinds callers branch on. Only NotValidForName lets ExtraTlsVerifier
// try its second name, so a code mapped to it by mistake would open that path to other failures.
// Unlisted codes become Other and end the check.
CertificateError::Kind kind_of(int code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return CertificateError::Kind::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return CertificateError::Kind::NotValidYet;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return CertificateError::Kind::UnknownIssuer;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return CertificateError::Kind::BadSignature;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return CertificateError::Kind::NotValidForName;
    default: return CertificateError::Kind::Other;
  }
}

// The subject alternative names of a certificate, as text.
std::vector<std::string> presented_names(X509* cert) {
  std::vector<std::string> names;
  // The decoded list is a new allocation that this function owns and frees below. It is null when
  // the certificate has no such extension, which gives an empty result.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!sans) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      // ASN.1 strings carry their own length, so the copy goes by length and not up to a zero
      // byte.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(ip);
      const unsigned char* data = ASN1_STRING_get0_data(ip);
      // Four bytes are an IPv4 address and sixteen an IPv6 one; an entry of any other length adds
      // no name.
      if (len == 4 && inet_ntop(AF_INET, data, buf, sizeof buf)) names.emplace_back(buf);
      if (len == 16 && inet_ntop(AF_INET6, data, buf, sizeof buf)) names.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

bool name_matches(X509* cert, std::string_view name) {
  // The address checks work on C strings, which stop at a zero byte, so text after one would go
  // unseen. Such names are refused first, as is an empty one.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (is_ip_literal(name)) return X509_check_ip_asc(cert, std::string(name).c_str(), 0) == 1;
  // Without the first flag OpenSSL falls back to the subject's common name when there are no DNS
  // names. The second refuses wildcards inside a label, such as "w*", while a whole "*" label can
  // still match.
  return X509_check_host(cert, name.data(), name.size(),
                         X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  host = strip_brackets(host);
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool is_loopback_host(std::string_view host) {
  host = strip_brackets(host);
  std::string h(host);
  unsigned char buf[16];
  // The whole 127.x.x.x block is loopback, so the first byte decides.
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    in6_addr a;
    std::memcpy(&a, buf, 16);
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && buf[12] == 127);
  }
  if (h.ends_with('.')) h.pop_back();
  std::ranges::transform(h, h.begin(), [](unsigned char c) { return std::tolower(c); });
  // "App.LOCALHOST." arrives here as "app.localhost" and matches. The dot in the suffix keeps out
  // "mylocalhost".
  return h == "localhost" || h.ends_with(".localhost");
}

bool fallback_name_allowed(std::string_view host) {
  if (is_ip_literal(host) || is_loopback_host(host)) return true;
  std::string h(host);
  if (h.ends_with('.')) h.pop_back();
  std::ranges::transform(h, h.begin(), [](unsigned char c) { return std::tolower(c); });
  // The host has been lowercased, so the constant must be in lower case to match.
  return h == HOST_GATEWAY_NAME;
}

infra::Result<std::shared_ptr<const WebPkiVerifier>> WebPkiVerifier::create(RootStore roots) {
  if (!roots) return std::unexpected(infra::Error::other("Cannot build server verifier: no trust anchor store"));
  // The list is borrowed from the store and must not be freed. A store can also hold revocation
  // lists, so the loop looks for an actual certificate.
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(roots.get());
  bool any = false;
  for (int i = 0; objs && i < sk_X509_OBJECT_num(objs); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) any = true;
  if (!any) return std::unexpected(infra::Error::other("Cannot build server verifier: no root trust anchors"));
  return std::make_shared<const WebPkiVerifier>(std::move(roots));
}

VerifyResult WebPkiVerifier::verify_server_cert(X509* end_entity, STACK_OF(X509) * intermediates,
                                                std::string_view server_name, std::span<const uint8_t>,
                                                std::time_t now) const {
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots_.get(), end_entity, intermediates) != 1)
    return std::unexpected(
        CertificateError{CertificateError::Kind::Other, X509_V_ERR_UNSPECIFIED, ossl::take_errors()});
  // Selects OpenSSL's checks for TLS server use. It has to follow the init call, which sets up the
  // context's parameters.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  // The validity period is judged at the caller's `now` instead of the system clock.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), now);
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    // Entries left in the thread's error queue could be taken for the failure of a later,
    // unrelated OpenSSL call.
    ERR_clear_error();
    return std::unexpected(CertificateError{kind_of(code), code, X509_verify_cert_error_string(code)});
  }
  std::string_view name = strip_brackets(server_name);
  if (!name_matches(end_entity, name)) {
    int code = is_ip_literal(name) ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
    // The names serve only the message; the verdict has already been reached.
    auto names = presented_names(end_entity);
    std::string message =
        names.empty() ? fmt::format("certificate not valid for name \"{}\"", name)
                      : fmt::format("certificate not valid for name \"{}\"; certificate is only valid for \"{}\"", name,
                                    fmt::join(names, "\", \""));
    return std::unexpected(CertificateError{CertificateError::Kind::NotValidForName, code, std::move(message)});
  }
  return {};
}

std::string WebPkiVerifier::debug_string() const {
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(roots_.get());
  return fmt::format("WebPkiVerifier {{ roots: {} }}", objs ? sk_X509_OBJECT_num(objs) : 0);
}

infra::Result<std::shared_ptr<const ExtraTlsVerifier>> ExtraTlsVerifier::create(RootStore roots) {
  // A null store or one without certificates fails here, before the outer verifier exists.
  auto inner = QUON_TRY(WebPkiVerifier::create(std::move(roots)));
  return std::make_shared<const ExtraTlsVerifier>(std::move(inner), std::string(DAEMON_TLS_SERVER_NAME));
}

VerifyResult ExtraTlsVerifier::verify_server_cert(X509* end_entity, STACK_OF(X509) * intermediates,
                                                  std::string_view server_name, std::span<const uint8_t> ocsp,
                                                  std::time_t now) const {
  auto first = inner->verify_server_cert(end_entity, intermediates, server_name, ocsp, now);
  // Success and any fault other than the name end the check here: an expired certificate, for
  // example, stays refused whatever name is tried.
  if (first || first.error().kind != CertificateError::Kind::NotValidForName) return first;
  if (!fallback_name_allowed(server_name)) return first;
  // Runs the full check again, chain included, with only the name changed. If this fails too, the
  // caller gets this second error, whose text speaks of `allowed_host` and not of the requested
  // name.
  auto second = inner->verify_server_cert(end_entity, intermediates, allowed_host, ocsp, now);
  if (second) {
    QUON_LOG_INFO(EXTRA_TLS_VERIFIER_LOG_TARGET,
                  "Certificate verification succeeded for fallback hostname '{}' after failure for server name '{}'",
                  allowed_host, server_name);
    return second;
  }
  QUON_LOG_ERROR(EXTRA_TLS_VERIFIER_LOG_TARGET,
                 "Certificate verification failed for both server name '{}' and fallback '{}': {}", server_name,
                 allowed_host, second.error().message);
  return second;
}

std::string ExtraTlsVerifier::debug_string() const {
  return fmt::format("ExtraTlsVerifier {{ inner: {}, allowed_host: \"{}\" }}", inner->debug_string(), allowed_host);
}

std::string NoCertificateVerification::debug_string() const {
  // The wrapped verifier contributes only this text; the class's own check never consults it.
  return fmt::format("NoCertificateVerification({})", inner->debug_string());
}

}  // namespace quon::env
