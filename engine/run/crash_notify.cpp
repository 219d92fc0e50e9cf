/*
 * Keeps a ready-made crash frame and the armed descriptor in globals that a signal handler can
 * read. Setup fills them and installs the callback last, so the callback finds them set.
 */
#include "run/crash_notify.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "run/messages.hpp"
#include "tracer/crash_handler.hpp"

namespace quon::run {

namespace {

// The frame and its length, built once per process before any signal can
// read them.
std::array<uint8_t, 16> g_crash_msg{};
std::atomic<size_t> g_crash_len{0};
std::once_flag g_crash_once;
std::atomic<pid_t> g_worker_pid{0};
std::atomic<int> g_worker_vassal_fd{-1};

}  // namespace

void setup_crash_notify(int fd) {
  // A process forked after this ran inherits the frame and the flag; only the values below are set
  // anew.
  std::call_once(g_crash_once, [] {
    Bytes frame = encode_worker_frame(w2v::Crashed{});
    std::memcpy(g_crash_msg.data(), frame.data(), frame.size());
    g_crash_len.store(frame.size());
  });
  g_worker_pid.store(::getpid());
  g_worker_vassal_fd.store(fd);
  tracer::set_crash_notify(&notify_vassal_crash);
}

void notify_vassal_crash() {
  // A fork inherits these globals but has another pid, so it leaves the socket alone.
  if (::getpid() != g_worker_pid.load()) return;
  int fd = g_worker_vassal_fd.exchange(-1);
  if (fd < 0) return;
  size_t len = g_crash_len.load();
  if (len > 0) {
    ssize_t ignored = ::write(fd, g_crash_msg.data(), len);
    (void)ignored;
  }
  ::close(fd);
}

int crash_notify_fd() { return g_worker_vassal_fd.load(); }

}  // namespace quon::run
