/*
 * Encodes and decodes the two messages a master sends a vassal, plus the session report that one
 * of them can carry. Nothing in the bytes names a field, so each writer and its reader must walk
 * the same fields in the same order; a change to one side needs the same change in the other. The
 * encoders fill a fresh byte vector, while the report functions work on a codec the caller passes
 * in, so a report can sit inside a larger message. Decoders stop at the first error, return it
 * instead of a partly filled value, and accept a message only when its last byte has been used.
 */
#include "run/vassal_messages.hpp"

#include <fmt/format.h>

#include "jobs/rfc3339.hpp"
#include "tracer/types/span_result_codec.hpp"

namespace quon::run {

namespace {

using infra::CodecReader;
using infra::CodecWriter;
using infra::Result;

// Called after the last field: leftover bytes mean that the sender's layout differs from this one,
// even if each field decoded.
Result<void> trailing(const CodecReader& r) {
  if (r.at_end()) return {};
  return std::unexpected(infra::Error::invalid_data(fmt::format("{} trailing bytes after message", r.remaining())));
}

// ---- Writers.

void write_counts(CodecWriter& w, const jobs::ReportCounts& c) {
  w.varint(c.n_expected);
  // The order of this list is the wire order, each total as its count and then its nanoseconds;
  // read_counts repeats the list and must change with it.
  for (const jobs::ResultTotal* t :
       {&c.passed, &c.passed_flaky, &c.xfail, &c.xpass, &c.failed, &c.unfinished, &c.skipped_in_code,
        &c.skipped_by_config, &c.skipped_redundant, &c.skipped_after_error}) {
    w.varint(t->num);
    w.varint(t->nanos);
  }
  w.varint(c.n_pending_retry);
  w.varint(c.n_total_retries);
}

void write_job_report(CodecWriter& w, const jobs::JobReport& j) {
  write_counts(w, j.new_);
  write_counts(w, j.selected);
  write_counts(w, j.redundant);
  w.varint(j.n_total);
  w.varint(j.total_files);
  const auto& c = j.coverage;
  for (uint64_t v : {c.not_loaded_files, c.not_loaded_lines, c.total_files, c.total_lines, c.covered_lines,
                     c.total_probes, c.covered_probes})
    w.varint(v);
  w.varint(j.total_workers);
  w.varint(j.active_workers);
  // The flag tells the reader whether a time text follows; without it the next string, the error,
  // would be taken for the time.
  w.boolean(j.run_start_time.has_value());
  if (j.run_start_time) w.str(jobs::format_rfc3339(*j.run_start_time));
  w.str(j.error);
}

// ---- Readers.

Result<void> read_u64(CodecReader& r, uint64_t& out) {
  auto v = QUON_TRY(r.varint<uint64_t>());
  out = v;
  return {};
}

Result<void> read_counts(CodecReader& r, jobs::ReportCounts& c) {
  if (auto ok = read_u64(r, c.n_expected); !ok) return ok;
  for (jobs::ResultTotal* t :
       {&c.passed, &c.passed_flaky, &c.xfail, &c.xpass, &c.failed, &c.unfinished, &c.skipped_in_code,
        &c.skipped_by_config, &c.skipped_redundant, &c.skipped_after_error}) {
    if (auto ok = read_u64(r, t->num); !ok) return ok;
    if (auto ok = read_u64(r, t->nanos); !ok) return ok;
  }
  if (auto ok = read_u64(r, c.n_pending_retry); !ok) return ok;
  return read_u64(r, c.n_total_retries);
}

Result<void> read_job_report(CodecReader& r, jobs::JobReport& j) {
  for (auto* c : {&j.new_, &j.selected, &j.redundant})
    if (auto ok = read_counts(r, *c); !ok) return ok;
  auto& c = j.coverage;
  // One run of plain numbers, though the writer emits it in pieces: two job totals, seven coverage
  // values, two worker counts.
  for (uint64_t* v :
       {&j.n_total, &j.total_files, &c.not_loaded_files, &c.not_loaded_lines, &c.total_files, &c.total_lines,
        &c.covered_lines, &c.total_probes, &c.covered_probes, &j.total_workers, &j.active_workers})
    if (auto ok = read_u64(r, *v); !ok) return ok;
  auto has_start = QUON_TRY(r.boolean());
  if (has_start) {
    auto text = QUON_TRY(r.str());
    auto t = QUON_TRY_CTX(jobs::parse_rfc3339(text), "reading the run start time");
    j.run_start_time = t;
  }
  auto err = QUON_TRY(r.str());
  j.error = std::string(err);
  return {};
}

}  // namespace

void write_session_report(const scheduler::SessionReport& s, CodecWriter& w) {
  w.varint(s.n_workers);
  w.varint(static_cast<uint64_t>(s.master_node));
  w.varint(static_cast<uint64_t>(s.n_nodes));
  w.put(s.result);
  write_job_report(w, s.report);
  w.put(s.job);
  w.put(s.load_errors);
  w.len(s.failed_tasks.size());
  for (const auto& f : s.failed_tasks) {
    w.str(f.name);
    w.str(f.error);
  }
  w.str(s.url);
}

Result<scheduler::SessionReport> read_session_report(CodecReader& r) {
  scheduler::SessionReport s;
  QUON_TRY(r.get(s.n_workers));
  QUON_TRY(r.get(s.master_node));
  QUON_TRY(r.get(s.n_nodes));
  QUON_TRY(r.get(s.result));
  QUON_TRY(read_job_report(r, s.report));
  QUON_TRY(r.get(s.job));
  QUON_TRY(r.get(s.load_errors));
  // Each task holds two strings, and a string takes at least its length byte, hence 2 as the
  // smallest size of an element.
  auto n = QUON_TRY(r.len(2));
  for (uint64_t i = 0; i < n; ++i) {
    scheduler::FailedTask f;
    QUON_TRY(r.get(f.name));
    QUON_TRY(r.get(f.error));
    s.failed_tasks.push_back(std::move(f));
  }
  QUON_TRY(r.get(s.url));
  // No check for trailing bytes here, because the report may be part of a larger message;
  // decode_sched2vassal makes that check itself.
  return s;
}

std::vector<uint8_t> encode_vassal_init(const VassalInit& m) {
  std::vector<uint8_t> out;
  CodecWriter w(out);
  w.varint(m.worker_start);
  w.varint(m.worker_end);
  w.put(m.load_plan);
  live::write_run_config(m.run_config, w);
  w.boolean(m.closing);
  return out;
}

Result<VassalInit> decode_vassal_init(std::span<const uint8_t> bytes) {
  CodecReader r(bytes);
  VassalInit m;
  QUON_TRY(r.get(m.worker_start));
  QUON_TRY(r.get(m.worker_end));
  QUON_TRY(r.get(m.load_plan));
  auto rc = QUON_TRY(live::read_run_config(r));
  m.run_config = std::move(rc);
  QUON_TRY(r.get(m.closing));
  QUON_TRY(trailing(r));
  return m;
}

std::vector<uint8_t> encode_sched2vassal(const Sched2VassalMsg& m) {
  std::vector<uint8_t> out;
  CodecWriter w(out);
  w.varint(static_cast<uint64_t>(m.kind));
  // A report set on a StartWorkers message is not sent.
  if (m.kind == Sched2VassalMsg::Kind::Close) write_session_report(m.report, w);
  return out;
}

Result<Sched2VassalMsg> decode_sched2vassal(std::span<const uint8_t> bytes) {
  CodecReader r(bytes);
  auto index = QUON_TRY(r.varint<uint64_t>());
  // The full number is compared before any narrowing to Kind: 257 cast to its uint8_t would become
  // 1 and pass for StartWorkers.
  if (index == static_cast<uint64_t>(Sched2VassalMsg::Kind::StartWorkers)) {
    QUON_TRY(trailing(r));
    return Sched2VassalMsg::start_workers();
  }
  if (index != static_cast<uint64_t>(Sched2VassalMsg::Kind::Close)) {
    return std::unexpected(infra::Error::invalid_data(fmt::format("invalid Sched2VassalMsg variant {}", index)));
  }
  auto report = QUON_TRY(read_session_report(r));
  QUON_TRY(trailing(r));
  // Only the report is given, so kind keeps its default, Close.
  return Sched2VassalMsg{std::move(report)};
}

}  // namespace quon::run
