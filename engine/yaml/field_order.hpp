// The key order of configuration structs, learnt from a file and replayed when
// the file is written back.
//
// Per struct type name it holds the final order (`finalized`), the type's
// declared fields (`declared`) and, while a file is being read, the successions
// of keys seen so far (`observed`, present only while recording). Typed reading
// calls `record` for every mapping it reads as a struct, `finalize` turns the
// observations into one order per type (a topological sort that takes the
// least-constrained name first, ties broken by name), and the writer sorts each
// struct's fields with `reorder`: names the file placed first, in its order,
// then the others in the order given.
//
//   FieldOrder order = FieldOrder::recording();
//   order.record("T", {"a", "b", "c", "d"}, {"b", "a", "c"});
//   order.finalize();
//   order.reorder("T", {"a", "b", "c", "d"});  // b, a, c, d
#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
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

  // Records the key sequence of one mapping read as struct `type_name` with
  // the declared `fields`. Consecutive keys that are both declared fields add
  // one succession; an undeclared key breaks the chain. Reusing a type name
  // for another field list, or recording after `finalize`, is a programming
  // error and aborts.
  void record(std::string_view type_name, std::span<const std::string_view> fields, std::span<const std::string> keys);
  void record(std::string_view type_name, std::initializer_list<std::string_view> fields,
              std::initializer_list<std::string> keys) {
    record(type_name, std::span<const std::string_view>(fields.begin(), fields.size()),
           std::span<const std::string>(keys.begin(), keys.size()));
  }

  // Turns the observations into each type's final order and stops recording.
  // A second call does nothing.
  void finalize();

  // `names` in output order: the names of the type's final order first, by
  // position, then the rest as given. Unchanged for a type without one.
  Names reorder(std::string_view type_name, std::span<const std::string> names) const;

  std::unordered_map<std::string, Names> finalized;
  std::unordered_map<std::string, Names> declared;
  std::optional<Observed> observed;
};

}  // namespace quon::yaml
