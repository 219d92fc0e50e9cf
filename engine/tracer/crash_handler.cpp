#include "tracer/crash_handler.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "infra/errno_text.hpp"
#include "infra/log.hpp"
#include "tracer/backtrace_dump.hpp"

namespace quon::tracer {

namespace {

constexpr std::string_view CRASH_HANDLER_LOG_TARGET = "quon_tracer::crash_handler";
constexpr int MAX_ACTIONS = 16;
constexpr int BT_FRAMES = 1000;

enum class Kind { Fatal, Term, Int };

// One registered handler of a signal: for a fatal signal its saved
// descriptor, for SIGTERM and SIGINT the flags it sets.
struct Action {
  Kind kind = Kind::Fatal;
  CrashHandler::Flags* flags = nullptr;
  int fd = 2;
};

// The handlers of one signal: the disposition found before the first
// registration, then the registered actions in order. Actions are published
// by bumping `count` after they are written.
struct SignalSlot {
  bool installed = false;
  struct sigaction previous{};
  Action actions[MAX_ACTIONS];
  std::atomic<int> count{0};
};

SignalSlot g_slots[NSIG];
std::mutex g_register_mu;
std::atomic<unsigned> g_sigint_count{0};
std::atomic<void (*)()> g_crash_notify{nullptr};
std::atomic<bool> g_in_fatal{false};
std::atomic<bool> g_sigint_backtrace{false};
void* g_bt_buffer[BT_FRAMES];

// Keeps the flags of every registered handler alive for the process.
std::vector<std::shared_ptr<CrashHandler::Flags>>& kept_flags() {
  static auto* v = new std::vector<std::shared_ptr<CrashHandler::Flags>>();
  return *v;
}

using detail::SignalLine;

[[noreturn]] void abort_now() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGABRT, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::abort();
}

[[noreturn]] void fatal_signal(int sig, int fd, const siginfo_t* info) {
  if (g_in_fatal.exchange(true)) {
    // A crash while reporting one (or two threads crashing at once): the
    // report in progress is not started again.
    SignalLine()
        .text("quon: Received signal ")
        .num(static_cast<uint64_t>(sig))
        .text(" while handling a crash\n")
        .write_to(2);
    abort_now();
  }
  if (auto hook = g_crash_notify.load()) hook();
  const auto pid = static_cast<int64_t>(::getpid());
  SignalLine()
      .text("quon: Received signal ")
      .num(static_cast<uint64_t>(sig))
      .text(" (pid=")
      .snum(pid)
      .text(")\n")
      .write_to(2);
  if ((sig == SIGILL || sig == SIGBUS || sig == SIGSEGV) && info != nullptr) {
    SignalLine().text("quon: Faulted address: ").hex(reinterpret_cast<uintptr_t>(info->si_addr)).text("\n").write_to(2);
  }
  const int n = ::backtrace(g_bt_buffer, BT_FRAMES);
  if (n > 0) ::backtrace_symbols_fd(g_bt_buffer, n, fd);
  SignalLine().text("quon: Native symbols dumped, capturing the program backtrace\n").write_to(2);
  {
    std::string text = "quon: Program backtrace:\n" + capture_backtrace_text();
    for (size_t off = 0; off < text.size();) {
      ssize_t w = ::write(2, text.data() + off, text.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  SignalLine().text("quon: Backtrace dumped, calling the debug collectors\n").write_to(2);
  log_all_backtraces();
  SignalLine().text("quon: Flushing telemetry and aborting.\n").write_to(2);
  if (TelemetryHooks* hooks = telemetry_hooks()) hooks->flush(std::chrono::seconds(5));
  abort_now();
}

void on_sigint() {
  const auto pid = static_cast<int64_t>(::getpid());
  if (g_sigint_count.fetch_add(1) != 0) {
    SignalLine().text("\nquon: Force exit (pid=").snum(pid).text(").\n").write_to(2);
    ::_exit(130);
  }
  SignalLine()
      .text("\nquon: Interrupted (pid=")
      .snum(pid)
      .text("), shutting down... (press Ctrl+C again to force exit)\n")
      .write_to(2);
  if (g_sigint_backtrace.load()) {
    void* frames[128];
    const int n = ::backtrace(frames, 128);
    (void)detail::write_frames_fd(frames, n, 2, false);
    SignalLine().text("\n").write_to(2);
  }
}

void dispatch(int sig, siginfo_t* info, void* uctx) {
  const int saved_errno = errno;
  SignalSlot& slot = g_slots[sig];
  const struct sigaction& prev = slot.previous;
  if ((prev.sa_flags & SA_SIGINFO) != 0) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, uctx);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
  const int count = slot.count.load(std::memory_order_acquire);
  bool interrupted = false;
  for (int i = 0; i < count; ++i) {
    const Action& a = slot.actions[i];
    switch (a.kind) {
      case Kind::Fatal: fatal_signal(sig, a.fd, info);
      case Kind::Term: a.flags->sigterm.store(true); break;
      case Kind::Int:
        a.flags->sigint.store(true);
        interrupted = true;
        break;
    }
  }
  // One delivery counts once, however many handlers registered for it.
  if (interrupted) on_sigint();
  errno = saved_errno;
}

// Adds an action for `sig`, installing the dispatcher on first use; the
// error number on failure.
int add_action(int sig, Action action) {
  SignalSlot& slot = g_slots[sig];
  const int count = slot.count.load();
  if (count >= MAX_ACTIONS) return ENOSPC;
  slot.actions[count] = action;
  if (!slot.installed) {
    struct sigaction sa{};
    sa.sa_sigaction = dispatch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    if (::sigaction(sig, &sa, &slot.previous) != 0) return errno;
    slot.installed = true;
  }
  slot.count.store(count + 1, std::memory_order_release);
  return 0;
}

// In a forked child: SIGTERM and SIGINT back to what the program had before
// the dispatcher took them (the interpreter's SIGINT handler, the default
// action, an ignored signal), where the dispatcher handles them: the child's
// program sees what it would see without us, and a conftest the master
// imports that forks gets a child as plain. A signal the program has taken
// back since (its own handler installed over the dispatcher) stays its own.
// A child of a process whose dispatcher was reset so (a worker forked by the
// vassal, a process a test forks in it) keeps what that process has.
void reset_interrupts_after_fork() {
  for (int sig : {SIGTERM, SIGINT}) {
    SignalSlot& slot = g_slots[sig];
    if (!slot.installed) continue;
    struct sigaction current{};
    const bool ours = ::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
                      current.sa_sigaction == dispatch;
    if (ours) ::sigaction(sig, &slot.previous, nullptr);
    slot.count.store(0);
    slot.installed = false;
  }
}

[[noreturn]] void stop(std::string_view message) {
  SignalLine().text(message).text("\n").write_to(2);
  std::abort();
}

// The copy of standard error a registration writes fatal output to: the
// one an earlier registration of the process took while it still names the
// file standard error names now, else a new one (standard error itself when
// it cannot be copied). Every copy is inherited by every process forked
// after, where a test counting its open files sees it. Under g_register_mu.
int stderr_copy() {
  static int copy = -1;
  struct stat now{}, kept{};
  if (copy >= 0 && ::fstat(2, &now) == 0 && ::fstat(copy, &kept) == 0 && now.st_dev == kept.st_dev &&
      now.st_ino == kept.st_ino)
    return copy;
  const int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return 2;
  copy = fd;
  return fd;
}

}  // namespace

CrashHandler::CrashHandler() : flags_(std::make_shared<Flags>()) {}

void CrashHandler::register_handlers() const {
  std::lock_guard lock(g_register_mu);
  kept_flags().push_back(flags_);
  // Loads the unwinder now rather than in the first crash.
  void* prime[4];
  (void)::backtrace(prime, 4);
  const char* bt = std::getenv("QUON_BACKTRACE");
  g_sigint_backtrace.store(bt != nullptr && std::string_view(bt) != "0");

  const int fd = stderr_copy();
  for (int sig : {SIGILL, SIGSEGV, SIGBUS, SIGABRT}) {
    if (int err = add_action(sig, Action{Kind::Fatal, flags_.get(), fd}); err != 0) {
      SignalLine()
          .text("Failed to register signal handler for ")
          .num(static_cast<uint64_t>(sig))
          .text(": ")
          .text(infra::errno_description(err))
          .text("\n")
          .write_to(2);
    }
  }
  if (add_action(SIGTERM, Action{Kind::Term, flags_.get(), 2}) != 0) stop("Failed to register SIGTERM handler");
  if (add_action(SIGINT, Action{Kind::Int, flags_.get(), 2}) != 0) stop("Failed to register SIGINT handler");
  static std::once_flag atfork;
  std::call_once(atfork, [] { ::pthread_atfork(nullptr, nullptr, reset_interrupts_after_fork); });
}

std::optional<int> CrashHandler::received_signal() const {
  if (flags_->sigterm.load()) return SIGTERM;
  if (flags_->sigint.load()) return SIGINT;
  return std::nullopt;
}

std::optional<std::string_view> CrashHandler::received_signal_name() const {
  auto sig = received_signal();
  if (!sig) return std::nullopt;
  return *sig == SIGTERM ? std::string_view("SIGTERM") : std::string_view("SIGINT");
}

bool CrashHandler::check_is_terminated() const {
  if (flags_->noted.load()) return true;
  const bool term = flags_->sigterm.load();
  if (!term && !flags_->sigint.load()) return false;
  if (flags_->noted.exchange(true)) return true;  // another thread logged it
  if (term) {
    QUON_LOG_ERROR(CRASH_HANDLER_LOG_TARGET, "Received SIGTERM (pid={}), shutting down gracefully.", ::getpid());
  } else {
    QUON_LOG_INFO(CRASH_HANDLER_LOG_TARGET, "Received SIGINT (pid={}), shutting down.", ::getpid());
  }
  return true;
}

void CrashHandler::handle_signaled(std::string_view context) const {
  auto sig = received_signal();
  TelemetryHooks* hooks = telemetry_hooks();
  if (!sig) {
    QUON_LOG_WARN(CRASH_HANDLER_LOG_TARGET, "{}: KeyboardInterrupt without OS signal (user code)", context);
    if (hooks != nullptr) hooks->flush(std::chrono::seconds(5));
    return;
  }
  QUON_LOG_INFO(CRASH_HANDLER_LOG_TARGET, "{}: killed by {} (pid={}), flushing and re-raising", context,
                received_signal_name().value_or("unknown"), ::getpid());
  if (hooks != nullptr) hooks->flush(std::chrono::seconds(5));
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (::sigaction(*sig, &dfl, nullptr) != 0) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, *sig);
  if (::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) != 0) return;
  (void)::raise(*sig);
}

bool interrupts_registered() {
  std::lock_guard lock(g_register_mu);
  return g_slots[SIGINT].installed && g_slots[SIGTERM].installed;
}

void set_crash_notify(void (*hook)()) { g_crash_notify.store(hook); }

unsigned sigint_count() { return g_sigint_count.load(); }

}  // namespace quon::tracer
