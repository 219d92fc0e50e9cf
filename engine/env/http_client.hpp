// A small blocking HTTP client (libcurl over OpenSSL) for the requests to the
// local daemon.
//
//   HttpClient plain;                              // system trust anchors
//   auto role = http_client(tls, verifier);        // TLS 1.3, role's client cert
//   auto r = role->get("https://127.0.0.1:29111/health");
//
// Every request has a total time limit (30 s by default), follows no
// redirects, speaks only http and https, and takes at most 16 MiB of body.
// Plain-http requests never go through a proxy: they are meant for services
// on this machine or its container host. With a TLS configuration, https
// requests offer TLS 1.3 only, present its client certificate, and leave
// the server's chain and name to its verifier (for the host of the URL).
// A failed request gives an Other error with the client's detailed text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "env/extra_tls_verifier.hpp"
#include "env/tls_client.hpp"
#include "env/tls_config.hpp"
#include "infra/error.hpp"

namespace quon::env {

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(std::shared_ptr<const TlsClientConfig> tls) : tls_(std::move(tls)) {}

  infra::Result<HttpResponse> get(std::string_view url) const;

  std::chrono::milliseconds timeout{std::chrono::seconds(30)};

 private:
  std::shared_ptr<const TlsClientConfig> tls_;
};

// The role's HTTP client: TLS 1.3 only, the material's chain and key as client
// certificate, servers verified by `verifier`, or, without one, by a
// `WebPkiVerifier` over the material's root store. Fails (Other) when the
// client certificate cannot be configured.
infra::Result<HttpClient> http_client(const TlsClient& tls,
                                      std::shared_ptr<const ServerCertVerifier> verifier = nullptr);

// `url` without user information ("https://u:p@h/x" gives "https://h/x"), for
// messages.
std::string redact_userinfo(std::string_view url);

}  // namespace quon::env
