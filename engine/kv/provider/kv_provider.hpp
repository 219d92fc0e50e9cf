// The KV service as the rest of the system sees it: byte values under byte
// keys in one-byte namespaces, one request at a time. `kv::KvClient`
// (kv/kv_client.hpp) implements it over the network; components that only
// store or fetch items take a `KvProvider&` and never link the client, its
// TLS stack or its frame codec.
//
//   if (auto r = kv.put(NS_PROGRAM_GRAPHS, key, value, {}); !r) ...
//   auto value = kv.get_owned(NS_PROGRAM_GRAPHS, key);   // NotFound when absent
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kv/provider/error.hpp"

namespace quon::kv {

using Bytes = std::span<const uint8_t>;

// Namespaces of the service.
inline constexpr uint8_t NS_PROGRAM_GRAPHS = 1;
inline constexpr uint8_t NS_SESSION_DATA = 2;

// A UTC instant with microsecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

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

}  // namespace quon::kv
