/*
 * Compares the baseline graph's modules with the live ones and records which units correspond.
 * `build` first pairs modules and their symbols, asks the compiler about the changed ones
 * together, then diffs each pair: unit hashes become small tokens, `diff_sequences` trims the
 * equal ends and hands the middle to `myers`, and `diff_module_units` walks the resulting hunks.
 * That walk also moves the baseline units to live offsets in place, so their old starts have to be
 * saved before it. Binary modules come last and are compared by hash alone.
 */
#include "live/pgraph_diff.hpp"

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::live {

namespace {

constexpr std::string_view PGRAPH_DIFF_LOG_TARGET = "quon_live::pgraph_diff";

// Unit hashes are already uniform: fold the two halves.
struct U128Hash {
  size_t operator()(infra::u128 v) const noexcept {
    return static_cast<size_t>(static_cast<uint64_t>(v) ^ static_cast<uint64_t>(v >> 64));
  }
};

// Marks the edits of a minimal script over a[0..n) and b[0..m) in `removed`
// and `added` (both relative to the given offsets). Returns false when the
// cost would exceed `max_cost`.
bool myers(std::span<const uint32_t> a, std::span<const uint32_t> b, uint32_t max_cost, std::vector<bool>& removed,
           std::vector<bool>& added, size_t a_off, size_t b_off) {
  const int64_t n = static_cast<int64_t>(a.size());
  const int64_t m = static_cast<int64_t>(b.size());
  // Positions are kept in 32 bits in the trace.
  if (n > INT32_MAX || m > INT32_MAX) return false;
  const int64_t max_d = std::min<int64_t>(n + m, max_cost);
  // v[k + off]: the furthest x reached on diagonal k = x - y.
  const int64_t off = max_d + 1;
  // Two slots more than the 2 * max_d + 1 diagonals, so that k - 1 and k + 1 stay in range at the
  // outermost ones.
  std::vector<int64_t> v(static_cast<size_t>(2 * max_d + 3), 0);
  // trace[d] holds v over diagonals -d..d after step d.
  std::vector<std::vector<int32_t>> trace;
  int64_t found_d = -1;
  for (int64_t d = 0; d <= max_d && found_d < 0; ++d) {
    // An edit moves to a neighbouring diagonal, so after d edits only those of d's parity can be
    // reached.
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x;
      if (d == 0) {
        x = 0;
      } else if (k == -d || (k != d && v[k - 1 + off] < v[k + 1 + off])) {
        x = v[k + 1 + off];  // down: take b[y]
      } else {
        x = v[k - 1 + off] + 1;  // right: drop a[x]
      }
      int64_t y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[k + off] = x;
      if (x >= n && y >= m) found_d = d;
    }
    // Row d has 2d + 1 entries, so the trace grows with the square of the edits, and `max_cost`
    // bounds memory as well as time.
    trace.emplace_back(v.begin() + (off - d), v.begin() + (off + d + 1));
  }
  if (found_d < 0) return false;

  // Walks back from (n, m), repeating each forward choice to retrace the same path. For a = [1, 2]
  // and b = [2, 3], step 2 came down from (2, 1), so b[1] is added, and step 1 came right from (0,
  // 0), so a[0] is removed; the shared 2 stays unmarked.
  int64_t x = n;
  int64_t y = m;
  for (int64_t d = found_d; d > 0; --d) {
    const std::vector<int32_t>& prev = trace[static_cast<size_t>(d - 1)];
    // Row d - 1 begins at diagonal -(d - 1), hence the shift.
    const auto at = [&](int64_t k) { return static_cast<int64_t>(prev[static_cast<size_t>(k + d - 1)]); };
    const int64_t k = x - y;
    const bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
    const int64_t prev_k = down ? k + 1 : k - 1;
    const int64_t prev_x = at(prev_k);
    const int64_t prev_y = prev_x - prev_k;
    if (down) {
      added[b_off + static_cast<size_t>(prev_y)] = true;
    } else {
      removed[a_off + static_cast<size_t>(prev_x)] = true;
    }
    x = prev_x;
    y = prev_y;
  }
  return true;
}

}  // namespace

