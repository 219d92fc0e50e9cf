#include "api/ch_http.hpp"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace quon::api {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool h2c_reuse_broken() {
  static const bool broken = curl_version_info(CURLVERSION_NOW)->version_num < 0x075900;
  return broken;
}

struct Exchange {
  const HttpRequest* request = nullptr;
  size_t sent = 0;
  std::string body;
  std::string exception_code;
};

}  // namespace

// A pooled libcurl handle with the TLS state its connections refer to: an
// SSL_CTX made for one of its connections reports to `target`, so that lives
// as long as the handle.
struct ChRuntime::Handle {
  CURL* curl = nullptr;
  pid_t pid = 0;  // the process that made it
  std::shared_ptr<const env::TlsClientConfig> tls;
  env::VerifyTarget target;
  std::string setup_error;
};

namespace {

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view name = "x-clickhouse-exception-code:";
  if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    ex->exception_code = line;
  }
  return size * n;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string& body = *ex->request->body;
  const size_t len = std::min(size * n, body.size() - ex->sent);
  std::memcpy(buf, body.data() + ex->sent, len);
  ex->sent += len;
  return len;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* hd = static_cast<ChRuntime::Handle*>(user);
  auto r = hd->tls->apply(static_cast<SSL_CTX*>(ssl_ctx), &hd->target);
  if (!r) {
    hd->setup_error = r.error().message();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// The host of a URL, for the verifier (libcurl sends no name for addresses).
std::string url_host(const std::string& url) {
  std::string host;
  if (CURLU* u = curl_url()) {
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      char* h = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
        host = h;
        curl_free(h);
      }
    }
    curl_url_cleanup(u);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

ChRuntime::ChRuntime() : pid_(::getpid()) { global_init(); }

ChRuntime::~ChRuntime() {
  // Handles made in another process hold that process's connections: a
  // forked child must not close them (a TLS shutdown would write into the
  // parent's session), so it leaves them behind.
  if (::getpid() != pid_) return;
  for (Handle* h : idle_) {
    curl_easy_cleanup(h->curl);
    delete h;
  }
}

size_t ChRuntime::handles_made() const {
  std::lock_guard lock(mu_);
  return made_;
}

ChRuntime::Handle* ChRuntime::acquire() {
  std::lock_guard lock(mu_);
  if (::getpid() == pid_ && !idle_.empty()) {
    Handle* h = idle_.back();
    idle_.pop_back();
    return h;
  }
  CURL* curl = curl_easy_init();
  if (!curl) return nullptr;
  ++made_;
  auto* h = new Handle;
  h->curl = curl;
  h->pid = ::getpid();
  return h;
}

void ChRuntime::release(Handle* handle) {
  const pid_t self = ::getpid();
  if (self != pid_) {
    // A runtime used in a forked child pools nothing; the child closes what
    // it opened itself.
    if (handle->pid == self) {
      curl_easy_cleanup(handle->curl);
      delete handle;
    }
    return;
  }
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

std::expected<HttpResponse, ChError> ChRuntime::perform(const HttpSettings& settings, const HttpRequest& request) {
  const bool https = request.url.starts_with("https://");
  if (https && !settings.tls) return std::unexpected(ChError::invalid_params("https URL without a TLS configuration"));
  Handle* hd = acquire();
  if (!hd) return std::unexpected(ChError::network("cannot create an HTTP handle"));
  CURL* h = hd->curl;
  curl_easy_reset(h);
  hd->setup_error.clear();
  hd->target.last_error.clear();

  Exchange ex;
  ex.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& hd : settings.headers) headers = curl_slist_append(headers, hd.c_str());
  for (const auto& hd : request.headers) headers = curl_slist_append(headers, hd.c_str());
  // No "Expect: 100-continue" round trip before a body.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.timeouts.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeouts.total.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.timeouts.stall.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.max_idle.count()));
  if (settings.tcp_keepalive) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive->count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive->count()));
  }
  switch (settings.version) {
    case HttpVersion::Auto:
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
      break;
    case HttpVersion::Http2Only:
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      // libcurl before 7.89 breaks a reused prior-knowledge connection ("Error
      // in the HTTP2 framing layer"): there each request gets a connection.
      if (h2c_reuse_broken()) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      break;
    case HttpVersion::Http2OrHttp11:
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      break;
  }
  if (https) {
    hd->tls = settings.tls;
    hd->target.verifier = std::shared_ptr<const env::ServerCertVerifier>(settings.tls, &settings.tls->verifier());
    hd->target.server_name = url_host(request.url);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The configuration's verifier checks the name, with its own rules.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, hd);
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  const CURLcode rc = curl_easy_perform(h);
  HttpResponse resp;
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  std::string setup_error = std::move(hd->setup_error);
  std::string verify_error = std::move(hd->target.last_error);
  release(hd);

  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(ChError::timed_out());
    std::string detail = curl_easy_strerror(rc);
    if (errbuf[0]) detail += fmt::format(": {}", errbuf);
    if (!setup_error.empty()) detail += fmt::format(": {}", setup_error);
    if (!verify_error.empty()) detail += fmt::format(" ({})", verify_error);
    return std::unexpected(
        ChError::network(fmt::format("request to the server failed"), infra::Error::other(std::move(detail))));
  }
  resp.body = std::move(ex.body);
  resp.exception_code = std::move(ex.exception_code);
  resp.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
  return resp;
}

}  // namespace quon::api
