/*
 * Charges a span with the usage between two snapshots. Wall time is added first, as it needs no
 * common process; differing process ids then end the work before the counters are compared.
 */
#include "tracer/usage_delta.hpp"

#include <chrono>

namespace quon::tracer {

namespace {

// b - a in microseconds, as a signed count.
int64_t timeval_diff_us(const timeval& b, const timeval& a) {
  // The microsecond part may be negative: from 1 s 900000 to 3 s 100000 it is 2000000 - 800000 =
  // 1200000.
  return (static_cast<int64_t>(b.tv_sec) - static_cast<int64_t>(a.tv_sec)) * 1000000 +
         (static_cast<int64_t>(b.tv_usec) - static_cast<int64_t>(a.tv_usec));
}

uint32_t block_ops(const infra::ResourceSnapshot& s) {
  return static_cast<uint32_t>(s.usage.ru_inblock) + static_cast<uint32_t>(s.usage.ru_oublock);
}

}  // namespace

void add_usage_delta(db::Span& span, const infra::ResourceSnapshot& a, const infra::ResourceSnapshot& b) {
  uint64_t d = 0;
  // d is unsigned, so a later a would otherwise turn into a huge elapsed time.
  if (b.instant > a.instant) {
    d = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b.instant - a.instant).count());
  }
  span.elapsed += d;
  span.self_elapsed += d;
  if (a.pid != b.pid) return;

  // A negative difference cannot arise from one process's counters; should
  // it, it wraps like the column.
  const uint64_t ucpu = static_cast<uint64_t>(timeval_diff_us(b.usage.ru_utime, a.usage.ru_utime) * 1000);
  const uint64_t scpu = static_cast<uint64_t>(timeval_diff_us(b.usage.ru_stime, a.usage.ru_stime) * 1000);
  span.cpu += ucpu;
  span.self_cpu += ucpu;
  span.kcpu += scpu;
  span.self_kcpu += scpu;

  // Unsigned subtraction survives a counter wrap: from 0xFFFFFFFE to 3 gives 5.
  const uint32_t iops = block_ops(b) - block_ops(a);
  span.iops += iops;
  span.self_iops += iops;

  // A drop works too: 500 to 300 KB wraps to 2^32 - 200, and adding that to 1000 gives 800.
  span.rss_private_delta = wrapping_add(span.rss_private_delta, snapshot_private_kb(b) - snapshot_private_kb(a));
  span.rss_shared_delta = wrapping_add(span.rss_shared_delta, snapshot_shared_kb(b) - snapshot_shared_kb(a));
  span.rss_peak_delta = wrapping_add(span.rss_peak_delta, snapshot_max_rss_low(b) - snapshot_max_rss_low(a));
}

}  // namespace quon::tracer