std::vector<Hunk> diff_sequences(std::span<const uint32_t> a, std::span<const uint32_t> b, uint32_t max_cost) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  // The bounds leave out `head`, so no element is matched from both ends: with a = [1, 1] and b =
  // [1], `head` takes b's only element and `tail` stays 0.
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const auto mid_a = a.subspan(head, a.size() - head - tail);
  const auto mid_b = b.subspan(head, b.size() - head - tail);

  std::vector<bool> removed(a.size(), false);
  std::vector<bool> added(b.size(), false);
  // On failure nothing has been marked, and the whole middle is taken as replaced: a coarser
  // script, but a valid one.
  if (!myers(mid_a, mid_b, max_cost, removed, added, head, head)) {
    std::fill(removed.begin() + static_cast<ptrdiff_t>(head), removed.end() - static_cast<ptrdiff_t>(tail), true);
    std::fill(added.begin() + static_cast<ptrdiff_t>(head), added.end() - static_cast<ptrdiff_t>(tail), true);
  }

  std::vector<Hunk> hunks;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    const bool del = i < a.size() && removed[i];
    const bool ins = j < b.size() && added[j];
    // Unmarked elements pair up one to one in order, so both indexes move together.
    if (!del && !ins) {
      ++i;
      ++j;
      continue;
    }
    // Removals and additions that touch form one hunk, so at least one equal pair lies between two
    // hunks. Either side may be empty.
    Hunk h{static_cast<uint32_t>(i), 0, static_cast<uint32_t>(j), 0};
    while (i < a.size() && removed[i]) ++i;
    while (j < b.size() && added[j]) ++j;
    h.old_end = static_cast<uint32_t>(i);
    h.new_end = static_cast<uint32_t>(j);
    hunks.push_back(h);
  }
  return hunks;
}

// An ordinal without a unit stands for the module's end. An empty range, as after a pure removal,
// gives the single position at `start`.
std::string live_units_location(const FileModule& live, uint32_t start, uint32_t end) {
  const core::FileModuleCore& m = *live.core;
  const auto offset_of = [&](uint32_t ordinal) {
    const core::CodeUnit* u = m.unit(ordinal);
    return u != nullptr ? u->start.value : m.size.value;
  };
  const uint32_t from = offset_of(start);
  const uint32_t to = end > start ? offset_of(end) : from;
  return live.format_range(from, to);
}

