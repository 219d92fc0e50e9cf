// The TLS material of a role: its CA certificate, client certificate chain
// and private key, read from the role's `tls` directory.
//
//   auto tls = TlsClient::load(role_dir / "tls");   // ca.crt, tls.crt, tls.key
//
// `ca.crt` holds exactly one PEM certificate, the only trust anchor of the
// role's connections; `tls.crt` the client's chain in file order; `tls.key`
// the client's key, the first section labelled "RSA PRIVATE KEY" (PKCS#1),
// "EC PRIVATE KEY" (SEC1) or "PRIVATE KEY" (PKCS#8). Errors keep the kind of a
// failed file read (a missing `ca.crt` is NotFound) and are otherwise
// InvalidData or Other, with the messages users see.
//
// The material is immutable once loaded; its store and certified key are
// shared with every TLS configuration built from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "env/ossl.hpp"
#include "infra/error.hpp"

namespace quon::env {

// A trust-anchor store holding the role's CA certificate.
using RootStore = std::shared_ptr<X509_STORE>;

// A client certificate chain (end entity first) with the key that signs for it.
struct CertifiedKey {
  std::vector<ossl::X509Ptr> chain;
  ossl::PkeyPtr key;
};

enum class PrivateKeyFormat { Pkcs1, Sec1, Pkcs8 };

struct PrivateKeyDer {
  PrivateKeyFormat format;
  std::vector<uint8_t> der;
};

struct TlsClient {
  PrivateKeyDer private_key;
  std::vector<uint8_t> ca_cert;  // DER
  RootStore root_store;
  std::shared_ptr<const CertifiedKey> certified_key;

  static infra::Result<TlsClient> load(const std::filesystem::path& tls_dir);
};

// One section of PEM text: its label ("CERTIFICATE", ...) and decoded bytes.
struct PemSection {
  std::string label;
  std::vector<uint8_t> der;
};

// Every PEM section of `text` in order, or the text of the first malformed one.
infra::Expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text);

}  // namespace quon::env
