// What a process costs: resource snapshots and the peak memory of its cgroup.
//
// `snapshot` records the resource usage of the process and its waited-for
// children with a monotonic instant, the wall clock and the process id; the
// cost of a span is the difference of two snapshots.
//
// `update_cgroup_peak_mem` reads the memory peak of the process's cgroup (v2)
// — "memory.peak", or "memory.current" where the kernel has no peak file —,
// keeps the largest value seen and logs it (info, target
// "quon_infra::resource_monitor") at most once per interval, the first time
// at once. The /proc and cgroup roots are parameters so that fixture trees
// can stand in for the real ones.
#pragma once

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/error.hpp"

namespace quon::infra {

struct ResourceSnapshot {
  std::chrono::steady_clock::time_point instant;
  // The process and its children combined (see `combine_rusage`).
  rusage usage;
  std::chrono::system_clock::time_point wall_time;
  uint32_t pid;
  std::array<uint32_t, 3> counters;
};

// Self and children combined: user and system times summed (microseconds
// carried into seconds), ru_maxrss the larger, the fault and context-switch
// counts summed, every other field the process's own.
rusage combine_rusage(const rusage& self, const rusage& children);

class ResourceMonitor {
 public:
  static constexpr std::string_view DEFAULT_PROC_ROOT = "/proc";
  static constexpr std::string_view DEFAULT_CGROUP_ROOT = "/sys/fs/cgroup";

  explicit ResourceMonitor(std::chrono::steady_clock::duration log_interval);

  static ResourceSnapshot snapshot();

  // Reads "<proc_root>/self/cgroup", and for each "0::<path>" line
  // "<cgroup_root><path>/memory.peak" (or memory.current when that is
  // missing), then `update_peak_mem`. Errors: "Reading self cgroup: ..." when
  // the cgroup file cannot be read, "Cannot parse cgroup memory" when no line
  // holds "::", else the read error of the last memory file tried.
  Result<void> update_cgroup_peak_mem(std::string_view proc_root = DEFAULT_PROC_ROOT,
                                      std::string_view cgroup_root = DEFAULT_CGROUP_ROOT);
  // Whether an error of `update_cgroup_peak_mem` only says that this host has
  // nothing to read (no cgroup file, or no memory file in its cgroup): not a
  // fault to report.
  static bool nothing_to_read(const Error& e) { return e.kind() == ErrorKind::NotFound; }

  // Raises the peak to the number in `content` (an unparsable text counts as
  // 0) and logs when due; `path` names the file read.
  void update_peak_mem(std::string path, std::string content);

  // Logs "Cgroup peak memory: {:.1f} MB (read: {})" now and restarts the interval.
  void log(std::string_view path);
  // The same log line naming the file last read; nothing when no file was
  // read (no cgroup v2 memory files here).
  void log_last_read();

  uint64_t peak_mem() const { return peak_mem_; }
  int32_t page_size_kb() const { return page_size_kb_; }

 private:
  std::chrono::steady_clock::time_point next_log_;
  std::chrono::steady_clock::duration log_interval_;
  uint64_t peak_mem_ = 0;
  std::string last_path_;
  int32_t page_size_kb_;
};

}  // namespace quon::infra