// Rewrites the starts and size of `baseline` as it goes, and an error does not restore them. In
// `b2l` and `l2b` a unit inside a hunk maps to -1.
infra::Result<UnitDiff> diff_module_units(core::FileModuleCore& baseline, const FileModule& live_module, bool refused) {
  const core::FileModuleCore& live = *live_module.core;
  const uint64_t nb = baseline.units.len();
  const uint64_t nl = live.units.len();

  // Equal hashes get equal small tokens.
  std::unordered_map<infra::u128, uint32_t, U128Hash> tokens;
  const auto token = [&](const core::CodeUnit* u) {
    return tokens.try_emplace(u->hash, static_cast<uint32_t>(tokens.size())).first->second;
  };
  std::vector<uint32_t> a;
  a.reserve(nb);
  for (const core::CodeUnit* u : baseline.units) a.push_back(token(u));
  std::vector<uint32_t> b;
  b.reserve(nl);
  for (const core::CodeUnit* u : live.units) b.push_back(token(u));
  // Tokens past every baseline one: nothing is equal.
  if (refused) {
    // Baseline tokens are below nb, so nb + t + 1 matches none of them: with nb = 3, token 0
    // becomes 4.
    for (uint32_t& t : b) t = static_cast<uint32_t>(nb) + t + 1;
  }

  UnitDiff out;
  out.refused = refused;
  out.hunks = diff_sequences(a, b);
  out.b2l.reserve(nb);
  out.l2b.reserve(nl);
  if (!out.hunks.empty()) {
    out.old_starts.reserve(nb);
    // Saved now, because the walk below overwrites the starts.
    for (const core::CodeUnit* u : baseline.units) out.old_starts.push_back(u->start.value);
    out.old_size = baseline.size.value;
  }

  const std::string path = baseline.path_text();
  const auto invalid = [&] { return infra::Error::invalid_data(fmt::format("Invalid unit range in {}", path)); };
  // Each start must not fall below its predecessor's.
  const auto set_start = [&](uint32_t i, core::SourceOffset start) -> bool {
    if (i > 0 && start < baseline.unit(i - 1)->start) return false;
    baseline.unit(i)->start = start;
    return true;
  };

  uint32_t i = 0;
  uint32_t j = 0;
  const auto equal_until = [&](uint32_t old_end) -> bool {
    while (i < old_end) {
      if (!set_start(i, live.unit(j)->start)) return false;
      out.b2l.push_back(static_cast<int32_t>(j));
      out.l2b.push_back(static_cast<int32_t>(i));
      ++i;
      ++j;
    }
    return true;
  };

  for (const Hunk& h : out.hunks) {
    // Both sides must arrive at the hunk together, or the units after it would be paired wrongly.
    if (!equal_until(h.old_start) || j != h.new_start) return std::unexpected(invalid());
    // Paired by position only to give the baseline units a start; neither map links them.
    while (i < h.old_end && j < h.new_end) {
      if (!set_start(i, live.unit(j)->start)) return std::unexpected(invalid());
      out.b2l.push_back(-1);
      out.l2b.push_back(-1);
      ++i;
      ++j;
    }
    while (i < h.old_end) {
      // A baseline unit left over takes its predecessor's start, or 0 if it is the first. When one
      // unit replaces three, the second and third start where the first does, which keeps the
      // starts in order.
      const core::SourceOffset start = i == 0 ? core::SourceOffset{0} : baseline.unit(i - 1)->start;
      if (!set_start(i, start)) return std::unexpected(invalid());
      out.b2l.push_back(-1);
      ++i;
    }
    while (j < h.new_end) {
      out.l2b.push_back(-1);
      ++j;
    }
    out.removed += h.removed();
    out.added += h.added();
    QUON_LOG_TRACE(PGRAPH_DIFF_LOG_TARGET, "Code Diff: {}->{} units: {}", h.removed(), h.added(),
                   live_units_location(live_module, h.new_start, h.new_end));
  }
  if (!equal_until(static_cast<uint32_t>(nb)) || j != nl) return std::unexpected(invalid());

  // The ranges can be checked only now, with the size and all starts in place: `set_start`
  // compares a unit just with the one before it.
  baseline.size = live.size;
  bool ok = true;
  for (const core::CodeUnit* u : baseline.units) {
    auto r = u->range();
    if (!r) ok = false;
  }
  if (!ok) {
    for (const core::CodeUnit* u : baseline.units) {
      const core::SourceOffset start = u->start;
      const core::SourceOffset end = u->end().value_or(core::SourceOffset{0});
      QUON_LOG_DEBUG(PGRAPH_DIFF_LOG_TARGET, "{} {}: {}:{}", end < start ? "BAD" : "ok ", u->ordinal, start.value,
                     end.value);
    }
    return std::unexpected(invalid());
  }
  return out;
}

// The last initializer reads the member `baseline`, not the moved-from parameter, and makes its
// record in the session held by `map`, so both members must be declared before `baseline_job`.
// `baseline.job` must not be null.
PGraphDiff::PGraphDiff(LangSession& lang, env::Workspace& workspace, core::PGraph baseline_graph)
    : map(lang, workspace, false),
      baseline(std::move(baseline_graph)),
      baseline_job(map.session.graph.records.make<jobs::JobRef>(*baseline.job)) {
  for (const core::ModuleEnv* env : baseline.module_envs) {
    for (const core::ImportDir* dir : env->import_path) {
      workspace.ensure_project(dir->source_root, dir->rel_path.native());
    }
  }
}

