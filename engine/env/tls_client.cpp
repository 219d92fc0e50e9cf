#include "env/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "env/read_file.hpp"
#include "env/runtime_init.hpp"

namespace quon::env {

namespace fs = std::filesystem;
using infra::Error;
using infra::Result;

namespace {

Result<std::string> read_file(const fs::path& path) {
  return read_whole_file(path, fmt::format("Cannot read {}", path.string()));
}

bool is_key_label(const std::string& label) {
  return label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" || label == "PRIVATE KEY";
}

ossl::X509Ptr parse_der_cert(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

}  // namespace

infra::Expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text) {
  std::vector<PemSection> out;
  ERR_clear_error();
  ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(ossl::take_errors());
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return out;
      }
      return std::unexpected(ossl::take_errors("malformed PEM section"));
    }
    PemSection s{name, std::vector<uint8_t>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    out.push_back(std::move(s));
  }
}

Result<TlsClient> TlsClient::load(const fs::path& dir) {
  runtime_init();
  const std::string d = dir.string();
  auto ca_text = QUON_TRY(read_file(dir / "ca.crt"));
  auto crt_text = QUON_TRY(read_file(dir / "tls.crt"));
  auto key_text = QUON_TRY(read_file(dir / "tls.key"));

  // The CA: exactly one certificate, the only trust anchor.
  auto ca_sections = read_pem_sections(ca_text);
  if (!ca_sections)
    return std::unexpected(Error::invalid_data(fmt::format("Cannot parse CA cert in {}: {}", d, ca_sections.error())));
  std::vector<std::vector<uint8_t>> ca_certs;
  for (auto& s : *ca_sections)
    if (s.label == "CERTIFICATE") ca_certs.push_back(std::move(s.der));
  if (ca_certs.size() != 1)
    return std::unexpected(
        Error::invalid_data(fmt::format("Expected exactly one CA cert in {}/ca.crt, found {}", d, ca_certs.size())));
  TlsClient tls;
  tls.ca_cert = std::move(ca_certs[0]);
  {
    ossl::X509Ptr ca = parse_der_cert(tls.ca_cert);
    X509_STORE* store = X509_STORE_new();
    if (!store)
      return std::unexpected(Error::other(fmt::format("Cannot add CA cert in {}: {}", d, ossl::take_errors())));
    tls.root_store = RootStore(store, X509_STORE_free);
    if (!ca)
      return std::unexpected(Error::invalid_data(
          fmt::format("Cannot add CA cert in {}: {}", d, ossl::take_errors("invalid certificate encoding"))));
    if (X509_STORE_add_cert(store, ca.get()) != 1)
      return std::unexpected(Error::invalid_data(fmt::format("Cannot add CA cert in {}: {}", d, ossl::take_errors())));
  }

  // The key: the first private-key section.
  auto key_sections = read_pem_sections(key_text);
  if (!key_sections)
    return std::unexpected(Error::invalid_data(fmt::format("Cannot parse TLS key: {}", key_sections.error())));
  const PemSection* key_section = nullptr;
  for (const auto& s : *key_sections)
    if (is_key_label(s.label)) {
      key_section = &s;
      break;
    }
  if (!key_section) return std::unexpected(Error::invalid_data("Cannot parse TLS key: no private key section found"));
  tls.private_key.der = key_section->der;
  tls.private_key.format = key_section->label == "RSA PRIVATE KEY"  ? PrivateKeyFormat::Pkcs1
                           : key_section->label == "EC PRIVATE KEY" ? PrivateKeyFormat::Sec1
                                                                    : PrivateKeyFormat::Pkcs8;

  // The client chain, in file order.
  auto crt_sections = read_pem_sections(crt_text);
  if (!crt_sections)
    return std::unexpected(
        Error::invalid_data(fmt::format("Cannot parse TLS cert in {}: {}", d, crt_sections.error())));
  auto certified = std::make_shared<CertifiedKey>();
  for (const auto& s : *crt_sections) {
    if (s.label != "CERTIFICATE") continue;
    ossl::X509Ptr cert = parse_der_cert(s.der);
    if (!cert)
      return std::unexpected(Error::invalid_data(
          fmt::format("Cannot parse TLS cert in {}: {}", d, ossl::take_errors("invalid certificate encoding"))));
    certified->chain.push_back(std::move(cert));
  }

  // The signing key.
  const auto& der = tls.private_key.der;
  const unsigned char* p = der.data();
  long len = static_cast<long>(der.size());
  EVP_PKEY* key = nullptr;
  switch (tls.private_key.format) {
    case PrivateKeyFormat::Pkcs1: key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len); break;
    case PrivateKeyFormat::Sec1: key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len); break;
    case PrivateKeyFormat::Pkcs8: {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
      if (info) {
        key = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
      }
      break;
    }
  }
  certified->key.reset(key);
  if (!key)
    return std::unexpected(
        Error::other(fmt::format("Cannot load private key in {}: {}", d, ossl::take_errors("unsupported key"))));
  tls.certified_key = std::move(certified);
  return tls;
}

}  // namespace quon::env
