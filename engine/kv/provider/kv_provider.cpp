/*
 * Builds the copying calls on the virtual visitor calls, so every provider gets them without extra
 * code.
 */
#include "kv/provider/kv_provider.hpp"

namespace quon::kv {

Result<std::vector<uint8_t>> KvProvider::get_owned(uint8_t ns, Bytes key) {
  std::vector<uint8_t> out;
  // The item borrows the response buffer, so its bytes must be copied before the visitor returns.
  QUON_TRY(get(ns, key, [&](const ItemView& item) { out.assign(item.value.begin(), item.value.end()); }));
  return out;
}

Result<std::optional<std::vector<uint8_t>>> KvProvider::try_put_owned(uint8_t ns, Bytes key, Bytes value,
                                                                      Bytes metadata) {
  std::optional<std::vector<uint8_t>> existing;
  QUON_TRY(try_put(ns, key, value, metadata,
                   [&](const ItemView& item) { existing.emplace(item.value.begin(), item.value.end()); }));
  return existing;
}

}  // namespace quon::kv
