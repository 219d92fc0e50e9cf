/*
 * Collects the stacks of a running process's threads, with one thread asking and the others
 * answering from a signal handler. The dumping thread puts the write end of a socket pair per
 * thread into a shared map, signals the threads, then reads each other end until it closes. The
 * handler takes its descriptor out of that map, writes its frames and closes it, which ends the
 * read. install_thread_tracer has to run first, since SIGUSR1 without a handler terminates the
 * process.
 */
#include "tracer/backtrace_dump.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "infra/errno_text.hpp"
#include "infra/os_threads.hpp"
#include "tracer/trace_context.hpp"

namespace quon::tracer {

namespace {

std::atomic<TelemetryHooks*> g_hooks{nullptr};
std::atomic<int> g_debug_stderr_fd{-1};

struct Collectors {
  std::mutex mu;
  std::vector<std::function<void()>> list;
};
Collectors& collectors() {
  static auto* c = new Collectors();  // lives for the process; used from signal context
  return *c;
}

// Thread id -> write end of the socket its handler writes to. A handler
// takes its entry by swapping the descriptor for -1 (no node is freed in
// signal context).
struct ThreadPipes {
  std::mutex mu;
  std::unordered_map<uint32_t, int> map;
};
ThreadPipes& thread_pipes() {
  static auto* p = new ThreadPipes();
  return *p;
}

uint32_t own_tid() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Blocks SIGUSR1 on the calling thread for its lifetime.
class Sigusr1Blocked {
 public:
  Sigusr1Blocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  // Restores the mask found on entry rather than unblocking outright, so a thread that already had
  // SIGUSR1 blocked keeps it blocked.
  ~Sigusr1Blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  Sigusr1Blocked(const Sigusr1Blocked&) = delete;
  Sigusr1Blocked& operator=(const Sigusr1Blocked&) = delete;

 private:
  sigset_t old_;
};

// Loops because a call may take fewer bytes than asked: of 100 bytes, 60 may go first, and the
// next pass sends the other 40 from p + 60. With send_nosignal, a socket whose reader has closed
// gives EPIPE instead of raising SIGPIPE.
bool write_all(int fd, const char* p, size_t n, bool send_nosignal, int* err) {
  while (n > 0) {
    ssize_t w = send_nosignal ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (err != nullptr) *err = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One frame line: "  #i 0xaddr name+0xoff (module)\n"; `name` may be null.
void frame_line(detail::SignalLine& line, int i, void* addr, const char* name) {
  line.text("  #").num(static_cast<uint64_t>(i)).text(" ").hex(reinterpret_cast<uintptr_t>(addr));
  Dl_info info{};
  if (::dladdr(addr, &info) != 0) {
    // A name passed in wins over the raw symbol, but the offset still counts from the symbol's
    // start: address 0x1234 in a symbol at 0x1200 prints +0x34. Without a symbol, the line keeps
    // just the address and module.
    const char* sym = name != nullptr ? name : info.dli_sname;
    if (sym != nullptr) {
      line.text(" ").text(sym);
      if (info.dli_saddr != nullptr)
        line.text("+").hex(reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr));
    }
    if (info.dli_fname != nullptr) line.text(" (").text(info.dli_fname).text(")");
  }
  line.text("\n");
}

// SIGUSR1: write this thread's backtrace to the socket the dump registered
// for it. Allocates nothing.
void dump_thread_backtrace(int) {
  // The handler can interrupt code between a failed call and its look at errno, so both exits put
  // the old value back.
  const int saved_errno = errno;
  const int fd = detail::debug_fd();
  const uint32_t tid = own_tid();
  detail::SignalLine().text("Dumping backtrace for thread ").num(tid).text("\n").write_to(fd);
  int wfd = -1;
  {
    auto& pipes = thread_pipes();
    std::lock_guard lock(pipes.mu);
    auto it = pipes.map.find(tid);
    // The swap hands the descriptor to this handler and leaves -1, so a second signal before the
    // next dump takes the branch below instead of writing to a closed descriptor.
    if (it != pipes.map.end()) std::swap(wfd, it->second);
  }
  if (wfd < 0) {
    detail::SignalLine().text("Cannot find thread pipe for tid=").num(tid).text("\n").write_to(fd);
    errno = saved_errno;
    return;
  }
  detail::SignalLine().text("Capturing backtrace for thread ").num(tid).text("\n").write_to(fd);
  // The array sits on the interrupted thread's stack, 2 KiB with 8-byte pointers; a deeper stack
  // loses its outermost frames.
  void* frames[256];
  const int n = ::backtrace(frames, 256);
  // Whatever this returns, wfd is closed afterwards. That close is the end of file the dumping
  // thread waits for, so a partly written backtrace is still read and printed.
  const int err = detail::write_frames_fd(frames, n, wfd, true);
  if (err != 0) {
    detail::SignalLine()
        .text("Cannot write backtrace for thread ")
        .num(tid)
        .text(": ")
        .text(infra::errno_description(err))
        .text("\n")
        .write_to(fd);
  } else {
    detail::SignalLine().text("Flushing backtrace for thread ").num(tid).text("\n").write_to(fd);
  }
  ::close(wfd);
  errno = saved_errno;
}

// Reads `fd` to its end within THREAD_INFO_TIMEOUT; the bytes, or the errno.
std::pair<std::string, int> read_thread_info(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + THREAD_INFO_TIMEOUT;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {std::move(out), EAGAIN};
    pollfd p{fd, POLLIN, 0};
    // The cast to milliseconds cut off the fraction, so one is added: with 12.7 ms left, poll
    // waits 13 and not 12, and does not wake just before the deadline.
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {std::move(out), errno};
    }
    if (r == 0) continue;  // the deadline check above reports the time-out
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {std::move(out), errno};
    }
    if (n == 0) return {std::move(out), 0};
    // Past the cap, bytes are still read but not kept, so the writer is not left blocked on a full
    // socket. With 1048000 bytes held and 4096 read, keep is 1048576 - 1048000 = 576; after that
    // it is 0.
    size_t keep = std::min(static_cast<size_t>(n), THREAD_INFO_MAX_BYTES - std::min(out.size(), THREAD_INFO_MAX_BYTES));
    out.append(buf, keep);
  }
}

}  // namespace

