/*
 * Counts the CPUs this process may use and the physical cores of the host. On Linux the first
 * count starts from the affinity mask and is then capped by the tightest CPU quota found on the
 * way up the cgroup tree, and the second comes from the topology files in sysfs. Trouble reading
 * the affinity mask is an error, whereas unreadable cgroup or topology files are skipped.
 */
#include "jobs/host_cores.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#ifdef __linux__
#include <sched.h>
#endif
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace quon::jobs {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  // Takes the first line without its newline, which lets the strict number parser accept it. An
  // empty file gives an empty string, not nullopt.
  std::getline(in, text);
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12" passes, while "", "12 " and "max" are refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

#ifdef __linux__
// The cgroup v2 path of this process ("0::/a/b" in /proc/self/cgroup).
std::optional<std::string> cgroup_v2_path() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

// The lowest CPU quota (quota / period, at least 1) of the cgroup and its
// ancestors under /sys/fs/cgroup, if any sets one.
std::optional<uint64_t> cgroup_v2_quota() {
  auto rel = cgroup_v2_path();
  if (!rel) return std::nullopt;
  // relative_path drops the leading '/', since joining an absolute path would replace the
  // /sys/fs/cgroup prefix.
  fs::path dir = fs::path("/sys/fs/cgroup") / fs::path(*rel).relative_path();
  const fs::path top("/sys/fs/cgroup");
  std::optional<uint64_t> best;
  for (;;) {
    if (auto text = read_small_file(dir / "cpu.max")) {
      std::string_view t(*text);
      const size_t sp = t.find(' ');
      // The file holds "quota period", and "max" as the quota means no limit at this level.
      if (sp != std::string_view::npos && t.substr(0, sp) != "max") {
        auto quota = parse_u64(t.substr(0, sp));
        auto period = parse_u64(t.substr(sp + 1));
        if (quota && period && *period > 0) {
          // The division rounds down, so "250000 100000" gives 2, and "50000 100000" gives 0,
          // raised to 1.
          const uint64_t n = std::max<uint64_t>(1, *quota / *period);
          best = best ? std::min(*best, n) : n;
        }
      }
    }
    if (dir == top || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
    if (dir.string().size() < top.string().size()) break;
  }
  return best;
}
#endif

}  // namespace

infra::Result<uint64_t> available_parallelism() {
#ifdef __linux__
  uint64_t count = 0;
  // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from 1024
  // until the call succeeds, with 1 << 20 as the last size tried.
  for (int ncpu = 1024;; ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) return std::unexpected(infra::Error::last_os_error("cannot query the CPU affinity"));
    const size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // Saved at once because later calls, CPU_FREE among them, may change errno.
    const int err = errno;
    if (rc == 0) count = static_cast<uint64_t>(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    if (rc == 0) break;
    if (err != EINVAL || ncpu >= (1 << 20)) {
      return std::unexpected(infra::Error::from_errno(err, "cannot query the CPU affinity"));
    }
  }
  if (count == 0) return std::unexpected(infra::Error::other("cannot query the CPU affinity: empty CPU set"));
  if (auto quota = cgroup_v2_quota()) count = std::min(count, *quota);
  return count;
#else
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return std::unexpected(infra::Error::last_os_error("cannot query the number of CPUs"));
  return static_cast<uint64_t>(n);
#endif
}

uint64_t physical_core_count() {
#ifdef __APPLE__
  int n = 0;
  size_t len = sizeof n;
  if (sysctlbyname("hw.physicalcpu", &n, &len, nullptr, 0) == 0 && n > 0) return static_cast<uint64_t>(n);
  return 0;
#else
  // Hardware threads of one core share a package and core id, so the set counts them once: four
  // CPUs on pairs (0,0), (0,0), (0,1), (0,1) give 2.
  std::set<std::pair<uint64_t, uint64_t>> cores;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/devices/system/cpu", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Requiring a number after "cpu" leaves out entries such as "cpufreq" and "cpuidle".
    if (!name.starts_with("cpu") || !parse_u64(std::string_view(name).substr(3))) continue;
    auto package = read_small_file(it->path() / "topology/physical_package_id");
    auto core = read_small_file(it->path() / "topology/core_id");
    if (!package || !core) continue;
    auto p = parse_u64(*package);
    auto c = parse_u64(*core);
    if (p && c) cores.emplace(*p, *c);
  }
  return cores.size();
#endif
}

}  // namespace quon::jobs
