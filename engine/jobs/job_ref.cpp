/*
 * Writes and reads a job's identity as a plain sequence of fields without tags, so both functions
 * must keep the same field order.
 */
#include "jobs/job_ref.hpp"

#include <fmt/format.h>

#include "jobs/rfc3339.hpp"

namespace quon::infra {

using jobs::JobRef;

void Codec<JobRef>::write(CodecWriter& w, const JobRef& job) {
  w.bytes(job.id.bytes);
  w.str(job.pretty_id);
  w.str(job.branch);
  w.str(job.project_uri);
  w.str(job.git_hash);
  w.str(job.user_id);
  w.str(jobs::format_rfc3339(job.start_time));
  w.str(job.version);
}

Result<void> Codec<JobRef>::read(CodecReader& r, JobRef& job) {
  auto id = QUON_TRY(r.bytes());
  // Checked before the copy, which would otherwise write past the fixed 16-byte array on a longer
  // id.
  if (id.size() != job.id.bytes.size()) {
    return std::unexpected(Error::invalid_data(fmt::format("invalid UUID length {} (expected 16)", id.size())));
  }
  std::copy(id.begin(), id.end(), job.id.bytes.begin());
  // std::tie holds references, so decoding the tuple fills the job's five fields directly.
  auto texts = std::tie(job.pretty_id, job.branch, job.project_uri, job.git_hash, job.user_id);
  if (auto e = Codec<decltype(texts)>::read(r, texts); !e) return e;
  auto start = QUON_TRY(r.str());
  auto t = QUON_TRY(jobs::parse_rfc3339(start));
  job.start_time = t;
  return Codec<std::string>::read(r, job.version);
}

}  // namespace quon::infra
