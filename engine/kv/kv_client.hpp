// The blocking client of the KV service.
//
// The rest of the system sees the service through `KvProvider`: byte values
// under byte keys in one-byte namespaces, one request at a time on one
// connection.
//
//   auto kv = KvClient::create({.kv_addr = "kv:9000", .insecure = true});
//   (*kv)->put(NS_PROGRAM_GRAPHS, job_id, graph, {});
//   auto value = (*kv)->get_owned(NS_PROGRAM_GRAPHS, job_id);   // NotFound when absent
//
// A client is connected when made and never reconnects; after an error in the
// middle of an exchange the stream may be out of step with the service, so
// callers open a client per use. Connect, every read and every write wait at
// most the time-outs of `KvOptions`, and a response longer than
// `max_response_len` is refused before anything is allocated for it.
//
// A client is used by one thread. Calling it again while an exchange is under
// way (from inside a visitor, say) fails with `Other` and leaves the stream
// untouched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kv/frames.hpp"
#include "kv/provider/error.hpp"
#include "kv/provider/kv_provider.hpp"
#include "kv/stream.hpp"

namespace quon::kv {

// Time-outs and limits of a client.
struct KvOptions {
  // Each address tried, and the TLS handshake, within this time.
  std::chrono::milliseconds connect_timeout{10'000};
  // Longest wait for the service to accept or deliver the next bytes.
  std::chrono::milliseconds io_timeout{60'000};
  // Longest response accepted; a longer announced length is refused before
  // any memory is set aside for it.
  size_t max_response_len = size_t{512} << 20;
};

// Where and how to connect.
struct KvEndpoint {
  std::string kv_addr;    // "host:port" or "[v6]:port"
  bool insecure = false;  // plain TCP instead of TLS
  TlsConnector tls;       // empty when the role has no TLS material
};

class KvClient final : public KvProvider {
 public:
  // Connects: plain TCP when `insecure`, otherwise TLS with the endpoint's
  // connector. Failures are `Other` with the operation's context:
  //   "TLS config required in secure mode"             (no connector)
  //   "Extracting KV TLS host: <addr>"                 (no ":" in the address)
  //   "Connecting KV TCP: <cause>"                     (plain)
  //   "Connecting KV TLS:TCP <addr>: <cause>"
  //   "Extracting KV TLS servername: <addr> [host=<host>]: <cause>"
  //   "Connecting KV TLS: <addr> [host=<host>]: <cause>"
  //   "Flush connecting KV TLS: <addr>: <cause>"       (the handshake)
  static Result<std::unique_ptr<KvClient>> create(const KvEndpoint& endpoint, const KvOptions& options = {});

  Result<void> put(uint8_t ns, Bytes key, Bytes value, Bytes metadata) override;
  Result<void> get(uint8_t ns, Bytes key, const ItemVisitor& visitor) override;
  Result<void> try_put(uint8_t ns, Bytes key, Bytes value, Bytes metadata, const ItemVisitor& visitor) override;

  // The id the next request will carry.
  uint64_t next_req_id() const { return next_id_.load(); }

 private:
  KvClient(Stream stream, const KvOptions& options) : stream_(std::move(stream)), options_(options) {}

  // Sends `request`, reads and verifies the answer, checks its request id and
  // hands the response to `handle`, holding the stream throughout.
  Result<void> exchange(const RequestFrame& request, const std::function<Result<void>(const wire::Response&)>& handle);

  std::optional<Stream> stream_;  // empty while an exchange holds it
  KvOptions options_;
  std::atomic<uint64_t> next_id_{0};
};

// Calls `visitor` with the item of a verified response, decoding its
// timestamp first.
Result<void> visit_item(const wire::Item& item, const ItemVisitor& visitor);

}  // namespace quon::kv
