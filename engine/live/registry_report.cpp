/*
 * Counts registry elements per holder across the session's source modules and logs the largest
 * registries. `registry_sizes` does the counting and sorting; `log_registry_report` formats the
 * front of its result. A holder without elements never appears, because an entry is made only when
 * its first element is met.
 */
#include "live/registry_report.hpp"

#include <algorithm>
#include <unordered_map>

#include "infra/log.hpp"
#include "live/file_module.hpp"

namespace quon::live {

namespace {
constexpr std::string_view REGISTRY_REPORT_LOG_TARGET = "quon_engine::live::registry_report";
constexpr size_t SHOWN = 10;
}  // namespace

std::vector<RegistrySize> registry_sizes(const Session& session) {
  std::vector<RegistrySize> out;
  std::unordered_map<const core::CodeUnit*, size_t> index;
  for (const auto& module : session.file_modules()) {
    for (const RegistryElement& e : module->registry_elements) {
      // The map stores positions in `out`, not pointers, because `out` may reallocate as it grows.
      // For a new holder, `out.size()` is the slot that the push below fills.
      auto [it, added] = index.try_emplace(e.holder, out.size());
      if (added) out.push_back(RegistrySize{e.holder, 0});
      ++out[it->second].elements;
    }
  }
  // The positions in `index` no longer hold after this sort.
  std::stable_sort(out.begin(), out.end(),
                   [](const RegistrySize& a, const RegistrySize& b) { return a.elements > b.elements; });
  return out;
}

void log_registry_report(const Session& session) {
  const std::vector<RegistrySize> sizes = registry_sizes(session);
  for (size_t i = 0; i < sizes.size() && i < SHOWN; ++i) {
    const core::CodeUnit& holder = *sizes[i].holder;
    auto range = holder.range();
    // A holder whose range cannot be determined still gets its line, with the error text in place
    // of the location.
    const std::string where = range
                                  ? session.format_range(*holder.module->inner, range->first.value, range->second.value)
                                  : range.error().to_string();
    QUON_LOG_INFO(REGISTRY_REPORT_LOG_TARGET, "Hires registry ({} elements): {}", sizes[i].elements, where);
  }
}

}  // namespace quon::live
