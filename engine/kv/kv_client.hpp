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

#include "kv/error.hpp"
#include "kv/frames.hpp"
#include "kv/stream.hpp"

namespace quon::kv {

// An item handed to a visitor. It borrows the response buffer and is valid
// only during the visitor call.
struct ItemView {
  Bytes value;
  Bytes metadata;  // empty when the item has none
  std::optional<Timestamp> timestamp;
};

using ItemVisitor = std::function<void(const ItemView&)>;

class KvProvider {
 public:
  virtual ~KvProvider() = default;

  // Stores the item unconditionally.
  virtual Result<void> put(uint8_t ns, Bytes key, Bytes value, Bytes metadata) = 0;
  // Reads the item and calls `visitor` once with it; `NotFound` (and no call)
  // when the key holds none.
  virtual Result<void> get(uint8_t ns, Bytes key, const ItemVisitor& visitor) = 0;
  // Stores the item only when the key is absent. When the key already held an
  // item, that item is left as it was and handed to `visitor`; when the put
  // took effect `visitor` is not called. Both are success.
  virtual Result<void> try_put(uint8_t ns, Bytes key, Bytes value, Bytes metadata, const ItemVisitor& visitor) = 0;

  // `get`, returning a copy of the value.
  Result<std::vector<uint8_t>> get_owned(uint8_t ns, Bytes key);
  // `try_put`, returning a copy of the value that was already stored (none
  // when the new item was stored).
  Result<std::optional<std::vector<uint8_t>>> try_put_owned(uint8_t ns, Bytes key, Bytes value, Bytes metadata);
};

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
  std::string kv_addr;  // "host:port" or "[v6]:port"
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
