/*
 * Learns for each type which declared key directly follows which, and turns that into one order
 * for sorting fields on output. record gathers successions while observed is present, finalize
 * consumes them, and reorder reads only finalized, so it changes nothing until finalize has run.
 */
#include "yaml/field_order.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "infra/fatal.hpp"

namespace quon::yaml {

void FieldOrder::record(std::string_view type_name, std::span<const std::string_view> fields,
                        std::span<const std::string> keys) {
  const std::string type(type_name);
  auto declared_it = declared.find(type);
  if (declared_it != declared.end()) {
    const Names& known = declared_it->second;
    // Compares position by position, so the same fields declared in another order also count as a
    // conflict.
    if (!std::equal(known.begin(), known.end(), fields.begin(), fields.end())) {
      infra::fatal_plain("Conflicting type definitions for '" + type + "': different field sets");
    }
  } else {
    declared.emplace(type, Names(fields.begin(), fields.end()));
  }
  if (!observed) infra::fatal_plain("Cannot record order after finalize()");

  // Creates the type's entry even if no pair follows, so finalize stores an empty order for it.
  auto& successions = (*observed)[type];
  auto is_declared = [&](const std::string& key) {
    return std::find(fields.begin(), fields.end(), key) != fields.end();
  };
  // Written as i + 1 < size because size - 1 would wrap around for an empty key list.
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    if (is_declared(keys[i]) && is_declared(keys[i + 1])) successions[keys[i]].insert(keys[i + 1]);
  }
}

void FieldOrder::finalize() {
  if (!observed) return;
  Observed taken = std::move(*observed);
  // Moving from an optional leaves it engaged, so the reset is what ends recording.
  observed.reset();
  for (auto& [type, successions] : taken) {
    // Every name with successors or seen as one, with the number of distinct
    // names seen directly before it.
    std::map<std::string, std::size_t> count;
    for (const auto& [name, next] : successions) {
      count.try_emplace(name, 0);
      for (const std::string& n : next) ++count[n];
    }
    std::vector<std::pair<std::string, std::size_t>> remaining(count.begin(), count.end());
    Names order;
    order.reserve(remaining.size());
    while (!remaining.empty()) {
      // Sorted anew each round because counts fall as names are taken. The front is taken even if
      // its count is not zero, so contradictory files still end: with a before b and b before a,
      // both start at 1, a wins by name, and b follows.
      std::sort(remaining.begin(), remaining.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
      });
      std::string name = std::move(remaining.front().first);
      remaining.erase(remaining.begin());
      auto next = successions.find(name);
      if (next != successions.end()) {
        for (auto& [other, c] : remaining) {
          if (c > 0 && next->second.contains(other)) --c;
        }
      }
      order.push_back(std::move(name));
    }
    finalized[type] = std::move(order);
  }
}

FieldOrder::Names FieldOrder::reorder(std::string_view type_name, std::span<const std::string> names) const {
  Names out(names.begin(), names.end());
  auto it = finalized.find(std::string(type_name));
  if (it == finalized.end()) return out;
  const Names& order = it->second;
  auto position = [&](const std::string& name) -> std::size_t {
    auto p = std::find(order.begin(), order.end(), name);
    // Names without a learnt position all share the last rank, and the stable sort keeps them as
    // given: with the order b, a, c, the names a, b, c, d rank 1, 0, 2, 3 and come out as b, a, c,
    // d.
    return p == order.end() ? order.size() : static_cast<std::size_t>(p - order.begin());
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const std::string& a, const std::string& b) { return position(a) < position(b); });
  return out;
}

}  // namespace quon::yaml
