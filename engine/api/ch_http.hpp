// The HTTP transport of the ClickHouse client, on libcurl.
//
// `HttpSettings` is what one configured client sends every request with (the
// protocol choice, TCP keep-alive, TLS, fixed headers, time limits);
// `ChRuntime` is what requests run on: the handle of the process's pool of
// libcurl handles. The pool is one per process and keeps its idle handles by
// peer (scheme, authority, protocol choice and TLS configuration), each with
// its connections, so every client of the process that talks to one server
// uses one connection while requests come one at a time (a second one only
// for a request made while another is in flight); a connection idle longer
// than `max_idle` is not reused.
//
//   auto rt = std::make_shared<ChRuntime>();
//   HttpRequest req{.url = "http://127.0.0.1:8123/?query=SELECT%201"};
//   Result<HttpResponse> r = rt->perform(settings, req);
//
// A forked child never uses its parent's connections: its first request
// starts a pool of its own and leaves the parent's handles alone (closing
// them could write into the parent's TLS sessions). `perform` may be called
// from several threads at once; each call takes a handle of its own and
// blocks its caller until the answer is in.
//
// HTTP/2 by prior knowledge (`Http2Only`): libcurl before 7.89 fails a
// request sent that way on a connection it reuses ("Error in the HTTP2
// framing layer"). There a request that finds its handle's HTTP/2 connection
// kept goes out as plain HTTP/2 on it, allowed no new connection; when that
// connection is gone after all, nothing was sent, and the request goes again
// by prior knowledge on a fresh connection. No request is sent twice.
//
// Every request is bounded in time: connecting by `connect_timeout`, and the
// whole exchange by `stall_timeout` without a byte moving (so a stalled server
// cannot hang a run while a long upload still may take its time) and by
// `total_timeout`. A time-out is the client error of kind TimedOut; other
// transport failures are Network errors whose cause carries libcurl's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "api/error.hpp"
#include "env/tls_config.hpp"
#include "infra/result.hpp"

namespace quon::api {

struct ChTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::seconds stall{60};
  std::chrono::milliseconds total{600'000};
};

enum class HttpVersion : uint8_t {
  Auto,           // HTTP/1.1 on plain connections, ALPN's choice under TLS
  Http2Only,      // HTTP/2 with prior knowledge, no upgrade negotiation
  Http2OrHttp11,  // TLS with ALPN offering h2 and http/1.1
};

struct HttpSettings {
  HttpVersion version = HttpVersion::Auto;
  // TCP keep-alive idle time; none: keep-alive off.
  std::optional<std::chrono::seconds> tcp_keepalive;
  // Pooled connections idle longer than this are not reused.
  std::chrono::seconds max_idle{5};
  // TLS for https URLs: TLS 1.3, the role's client certificate and its
  // server verification. Required for https URLs.
  std::shared_ptr<const env::TlsClientConfig> tls;
  // Sent with every request ("Name: value").
  std::vector<std::string> headers;
  ChTimeouts timeouts;
};

struct HttpRequest {
  std::string url;
  // POST when a body is given (even an empty one), GET otherwise.
  std::optional<std::string> body;
  std::vector<std::string> headers;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The X-ClickHouse-Exception-Code header, empty when absent.
  std::string exception_code;
  // The HTTP version the answer came in: 11 or 2 (libcurl's numbering aside).
  int http_version = 0;
};

class ChRuntime {
 public:
  ChRuntime();
  ChRuntime(const ChRuntime&) = delete;
  ChRuntime& operator=(const ChRuntime&) = delete;

  // Runs one request to completion on the process's pool. Any HTTP status is
  // a response; only a failure to exchange the request is an error.
  infra::Expected<HttpResponse, ChError> perform(const HttpSettings& settings, const HttpRequest& request);

  // The process that made the runtime.
  pid_t pid() const { return pid_; }

  struct Handle;

 private:
  pid_t pid_;
};

// What this process's pool has made so far (for tests and benchmarks of
// connection reuse): libcurl handles, and the connections their requests
// opened.
struct HttpPoolStats {
  size_t handles = 0;
  size_t connections = 0;
};
HttpPoolStats http_pool_stats();

}  // namespace quon::api