namespace detail {

SignalLine& SignalLine::text(std::string_view s) {
  size_t n = std::min(s.size(), sizeof buf_ - len_);
  std::memcpy(buf_ + len_, s.data(), n);
  len_ += n;
  return *this;
}

SignalLine& SignalLine::num(uint64_t n) {
  char tmp[20];
  size_t i = sizeof tmp;
  do {
    tmp[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return text(std::string_view(tmp + i, sizeof tmp - i));
}

SignalLine& SignalLine::snum(int64_t n) {
  if (n < 0) {
    text("-");
    // Negates in unsigned arithmetic, as the lowest int64_t has no positive counterpart. For -42
    // the cast gives 2^64 - 42, and 0 minus that wraps to 42.
    return num(static_cast<uint64_t>(0) - static_cast<uint64_t>(n));
  }
  return num(static_cast<uint64_t>(n));
}

SignalLine& SignalLine::hex(uint64_t n) {
  char tmp[16];
  size_t i = sizeof tmp;
  do {
    tmp[--i] = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  text("0x");
  return text(std::string_view(tmp + i, sizeof tmp - i));
}

bool SignalLine::write_to(int fd) const { return write_all(fd, buf_, len_, false, nullptr); }

int write_frames_fd(void* const* frames, int n, int fd, bool send_nosignal) {
  for (int i = 0; i < n; ++i) {
    SignalLine line;
    frame_line(line, i, frames[i], nullptr);
    int err = 0;
    auto v = line.view();
    if (!write_all(fd, v.data(), v.size(), send_nosignal, &err)) return err;
  }
  return 0;
}

int debug_fd() {
  int fd = g_debug_stderr_fd.load(std::memory_order_relaxed);
  return fd >= 0 ? fd : 2;
}

}  // namespace detail

void set_telemetry_hooks(TelemetryHooks* hooks) { g_hooks.store(hooks); }
TelemetryHooks* telemetry_hooks() { return g_hooks.load(); }

void install_thread_tracer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loads the unwinder now, so that the handler's first backtrace() does
    // not have to.
    void* prime[4];
    (void)::backtrace(prime, 4);
    // Stored before the handler goes in, so its first run already uses the duplicate. Asking for 3
    // or above keeps it off the standard descriptors, and a later redirection of descriptor 2 does
    // not affect it.
    g_debug_stderr_fd.store(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    struct sigaction sa{};
    sa.sa_handler = dump_thread_backtrace;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGUSR1, &sa, nullptr) != 0) {
      detail::SignalLine().text("Cannot set SIGUSR1 handler\n").write_to(2);
      std::abort();
    }
  });
}

void add_debug_collector(std::function<void()> collector) {
  auto& c = collectors();
  std::lock_guard lock(c.mu);
  c.list.push_back(std::move(collector));
}

void debug_write(std::string_view text, std::vector<db::Log>* records) {
  write_all(detail::debug_fd(), text.data(), text.size(), false, nullptr);
  if (records == nullptr) return;
  auto made = TraceContext::create_log("deadlock_handler", 40, std::string(text), {});
  if (made) records->push_back(std::move(made->first));
}

