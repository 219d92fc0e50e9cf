/*
 * Performs one blocking GET per call on a fresh curl handle and turns the outcome into a response
 * or a single error text. HttpClient::get splits the URL to choose between plain and TLS options,
 * then lets curl run. The callbacks report through a Request on get's stack, which collects the
 * body as well as the causes that a bare CURLcode cannot carry. http_client prepares the TLS
 * configuration that such requests share.
 */
#include "env/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "env/curl_fds.hpp"
#include "env/runtime_init.hpp"

namespace quon::env {

using infra::Error;
using infra::Result;

namespace {

// 16 * 1,048,576 = 16,777,216 bytes.
constexpr size_t MAX_BODY = 16u << 20;

// Must stay alive and in place during curl_easy_perform, since curl holds its bare address. `tls`
// is borrowed from the HttpClient that makes the request.
struct Request {
  const TlsClientConfig* tls = nullptr;
  VerifyTarget target;
  std::string setup_error;
  std::string body;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* req = static_cast<Request*>(user);
  size_t len = size * n;
  // A body of exactly MAX_BODY bytes still passes. Returning fewer bytes than were offered makes
  // curl abort the transfer with a general write error, so the flag records the real cause for
  // get.
  if (req->body.size() + len > MAX_BODY) {
    req->too_large = true;
    return 0;
  }
  req->body.append(data, len);
  return len;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* req = static_cast<Request*>(user);
  auto r = req->tls->apply(static_cast<SSL_CTX*>(ssl_ctx), &req->target);
  if (!r) {
    // The callback can return only a CURLcode, so the detailed text is kept here and get appends
    // it to the error.
    req->setup_error = r.error().message();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

struct UrlParts {
  std::string scheme;
  std::string host;
};

// The scheme (lower case; "http" when the URL has none) and the host, with
// brackets removed from an IPv6 literal.
std::optional<UrlParts> url_parts(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  // The flags accept a URL without a scheme and one whose scheme curl does not support. The latter
  // is refused later by the protocol list in get.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      UrlParts p{scheme, host};
      std::ranges::transform(p.scheme, p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
      if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
        p.host = p.host.substr(1, p.host.size() - 2);
      out = std::move(p);
    }
    // The scheme may have been allocated even when the host was not found, so both are freed on
    // either path; curl_free accepts null.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::string redact_userinfo(std::string_view url) {
  size_t sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}", url.substr(0, start), url.substr(start + at + 1));
}

Result<HttpResponse> HttpClient::get(std::string_view url_text) const {
  runtime_init();
  std::string url(url_text);
  auto parts = url_parts(url);
  if (!parts) return std::unexpected(Error::other(fmt::format("invalid URL \"{}\"", redact_userinfo(url))));
  CurlHandle curl;
  if (!curl.h) return std::unexpected(Error::other("Cannot build the HTTP client: curl_easy_init failed"));
  // Its wakeup pair is made one thread at a time with the pooled clients',
  // whose marking another pair in the same moment would spoil.
  open_wakeup_pair_cloexec(curl.h);
  // Puts the options back to their defaults after the call above, so that only those set below
  // apply.
  curl_easy_reset(curl.h);
  Request req;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &req);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
  // curl would otherwise take a proxy from the environment; "*" turns that off for every host.
  if (parts->scheme == "http") curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (tls_ && parts->scheme == "https") {
    req.tls = tls_.get();
    // This pointer shares ownership of the whole configuration while pointing at the verifier
    // inside it, so the verifier cannot be destroyed while the target holds it.
    req.target.verifier = std::shared_ptr<const ServerCertVerifier>(tls_, &tls_->verifier());
    req.target.server_name = parts->host;
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The verifier checks the name (with its own fallback rules).
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &req);
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string detail = curl_easy_strerror(rc);
    if (req.too_large) detail += fmt::format(": response body larger than {} bytes", MAX_BODY);
    if (errbuf[0]) detail += fmt::format(": {}", errbuf);
    if (!req.setup_error.empty()) detail += fmt::format(": {}", req.setup_error);
    if (!req.target.last_error.empty()) detail += fmt::format(" ({})", req.target.last_error);
    return std::unexpected(Error::other(std::move(detail)));
  }
  HttpResponse resp;
  // An HTTP status such as 404 is a successful result here; only a failed transfer gives an error.
  // curl writes a long, which is why `status` has that type.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(req.body);
  return resp;
}

Result<HttpClient> http_client(const TlsClient& tls, std::shared_ptr<const ServerCertVerifier> verifier) {
  if (!verifier) {
    auto web = QUON_TRY(WebPkiVerifier::create(tls.root_store));
    verifier = std::move(web);
  }
  auto cfg = QUON_TRY(TlsClientConfig::create({std::move(verifier), tls.certified_key, {}}));
  return HttpClient(std::move(cfg));
}

}  // namespace quon::env
