/*
 * Gives a worker its view of the process-wide session: options at the start, coverage to send,
 * memory figures and control of the tracer's threads. start switches on delta tracking, after
 * which flush_coverage reports what has gathered and fat_collector packs the coverage of a single
 * span. These three and close_session hold the session lock while they work. The tracer calls and
 * the memory reading do not take it, and the tracer calls do nothing when the process has no
 * current tracer.
 */
#include "run/worker_session.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/fat_deps.hpp"
#include "graph_serde/serde_session.hpp"
#include "tracer/tracer.hpp"

namespace quon::run {

// Adds up the two private figures: 120 kB clean and 3000 kB dirty give 3120. Exactly two matching
// lines are required, so a missing figure gives nullopt instead of a total that is too low.
std::optional<uint64_t> parse_smaps_rollup_private_kb(std::string_view text) {
  uint64_t total = 0;
  int found = 0;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline is still parsed; the text then becomes empty and ends the
    // loop.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    for (std::string_view key : {"Private_Clean:", "Private_Dirty:"}) {
      if (!line.starts_with(key)) continue;
      std::string_view rest = line.substr(key.size());
      size_t start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) return std::nullopt;
      rest = rest.substr(start);
      uint64_t kb = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
      // The rest of the line must be exactly the unit, so a changed format is refused, not
      // misread.
      if (ec != std::errc{} || std::string_view(p, rest.data() + rest.size()) != " kB") return std::nullopt;
      total += kb;
      ++found;
    }
  }
  if (found != 2) return std::nullopt;
  return total;
}

infra::Result<uint64_t> read_private_memory_kb(std::string_view proc_root) {
  std::string path = fmt::format("{}/self/smaps_rollup", proc_root);
  std::ifstream in(path);
  if (!in) return std::unexpected(infra::Error::last_os_error(fmt::format("reading {}", path)));
  std::stringstream text;
  text << in.rdbuf();
  auto kb = parse_smaps_rollup_private_kb(text.str());
  if (!kb) return std::unexpected(infra::Error::invalid_data(fmt::format("no private memory figures in {}", path)));
  return *kb;
}

WorkerOptions LiveWorkerSession::start(bool fork_mode) {
  auto guard = lock();
  WorkerOptions o;
  o.max_worker_mem_mb = session_.config.max_worker_mem_mb;
  o.tiny_tests = session_.config.tiny_tests;
  o.codec = session_.config.compress_type;
  o.quiet_item_log = session_.quiet_item_log;
  o.threaded = !fork_mode;
  session_.enable_delta();
  // A forked worker has its own copy of the tracer, so its console level can change without
  // touching the parent's.
  if (fork_mode) {
    if (tracer::Tracer* t = tracer::Tracer::current()) {
      t->set_console_level(session_.config.tracer_config.worker_console_level);
      t->update_base_snapshot();
    }
  }
  return o;
}

infra::Result<CoverageMsg> LiveWorkerSession::flush_coverage() {
  auto guard = lock();
  auto r = QUON_TRY(reporter_.report(session_, session_.config.compress_type));
  // The report contains a graph just some of the time; when it does, graph and delta have to
  // travel together.
  if (r.graph) return CoverageMsg{coverage::BaselineAndDelta{std::move(*r.graph), std::move(r.delta)}};
  return CoverageMsg{coverage::Delta{std::move(r.delta)}};
}

infra::Result<Bytes> LiveWorkerSession::fat_collector(std::string_view span_key, core::CompressType codec) {
  auto guard = lock();
  // With delta tracking on (always, in a worker) test spans live in the
  // delta until it is sent; others in the graph.
  core::CoverageSpan* span = nullptr;
  if (session_.delta) {
    if (auto it = session_.delta->own_spans.find(span_key); it != session_.delta->own_spans.end()) span = &it->second;
  }
  if (span == nullptr) span = session_.graph.find_span(span_key);
  if (span == nullptr) return std::unexpected(infra::Error::other("coverage span not found for finished test"));
  const core::GraphSymbolModules symbols(session_.graph);
  core::FatDepsCollector fat = core::FatDepsCollector::create(symbols, span->collector);
  // A new serialize session for each call keeps the bytes independent of anything packed earlier.
  graph_serde::SerializeSession fresh;
  return QUON_TRY_CTX(core::compress(fat, fresh, codec), "serializing fat collector for forked test");
}

void LiveWorkerSession::close_session(tracer::SpanResult result) {
  auto guard = lock();
  session_.close(result);
}

void stop_process_tracer_threads() {
  if (tracer::Tracer* t = tracer::Tracer::current()) t->stop_threads();
}

void start_process_tracer_threads() {
  if (tracer::Tracer* t = tracer::Tracer::current()) {
    t->start_threads();
    t->start_pty_logger();
  }
}

void LiveWorkerSession::stop_tracer_threads() { stop_process_tracer_threads(); }

void LiveWorkerSession::start_tracer_threads() { start_process_tracer_threads(); }

void LiveWorkerSession::kick_watchdog(std::chrono::nanoseconds within) {
  if (tracer::Tracer* t = tracer::Tracer::current()) t->tele().kick(within);
}

// The reason for a failed reading is dropped; memory_checkpoint takes nullopt as a cue to skip the
// check.
std::optional<uint64_t> LiveWorkerSession::private_memory_kb() {
  auto kb = read_private_memory_kb();
  if (!kb) return std::nullopt;
  return *kb;
}

}  // namespace quon::run