void log_all_backtraces() {
  TelemetryHooks* hooks = telemetry_hooks();
  std::vector<db::Log> records;
  // Decided once for the entire dump; a sender that starts or stops midway does not change whether
  // lines are recorded.
  std::vector<db::Log>* rec = hooks != nullptr && hooks->sender_running() ? &records : nullptr;
  auto say = [&](const std::string& line) { debug_write(line + "\n", rec); };

  const uint32_t self = own_tid();
  say(fmt::format("Logging backtraces triggered by tid {}, calling debug collectors", self));
  {
    auto& c = collectors();
    std::lock_guard lock(c.mu);
    for (auto& collector : c.list) collector();
  }

  std::vector<uint32_t> tids = infra::get_current_process_tids();
  std::erase(tids, self);
  say(fmt::format("Logging backtraces for {} threads", tids.size()));

  std::vector<std::pair<uint32_t, int>> readers;
  {
    // Declared before the lock so that it is destroyed after it: the mutex is free again before
    // SIGUSR1 can arrive. In the other order, a handler on this thread could wait for a mutex the
    // thread itself holds.
    Sigusr1Blocked blocked;
    auto& pipes = thread_pipes();
    std::lock_guard lock(pipes.mu);
    for (uint32_t tid : tids) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        say(fmt::format("Cannot create pipe for tid={}: {}", tid, infra::errno_description(errno)));
        continue;
      }
      int& slot = pipes.map.try_emplace(tid, -1).first->second;
      if (slot >= 0) ::close(slot);  // left by a dump whose thread never answered
      slot = sv[1];
      readers.emplace_back(tid, sv[0]);
    }
  }

  const auto pid = static_cast<uint32_t>(::getpid());
  // Signals wait for the registration loop to finish, because a handler looks for its socket as
  // soon as it runs. They all go out before the first read, so threads can capture side by side.
  // Silent threads each cost a full timeout: three of them hold the dump for about 15 seconds.
  for (uint32_t tid : tids) {
    say(fmt::format("Sending SIGUSR1 to thread {}", tid));
    infra::send_signal_to_thread(pid, tid, SIGUSR1);
  }

  for (auto [tid, fd] : readers) {
    say(fmt::format("Reading thread info from tid={}", tid));
    auto [bytes, err] = read_thread_info(fd);
    if (err == 0) {
      say(fmt::format("Thread info: tid={} {}", tid, utf8_lossy(bytes)));
    } else {
      say(fmt::format("Cannot read thread info for tid={}: {}", tid, infra::errno_description(err)));
    }
    ::close(fd);
  }

  if (rec != nullptr) hooks->send_logs_direct(std::move(records));
}

std::string capture_backtrace_text() {
  void* frames[1000];
  const int n = ::backtrace(frames, 1000);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    Dl_info info{};
    char* demangled = nullptr;
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      // Gives malloc'ed memory, or null when the name is not a mangled one, and frame_line then
      // falls back to the raw symbol. The free comes after line has copied the text.
      demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    }
    detail::SignalLine line;
    frame_line(line, i - 1, frames[i], demangled);
    std::free(demangled);
    out += line.view();
  }
  return out;
}

std::string utf8_lossy(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    const auto c = static_cast<unsigned char>(b[i]);
    // Stays 0 for bytes that cannot start a sequence: stray continuation bytes, C0 and C1
    // (overlong forms only), and F5 and up (beyond Unicode). Each of these becomes one
    // replacement.
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    // The longest valid prefix of a sequence is replaced by one U+FFFD.
    size_t k = 1;
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0;
    while (ok && k < len) {
      if (i + k >= b.size()) {
        ok = false;
        break;
      }
      const auto cc = static_cast<unsigned char>(b[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      uint32_t next = (cp << 6) | (cc & 0x3F);
      // Reject overlong forms, surrogates and values above U+10FFFF as early
      // as the second byte shows them.
      if (k == 1 && ((len == 3 && c == 0xE0 && cc < 0xA0) || (len == 3 && c == 0xED && cc >= 0xA0) ||
                     (len == 4 && c == 0xF0 && cc < 0x90) || (len == 4 && c == 0xF4 && cc >= 0x90))) {
        ok = false;
        break;
      }
      cp = next;
      ++k;
    }
    if (ok && cp >= min) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // k counts the bytes accepted so far, so the offending byte is looked at again as a possible
      // start. E2 82 7A stops with k at 2: one replacement, then the z is copied.
      i += std::max<size_t>(k, 1);
    }
  }
  return out;
}

}  // namespace quon::tracer
