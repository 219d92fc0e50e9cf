#include "infra/process_id.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace quon::infra {
namespace {

// 0 until the first read; set again in every forked child.
std::atomic<uint32_t> g_pid{0};

void refresh_pid() { g_pid.store(static_cast<uint32_t>(::getpid()), std::memory_order_relaxed); }

}  // namespace

uint32_t current_pid() {
  const uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) [[likely]] return pid;
  // The handler is in place before the first value is stored, so no fork can
  // copy a stored value into a child that keeps it.
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, refresh_pid); });
  refresh_pid();
  return g_pid.load(std::memory_order_relaxed);
}

}  // namespace quon::infra
