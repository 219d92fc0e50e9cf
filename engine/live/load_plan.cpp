/*
 * Sums load estimates, collects a plan's files and directories, and turns both into bytes and
 * back. Estimates and lists grow call by call, guarded against repeats by the caller's visited set
 * and by what `dirs` already holds. Each read takes the fields in the order its write put them,
 * since the bytes carry no field tags.
 */
#include "live/load_plan.hpp"

#include <limits>
#include <unordered_set>

namespace quon::live {

void LoadEta::add_module_deps(const core::ModuleCore* module, core::AddrSet<core::ModuleCore>& visited) {
  // Walked with an explicit stack: import chains may be long.
  std::vector<const core::ModuleCore*> pending{module};
  while (!pending.empty()) {
    const core::ModuleCore* m = pending.back();
    pending.pop_back();
    // Tested at the pop, not at the push: a module with two importers may wait on the stack twice
    // and still counts once.
    if (!visited.insert(const_cast<core::ModuleCore*>(m))) continue;
    ++count;
    time += m->load_time;
    for (core::ModuleCore* dep : m->imported_mods) pending.push_back(dep);
  }
}

void LoadPlan::add_planned_modules(std::span<const std::string> rel_paths, const std::filesystem::path& root) {
  // Seeded from `dirs`, so a later call repeats nothing an earlier one added.
  std::unordered_set<std::string> seen(dirs.begin(), dirs.end());
  for (const std::string& rel : rel_paths) {
    files.insert(rel);
    // "a/b.py" gives a/b.py, then a, and ends at the empty path, so the root itself is not added.
    // An absolute path ends at its root path, which is its own parent.
    for (std::filesystem::path p(rel); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      std::string dir = (root / p).native();
      if (seen.insert(dir).second) dirs.push_back(std::move(dir));
    }
  }
}

}  // namespace quon::live

namespace quon::infra {

namespace {
constexpr int64_t NANOS = 1'000'000'000;
}

void Codec<live::LoadEta>::write(CodecWriter& w, const live::LoadEta& e) {
  w.varint(e.count);
  // The varints are unsigned, so a negative time is written as zero.
  const int64_t ns = e.time.count() < 0 ? 0 : e.time.count();
  w.varint(static_cast<uint64_t>(ns / NANOS));
  w.varint(static_cast<uint64_t>(ns % NANOS));
}

Result<void> Codec<live::LoadEta>::read(CodecReader& r, live::LoadEta& e) {
  uint64_t count = 0;
  uint64_t secs = 0;
  uint32_t nanos = 0;
  if (auto x = r.get(count); !x) return x;
  if (auto x = r.get(secs); !x) return x;
  if (auto x = r.get(nanos); !x) return x;
  const uint64_t total_secs = secs + nanos / NANOS;
  // The nanoseconds can carry up to 4 seconds, so the sum may wrap, which the first test catches.
  // The limit of 9'223'372'035 seconds leaves room for the nanoseconds in the int64_t sum below.
  if (total_secs < secs || total_secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / NANOS) - 1) {
    return std::unexpected(detail::codec_error(ErrorKind::InvalidData, "load time out of range"));
  }
  e.count = count;
  e.time = std::chrono::nanoseconds(static_cast<int64_t>(secs) * NANOS + nanos);
  return {};
}

void Codec<live::LoadPlan>::write(CodecWriter& w, const live::LoadPlan& p) {
  w.boolean(p.filtered);
  w.len(p.dirs.size());
  for (const auto& d : p.dirs) w.str(d);
  w.len(p.files.size());
  for (const auto& f : p.files) w.str(f);
  Codec<live::LoadEta>::write(w, p.all_eta);
  Codec<live::LoadEta>::write(w, p.planned_eta);
  w.len(p.unaffected.size());
  for (const auto& u : p.unaffected) w.str(u);
  w.len(p.import_checks.size());
  for (const auto& c : p.import_checks) {
    w.str(c.module);
    w.str(c.path);
  }
}

Result<void> Codec<live::LoadPlan>::read(CodecReader& r, live::LoadPlan& out) {
  // Filled apart and moved out at the end, so a failed read leaves `out` untouched.
  live::LoadPlan p;
  if (auto x = r.get(p.filtered); !x) return x;
  if (auto x = r.get(p.dirs); !x) return x;
  auto n = QUON_TRY(r.len());
  for (uint64_t i = 0; i < n; ++i) {
    std::string f;
    if (auto x = r.get(f); !x) return x;
    p.files.insert(std::move(f));
  }
  if (auto x = r.get(p.all_eta); !x) return x;
  if (auto x = r.get(p.planned_eta); !x) return x;
  if (auto x = r.get(p.unaffected); !x) return x;
  const uint64_t checks = QUON_TRY(r.len(2));
  for (uint64_t i = 0; i < checks; ++i) {
    live::ImportCheck c;
    if (auto x = r.get(c.module); !x) return x;
    if (auto x = r.get(c.path); !x) return x;
    p.import_checks.push_back(std::move(c));
  }
  out = std::move(p);
  return {};
}

}  // namespace quon::infra
