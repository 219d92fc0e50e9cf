#include "api/ch_http.hpp"

#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <curl/curl.h>
#include <fmt/format.h>

#include "env/curl_fds.hpp"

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
  std::string peer;  // the pool's key
  std::shared_ptr<const env::TlsClientConfig> tls;
  env::VerifyTarget target;
  std::string setup_error;
  // Set when a request allowed no new connection and libcurl asked for one.
  bool refused_connect = false;
  // When its last request ended on an HTTP/2 connection that libcurl kept.
  std::optional<std::chrono::steady_clock::time_point> h2_kept_at;
};

namespace {

using Handle = ChRuntime::Handle;

// The process's handles, idle ones by peer. A forked child makes its own
// pool on its first request and never touches its parent's (whose lock may
// have been held by a thread that does not exist in the child); the
// parent's stays reachable from the child's, unused.
class HandlePool {
 public:
  static HandlePool& of_this_process() {
    static std::atomic<HandlePool*> current{nullptr};
    const pid_t self = ::getpid();
    HandlePool* p = current.load(std::memory_order_acquire);
    while (p == nullptr || p->pid_ != self) {
      auto* fresh = new HandlePool(self, p);
      if (current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
      fresh->parent_ = nullptr;
      delete fresh;
    }
    return *p;
  }

  Handle* acquire(const std::string& peer) {
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(peer);
      if (it != idle_.end() && !it->second.empty()) {
        Handle* h = it->second.back();
        it->second.pop_back();
        return h;
      }
    }
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    // The wakeup pair a handle keeps open while it lives is made now, and
    // kept out of the programs the tests start and of forked processes
    // (which never use this process's handles).
    env::open_wakeup_pair_cloexec(curl, /*keep_in_process=*/true);
    handles_.fetch_add(1, std::memory_order_relaxed);
    auto* h = new Handle;
    h->curl = curl;
    h->peer = peer;
    return h;
  }

  void release(Handle* h, long connections_opened) {
    connections_.fetch_add(static_cast<size_t>(std::max(0L, connections_opened)), std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    idle_[h->peer].push_back(h);
  }

  HttpPoolStats stats() const {
    return {handles_.load(std::memory_order_relaxed), connections_.load(std::memory_order_relaxed)};
  }

 private:
  HandlePool(pid_t pid, HandlePool* parent) : pid_(pid), parent_(parent) {}

  const pid_t pid_;
  HandlePool* parent_;  // the pool of the process this one was forked from
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<Handle*>> idle_;
  std::atomic<size_t> handles_{0};
  std::atomic<size_t> connections_{0};
};

// The pool's key of a request: the URL up to its path, the protocol choice
// and the TLS configuration (whose verifier checked the connections).
std::string peer_key(const HttpSettings& settings, const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t path = scheme == std::string::npos ? std::string::npos : url.find_first_of("/?#", scheme + 3);
  return fmt::format("{}|{}|{}", url.substr(0, path), static_cast<int>(settings.version),
                     static_cast<const void*>(settings.tls.get()));
}

// Whether the handle holds an HTTP/2 connection libcurl may reuse: kept by
// its last request, younger than `max_idle` and not closed by the server.
// Frames the server sent since (a window update) are libcurl's to read.
bool h2_connection_kept(Handle& hd, std::chrono::seconds max_idle) {
  if (!hd.h2_kept_at || std::chrono::steady_clock::now() - *hd.h2_kept_at >= max_idle) return false;
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(hd.curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) return false;
  pollfd p{sock, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

curl_socket_t refuse_socket(void* user, curlsocktype, curl_sockaddr*) {
  static_cast<Handle*>(user)->refused_connect = true;
  return CURL_SOCKET_BAD;
}

}  // namespace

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

HttpPoolStats http_pool_stats() { return HandlePool::of_this_process().stats(); }

namespace {

// How a request may come by its connection.
enum class Connect : uint8_t {
  Any,        // libcurl's choice: a kept connection, or a new one
  ReuseOnly,  // a kept HTTP/2 connection, without prior knowledge; no new one
  Fresh,      // a new connection
};

struct Attempt {
  CURLcode rc = CURLE_OK;
  long status = 0;
  long version = 0;
  long connects = 0;
  Exchange ex;
  std::string errbuf;
  std::string setup_error;
  std::string verify_error;
};

Attempt transfer(Handle& hd, const HttpSettings& settings, const HttpRequest& request, curl_slist* headers,
                 Connect connect) {
  const bool https = request.url.starts_with("https://");
  CURL* h = hd.curl;
  curl_easy_reset(h);
  hd.setup_error.clear();
  hd.target.last_error.clear();
  hd.refused_connect = false;

  Attempt a;
  a.ex.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.ex);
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
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                       static_cast<long>(https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
      break;
    case HttpVersion::Http2Only:
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                       static_cast<long>(connect == Connect::ReuseOnly ? CURL_HTTP_VERSION_2_0
                                                                       : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      break;
    case HttpVersion::Http2OrHttp11:
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      break;
  }
  if (connect == Connect::ReuseOnly) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, refuse_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hd);
  } else {
    // The pool's connections are this process's: a forked child closes them.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, env::open_process_socket_cloexec);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, env::close_process_socket);
    if (connect == Connect::Fresh) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (https) {
    hd.tls = settings.tls;
    hd.target.verifier = std::shared_ptr<const env::ServerCertVerifier>(settings.tls, &settings.tls->verifier());
    hd.target.server_name = url_host(request.url);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The configuration's verifier checks the name, with its own rules.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &hd);
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &a.ex);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  a.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &a.version);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &a.connects);
  // The handle keeps no pointer into this call's frame.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  a.errbuf = errbuf;
  a.setup_error = std::move(hd.setup_error);
  a.verify_error = std::move(hd.target.last_error);
  return a;
}

}  // namespace