// Pairs symbols by name and child scopes by key. What has no counterpart gets no entry, and
// nothing below an unmatched child is visited.
void PGraphDiff::map_symbols_bidi(const core::ScopeCore& baseline_scope, const core::ScopeCore& live_scope) {
  std::vector<std::pair<const core::ScopeCore*, const core::ScopeCore*>> pending{{&baseline_scope, &live_scope}};
  while (!pending.empty()) {
    auto [b, l] = pending.back();
    pending.pop_back();
    for (core::SymbolCore* s : b->defs) {
      if (core::SymbolCore* ls = l->find(s->name)) {
        map.symbols.insert_or_assign(s, ls);
        live_to_baseline_symbols.insert_or_assign(ls, s);
      }
    }
    std::vector<std::pair<const core::ScopeCore*, const core::ScopeCore*>> children;
    for (const auto& child : b->own_children) {
      if (const core::ScopeCore* lc = l->own_children.get(child.key)) children.emplace_back(&child.value, lc);
    }
    // Reversed so that the first child is popped first. The order counts, as `insert_or_assign`
    // lets the last pair win.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

infra::Result<BaselineStats> PGraphDiff::build(TestSelection& registry) {
  BaselineStats stats;
  stats.job = baseline_job;
  std::vector<std::pair<core::FileModuleCore*, FileModule*>> mapped;
  std::vector<FileModule*> changed;
  for (core::FileModuleCore* m : baseline.modules) {
    FileModule* live = map.try_map_module(m);
    if (live == nullptr) continue;
    map_symbols_bidi(m->inner->symtable, live->core->inner->symtable);
    // A baseline time of zero carries nothing over, so the live module keeps its own.
    if (m->inner->load_time.count() != 0) live->core->inner->load_time = m->inner->load_time;
    if (live->core->inner->hash == m->inner->hash) {
      ++stats.modules_same_hash;
    } else {
      changed.push_back(live);
    }
    mapped.emplace_back(m, live);
  }
  // Only a module whose text changed can have become one the compiler
  // refuses; the language session asks about them all at once.
  std::set<const FileModule*> refused;
  if (!changed.empty()) {
    const std::vector<bool> verdicts = map.lang.refused_by_compiler(changed);
    for (size_t i = 0; i < changed.size(); ++i) {
      // A missing verdict counts as refused, which makes all units of the module count as changed.
      if (i < verdicts.size() ? verdicts[i] : true) refused.insert(changed[i]);
    }
  }
  // A second pass, since `refused` has to be complete before the first diff. An error ends the
  // build with earlier modules already registered.
  for (auto [m, live] : mapped) {
    auto diff = QUON_TRY(diff_module_units(*m, *live, refused.contains(live)));
    diff.warns = !diff.refused && !changed.empty() && map.lang.compiles_with_warnings(live);
    const uint32_t changes = diff.changes();
    // The unit diff decides, not the module hash: a module whose hash differs is still registered
    // as unmodified if its diff reports no changes.
    if (changes == 0) {
      registry.add_unmodified_module(live->core->path_text());
      ++stats.modules_unchanged;
    } else {
      stats.changed_units += changes;
    }
    map.set_ordinals(m, diff.b2l);
    live_ordinals.emplace_back(live, diff.l2b);
    // Moved last, because the lines above still read its maps.
    module_diffs.emplace_back(m, std::move(diff));
  }
  const core::ModuleHash zero{};
  for (core::ModuleCore* b : baseline.bin_modules) {
    if (b->hash == zero) continue;
    core::ModuleCore* live = map.map_binary_module(b);
    // Deleted and changed modules both reach the push below and count as one changed unit each. A
    // live hash of zero counts as changed too.
    if (live == nullptr) {
      QUON_LOG_DEBUG(PGRAPH_DIFF_LOG_TARGET, "Binary module deleted: {}:{} {}", b->name,
                     infra::from_utf8_lossy(b->rel_path.native()), b->hash);
    } else if (live->hash != zero && live->hash == b->hash) {
      continue;
    } else {
      QUON_LOG_DEBUG(PGRAPH_DIFF_LOG_TARGET, "Binary module changed: {}:{} {} -> {}", b->name,
                     infra::from_utf8_lossy(b->rel_path.native()), b->hash, live->hash);
    }
    changed_bin_modules.push_back(b);
    ++stats.changed_units;
  }
  return stats;
}

}  // namespace quon::live
