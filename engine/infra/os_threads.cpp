/*
 * Lists the threads of this process and reads their names from /proc, and signals a single thread.
 * Nothing is cached: each call reads the system's current state, so an id may already be gone when
 * it is passed on to another function here.
 */
#include "infra/os_threads.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "infra/log.hpp"

namespace quon::infra {

namespace {

constexpr std::string_view OS_THREADS_LOG_TARGET = "quon_infra::os_threads";

}  // namespace

std::vector<uint32_t> get_current_process_tids() {
  std::vector<uint32_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (const dirent* e = ::readdir(dir)) {
    uint32_t tid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, tid);
    // The whole name must be a number; a partial match such as "12x" is dropped.
    if (ec == std::errc() && p == end) tids.push_back(tid);  // skips "." and ".."
  }
  ::closedir(dir);
  return tids;
}

std::string thread_name(uint32_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
  // The "e" flag closes the file on exec, so a program started meanwhile by another thread does
  // not inherit it.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return {};
  char buf[64];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string name(buf, n);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

std::vector<uint32_t> settled_process_tids(size_t at_most, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::vector<uint32_t> tids = get_current_process_tids();
  // An empty listing also meets the limit and returns at once, while a surplus thread that stays
  // alive costs the full wait.
  while (tids.size() > at_most && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tids = get_current_process_tids();
  }
  return tids;
}

void send_signal_to_thread(uint32_t pid, uint32_t tid, int signal) {
  QUON_LOG_DEBUG(OS_THREADS_LOG_TARGET, "Sending signal to {}", tid);
  (void)::syscall(SYS_tgkill, static_cast<pid_t>(pid), static_cast<pid_t>(tid), signal);
}

}  // namespace quon::infra