infra::Expected<HttpResponse, ChError> ChRuntime::perform(const HttpSettings& settings, const HttpRequest& request) {
  const bool https = request.url.starts_with("https://");
  if (https && !settings.tls) return std::unexpected(ChError::invalid_params("https URL without a TLS configuration"));
  HandlePool& pool = HandlePool::of_this_process();
  Handle* hd = pool.acquire(peer_key(settings, request.url));
  if (!hd) return std::unexpected(ChError::network("cannot create an HTTP handle"));

  curl_slist* headers = nullptr;
  for (const auto& line : settings.headers) headers = curl_slist_append(headers, line.c_str());
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // No "Expect: 100-continue" round trip before a body.
  headers = curl_slist_append(headers, "Expect:");

  Connect connect = Connect::Any;
  if (settings.version == HttpVersion::Http2Only && h2c_reuse_broken())
    connect = h2_connection_kept(*hd, settings.max_idle) ? Connect::ReuseOnly : Connect::Fresh;
  Attempt a = transfer(*hd, settings, request, headers, connect);
  long connects = a.connects;
  if (connect == Connect::ReuseOnly && a.rc != CURLE_OK && hd->refused_connect) {
    // The kept connection was gone: nothing went out.
    a = transfer(*hd, settings, request, headers, Connect::Fresh);
    connects += a.connects;
  }
  curl_slist_free_all(headers);
  if (a.rc == CURLE_OK && a.version == CURL_HTTP_VERSION_2_0) {
    hd->h2_kept_at = std::chrono::steady_clock::now();
  } else {
    hd->h2_kept_at.reset();
  }
  pool.release(hd, connects);

  if (a.rc != CURLE_OK) {
    if (a.rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(ChError::timed_out());
    std::string detail = curl_easy_strerror(a.rc);
    if (!a.errbuf.empty()) detail += fmt::format(": {}", a.errbuf);
    if (!a.setup_error.empty()) detail += fmt::format(": {}", a.setup_error);
    if (!a.verify_error.empty()) detail += fmt::format(" ({})", a.verify_error);
    return std::unexpected(
        ChError::network(fmt::format("request to the server failed"), infra::Error::other(std::move(detail))));
  }
  HttpResponse resp;
  resp.status = a.status;
  resp.body = std::move(a.ex.body);
  resp.exception_code = std::move(a.ex.exception_code);
  resp.http_version = a.version == CURL_HTTP_VERSION_2_0 ? 2 : a.version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
  return resp;
}

}  // namespace quon::api
