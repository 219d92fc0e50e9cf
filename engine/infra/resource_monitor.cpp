#include "infra/resource_monitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/process_id.hpp"

namespace quon::infra {
namespace {

constexpr std::string_view RESOURCE_MONITOR_LOG_TARGET = "quon_infra::resource_monitor";

Result<std::string> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::last_os_error(path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::last_os_error(path);
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// An unsigned decimal with at most one leading '+'; anything else is 0.
uint64_t parse_u64_or_zero(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

rusage combine_rusage(const rusage& self, const rusage& children) {
  rusage r = self;
  auto add_time = [](timeval a, timeval b) {
    timeval t;
    t.tv_sec = a.tv_sec + b.tv_sec;
    t.tv_usec = a.tv_usec + b.tv_usec;
    t.tv_sec += t.tv_usec / 1000000;
    t.tv_usec %= 1000000;
    return t;
  };
  r.ru_utime = add_time(self.ru_utime, children.ru_utime);
  r.ru_stime = add_time(self.ru_stime, children.ru_stime);
  r.ru_maxrss = std::max(self.ru_maxrss, children.ru_maxrss);
  r.ru_minflt = self.ru_minflt + children.ru_minflt;
  r.ru_majflt = self.ru_majflt + children.ru_majflt;
  r.ru_nvcsw = self.ru_nvcsw + children.ru_nvcsw;
  r.ru_nivcsw = self.ru_nivcsw + children.ru_nivcsw;
  return r;
}

ResourceMonitor::ResourceMonitor(std::chrono::steady_clock::duration log_interval)
    : next_log_(std::chrono::steady_clock::now()),
      log_interval_(log_interval),
      page_size_kb_(static_cast<int32_t>(::sysconf(_SC_PAGESIZE) / 1024)) {}

ResourceSnapshot ResourceMonitor::snapshot() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  ResourceSnapshot s{};
  s.usage = combine_rusage(self, children);
  s.pid = current_pid();
  s.wall_time = std::chrono::system_clock::now();
  s.instant = std::chrono::steady_clock::now();
  s.counters = {0, 0, 0};
  return s;
}

Result<void> ResourceMonitor::update_cgroup_peak_mem(std::string_view proc_root, std::string_view cgroup_root) {
  auto cgroups = QUON_TRY_CTX(read_text(fmt::format("{}/self/cgroup", proc_root)), "Reading self cgroup");
  std::optional<Error> last;
  std::string_view rest = cgroups;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t sep = line.find("::");
    if (sep == std::string_view::npos) continue;
    std::string_view path = line.substr(sep + 2);
    std::string peak_file = fmt::format("{}{}/memory.peak", cgroup_root, path);
    auto peak = read_text(peak_file);
    if (peak) {
      update_peak_mem(std::move(peak_file), std::move(*peak));
      return {};
    }
    if (peak.error().kind() == ErrorKind::NotFound) {
      std::string current_file = fmt::format("{}{}/memory.current", cgroup_root, path);
      auto current = read_text(current_file);
      if (current) {
        update_peak_mem(std::move(current_file), std::move(*current));
        return {};
      }
      last = std::move(current.error());
    } else {
      last = std::move(peak.error());
    }
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(Error::other("Cannot parse cgroup memory"));
}

void ResourceMonitor::update_peak_mem(std::string path, std::string content) {
  uint64_t value = parse_u64_or_zero(trim_unicode_whitespace(content));
  peak_mem_ = std::max(peak_mem_, value);
  last_path_ = std::move(path);
  if (std::chrono::steady_clock::now() >= next_log_) log(last_path_);
}

void ResourceMonitor::log_last_read() {
  if (!last_path_.empty()) log(last_path_);
}

void ResourceMonitor::log(std::string_view path) {
  QUON_LOG_INFO(RESOURCE_MONITOR_LOG_TARGET, "Cgroup peak memory: {:.1f} MB (read: {})",
                static_cast<double>(peak_mem_) / 1048576.0, path);
  next_log_ = std::chrono::steady_clock::now() + log_interval_;
}

}  // namespace quon::infra
