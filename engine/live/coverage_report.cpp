/*
 * Turns probe hits scattered over a program graph into per-file line coverage and run totals. The
 * PGraphCoverage constructor feeds the graph's line probes, then the units' and then the spans'
 * collectors to mark_all, which finds or creates a file's entry and moves hit probes and their
 * lines from uncovered to covered. The two sides stay disjoint, so the totals are sums of set
 * sizes, taken after all marking is done.
 */
#include "live/coverage_report.hpp"

#include <algorithm>
#include <chrono>

#include "infra/log.hpp"
#include "live/source_file.hpp"

namespace quon::live {

bool OrderedU32Set::insert(uint32_t v) {
  if (!pos_.emplace(v, items_.size()).second) return false;
  items_.push_back(v);
  return true;
}

bool OrderedU32Set::erase(uint32_t v) {
  auto it = pos_.find(v);
  if (it == pos_.end()) return false;
  const size_t at = it->second;
  pos_.erase(it);
  const uint32_t last = items_.back();
  items_.pop_back();
  // False when v was itself the last element; writing pos_ then would bring the removed number
  // back. Erasing 1 from 0, 1, 2, 3 moves 3 into its place and leaves 0, 3, 2.
  if (at < items_.size()) {
    items_[at] = last;
    pos_[last] = at;
  }
  return true;
}

CoverageFile::CoverageFile(const core::FileModuleCore& module, const SourceFile& source) {
  const std::vector<uint32_t>& starts = source.line_starts();
  probe_lines.reserve(module.probe_offsets.size());
  for (uint32_t i = 0; i < module.probe_offsets.size(); ++i) {
    const uint32_t offset = module.probe_offsets[i];
    uint32_t line = 1;
    if (!starts.empty()) {
      line = static_cast<uint32_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
    }
    probe_lines.push_back(line);
    uncovered_probes.insert(i);
    uncovered_lines.insert(line);
  }
}

void CoverageFile::mark(uint32_t ordinal) {
  // False for a repeated or unknown ordinal, which also keeps the index into probe_lines below in
  // range.
  if (!uncovered_probes.erase(ordinal)) return;
  covered_probes.insert(ordinal);
  const uint32_t line = probe_lines[ordinal];
  covered_lines.insert(line);
  uncovered_lines.erase(line);
}

CoverageFile* PGraphCoverage::file_of(const core::FileModuleCore* module, SourceLoader& loader) {
  if (auto it = index_.find(module); it != index_.end()) return &files[it->second].second;
  if (unknown_.contains(module)) return nullptr;
  const SourceFile* source = loader.find_source_file(module->inner->location());
  if (source == nullptr) {
    // Remembered so that the loader is asked only once per module.
    unknown_.emplace(module, true);
    return nullptr;
  }
  index_.emplace(module, files.size());
  // Growth may move the earlier entries, so index_ holds positions, and a returned pointer is good
  // only until the next new file.
  files.emplace_back(module, CoverageFile(*module, *source));
  return &files.back().second;
}

void PGraphCoverage::mark_all(const core::FileProbeOrdinals& hits, SourceLoader& loader) {
  for (const auto& slot : hits) {
    CoverageFile* file = file_of(slot.key, loader);
    if (file == nullptr) continue;
    for (uint32_t ordinal : slot.value) file->mark(ordinal);
  }
}

PGraphCoverage::PGraphCoverage(const core::PGraph& graph, SourceLoader& loader) {
  const auto started = std::chrono::steady_clock::now();
  mark_all(graph.line_probes, loader);
  for (const core::FileModuleCore* m : graph.modules) {
    for (const core::CodeUnit* u : m->units) mark_all(u->collector.file_probe_ordinals, loader);
  }
  for (const auto& entry : graph.spans) mark_all(entry.value->collector.file_probe_ordinals, loader);

  {
    auto not_loaded = graph.not_loaded.borrow();
    totals.not_loaded_files = not_loaded->size();
    for (const core::NotLoadedFile& f : *not_loaded) totals.not_loaded_lines += f.lines;
  }
  totals.total_files = files.size();
  for (const auto& [module, f] : files) {
    totals.covered_lines += f.covered_lines.size();
    totals.total_lines += f.covered_lines.size() + f.uncovered_lines.size();
    totals.covered_probes += f.covered_probes.size();
    totals.total_probes += f.covered_probes.size() + f.uncovered_probes.size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  QUON_LOG_INFO(COVERAGE_LOG_TARGET, "Coverage calculated, files={} probes={}/{} lines={}/{}, time={:.1f}s",
                totals.total_files, totals.covered_probes, totals.total_probes, totals.covered_lines,
                totals.total_lines, secs);
}

}  // namespace quon::live
