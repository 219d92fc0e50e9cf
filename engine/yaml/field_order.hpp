// The key order of configuration structs, learnt from a file and replayed when
// the file is written back.
//
// Per struct type name it holds the final order (`finalized`), the type's
// declared fields (`declared`) and, while a file is being read, the successions
// of keys seen so far (`observed`, present only while recording). This header
// holds the store itself; typed reading records into it and the writer reorders
// by it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace quon::yaml {

struct FieldOrder {
  using Names = std::vector<std::string>;
  // Per type: field name -> the names seen directly after it.
  using Observed = std::unordered_map<std::string, std::unordered_map<std::string, std::set<std::string>>>;

  // The order of a fresh metadata store: no types known and already finalized
  // (`observed` absent), so it reorders nothing and accepts no records.
  FieldOrder() = default;

  // An empty order that accepts records (`observed` present).
  static FieldOrder recording() {
    FieldOrder order;
    order.observed.emplace();
    return order;
  }

  bool is_recording() const { return observed.has_value(); }

  std::unordered_map<std::string, Names> finalized;
  std::unordered_map<std::string, Names> declared;
  std::optional<Observed> observed;
};

}  // namespace quon::yaml
