// The usage between two resource snapshots, added to a span row.
//
// Wall time always counts; CPU time, block operations and memory only when
// both snapshots come from the same process (a fork between them makes the
// counters incomparable). Block operations and memory deltas are 32-bit and
// wrap, as the span row's columns do.
#pragma once

#include <cstdint>

#include "db/span.hpp"
#include "infra/resource_monitor.hpp"

namespace quon::tracer {

// The memory figures of a snapshot, in KB (0 where the platform gives none).
inline uint32_t snapshot_rss_kb(const infra::ResourceSnapshot& s) { return s.counters[0]; }
inline uint32_t snapshot_private_kb(const infra::ResourceSnapshot& s) { return s.counters[1]; }
inline uint32_t snapshot_shared_kb(const infra::ResourceSnapshot& s) { return s.counters[2]; }
// The maximum resident set size in the platform's unit, low 32 bits.
inline uint32_t snapshot_max_rss_low(const infra::ResourceSnapshot& s) {
  return static_cast<uint32_t>(static_cast<uint64_t>(s.usage.ru_maxrss));
}

// `a + b` in 32-bit wrapping arithmetic.
inline int32_t wrapping_add(int32_t a, uint32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + b); }

// Adds the usage from snapshot `a` to snapshot `b` into the self and total
// measurement fields of `span`:
//   elapsed, self_elapsed      += monotonic nanoseconds (0 if b is not later)
//   and, when a and b come from the same process:
//   cpu, self_cpu              += user CPU microseconds * 1000
//   kcpu, self_kcpu            += system CPU microseconds * 1000
//   iops, self_iops            += block input + output operations
//   rss_private_delta, rss_shared_delta, rss_peak_delta += b - a
void add_usage_delta(db::Span& span, const infra::ResourceSnapshot& a, const infra::ResourceSnapshot& b);

}  // namespace quon::tracer
