#include "env/tls_config.hpp"

#include <openssl/err.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "env/runtime_init.hpp"

namespace quon::env {

using infra::Error;
using infra::Result;

namespace {

void free_conn_name(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// The SSL ex-data slot holding a connection's own server name.
int conn_name_index() {
  static int index = [] {
    runtime_init();
    return SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_conn_name);
  }();
  return index;
}

int verify_callback(X509_STORE_CTX* sctx, void* arg) {
  auto* target = static_cast<VerifyTarget*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* conn_name = ssl ? static_cast<const std::string*>(SSL_get_ex_data(ssl, conn_name_index())) : nullptr;
  std::string_view name = conn_name ? std::string_view(*conn_name) : std::string_view(target->server_name);
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  VerifyResult r = leaf ? target->verifier->verify_server_cert(leaf, X509_STORE_CTX_get0_untrusted(sctx), name, {},
                                                               std::time(nullptr))
                        : std::unexpected(CertificateError{CertificateError::Kind::Other, X509_V_ERR_UNSPECIFIED,
                                                           "no server certificate"});
  if (!r) {
    X509_STORE_CTX_set_error(sctx, r.error().x509_code);
    if (!conn_name) target->last_error = r.error().message;
    return 0;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

std::string_view strip_host_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

Result<void> TlsClientConfig::apply(SSL_CTX* ctx, VerifyTarget* target) const {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return std::unexpected(Error::other(fmt::format("Cannot restrict TLS to version 1.3: {}", ossl::take_errors())));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, target);
  if (const auto& key = options_.client_key) {
    if (key->chain.empty())
      return std::unexpected(Error::other("Cannot configure client certificate: the certificate chain is empty"));
    if (SSL_CTX_use_certificate(ctx, key->chain[0].get()) != 1 || SSL_CTX_clear_chain_certs(ctx) != 1)
      return std::unexpected(Error::other(fmt::format("Cannot configure client certificate: {}", ossl::take_errors())));
    for (size_t i = 1; i < key->chain.size(); ++i)
      if (SSL_CTX_add1_chain_cert(ctx, key->chain[i].get()) != 1)
        return std::unexpected(
            Error::other(fmt::format("Cannot configure client certificate: {}", ossl::take_errors())));
    if (SSL_CTX_use_PrivateKey(ctx, key->key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
      return std::unexpected(Error::other(fmt::format("Cannot configure client certificate: {}", ossl::take_errors())));
  }
  if (!options_.alpn.empty()) {
    std::string wire;
    for (const auto& p : options_.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return std::unexpected(Error::other(fmt::format("Cannot set ALPN protocols: {}", ossl::take_errors())));
  }
  return {};
}

Result<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::create(Options options) {
  runtime_init();
  if (!options.verifier) return std::unexpected(Error::invalid_input("TLS client configuration without a verifier"));
  for (const auto& p : options.alpn)
    if (p.empty() || p.size() > 255)
      return std::unexpected(Error::invalid_input(fmt::format("Invalid ALPN protocol '{}'", p)));
  auto cfg = std::make_shared<TlsClientConfig>(std::move(options));
  cfg->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!cfg->ctx_)
    return std::unexpected(Error::other(fmt::format("Cannot create TLS context: {}", ossl::take_errors())));
  cfg->target_ = std::make_unique<VerifyTarget>(VerifyTarget{cfg->options_.verifier, {}, {}});
  QUON_TRY(cfg->apply(cfg->ctx_.get(), cfg->target_.get()));
  return std::shared_ptr<const TlsClientConfig>(std::move(cfg));
}

Result<ossl::SslPtr> TlsClientConfig::new_ssl(std::string_view server_name) const {
  std::string_view name = strip_host_brackets(server_name);
  ossl::SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return std::unexpected(Error::other(fmt::format("Cannot create TLS connection: {}", ossl::take_errors())));
  auto* stored = new std::string(name);
  if (SSL_set_ex_data(ssl.get(), conn_name_index(), stored) != 1) {
    delete stored;
    return std::unexpected(Error::other(fmt::format("Cannot create TLS connection: {}", ossl::take_errors())));
  }
  if (!name.empty() && !is_ip_literal(name) && SSL_set_tlsext_host_name(ssl.get(), stored->c_str()) != 1)
    return std::unexpected(Error::other(fmt::format("Cannot set server name '{}': {}", name, ossl::take_errors())));
  return ssl;
}

}  // namespace quon::env
