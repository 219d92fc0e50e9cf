/*
 * Starts a child process with both output streams on pipes, collects them until they close, then
 * waits for the child and turns its status into a result or an error. The public functions all end
 * in run_collecting and differ in what they do with the two texts: get_command_output logs
 * standard error and cleans up standard output, get_command_bytes returns the output untouched and
 * drops the rest. The order of closing, draining and waiting matters, since a wrong one can block
 * the caller forever.
 */
#include "infra/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/unique_fd.hpp"

// Passed to posix_spawnp below, which is how the child gets the caller's environment.
extern char** environ;

namespace quon::infra {
namespace {

constexpr std::string_view COMMAND_LOG_TARGET = "quon_infra::command";

// Gives null for a number without a name, and exit_status_text then prints the number alone. The
// guarded cases are signals that some platforms do not define.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
#ifdef SIGPWR
    case SIGPWR: return "SIGPWR";
#endif
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

// Reads both pipes until each reports end of file.
Result<void> drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are watched together because a pipe holds a limited amount: reading one to its end
  // first would hang once the child blocks on filling the other.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error());
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read then returns 0 and retires the descriptor.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0) {
        // Not a failure; the next round of poll reports the descriptor again if there is something
        // to read.
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(Error::last_os_error());
      }
      if (got == 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(got));
    }
  }
  return {};
}

}  // namespace

std::string exit_status_text(int status) {
  // On Linux, for example, status 256 reads "exit status: 1", 9 reads "signal: 9 (SIGKILL)", and
  // 139, which is 11 plus the core flag 128, reads "signal: 11 (SIGSEGV) (core dumped)".
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = fmt::format("signal: {}", sig);
    if (const char* name = sig >= 1 && sig <= 31 ? signal_name(sig) : nullptr) text += fmt::format(" ({})", name);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status: {}", status);
}

namespace {

// Runs `program` to completion: its standard output as it wrote it, its
// standard error in `err`; a child that fails is the error of the header.
Result<std::string> run_collecting(std::string_view program, std::span<const std::string> args,
                                   const std::filesystem::path& dir, std::string& err) {
  // A string_view need not end in a null byte, and argv wants mutable pointers, so program and
  // arguments are copied. The copies must stay unchanged until the spawn, as argv points into
  // them.
  std::string prog(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(prog.data());
  std::vector<std::string> arg_copies(args.begin(), args.end());
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // With O_CLOEXEC the pipe ends themselves vanish when the child executes its program; just the
  // duplicates made on 1 and 2 remain there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error());
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error());
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  std::string dir_text = dir.string();
  // Takes effect in the child alone, before the program is executed, so a relative program path
  // containing a slash is resolved against dir.
  posix_spawn_file_actions_addchdir_np(&actions, dir_text.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return std::unexpected(Error::from_errno(rc));
  // The parent's write ends must be closed before draining: while one is open, its pipe never
  // reports end of file and drain would wait forever.
  out_w.reset();
  err_w.reset();

  std::string out;
  auto drained = drain(out_r.get(), err_r.get(), out, err);
  out_r.reset();  // a child still writing after a failed read gets EPIPE instead of blocking
  err_r.reset();
  int status = 0;
  // The child is waited for even when draining failed, so that it does not stay behind as a
  // zombie; the drain error is returned just after.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error());
  }
  QUON_TRY(std::move(drained));

  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    // For the message only: the arguments are joined without quoting, so one that contains blanks
    // cannot be told from two.
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) joined += ' ';
      joined += args[i];
    }
    return std::unexpected(
        Error::other(fmt::format("{} {} exited with {}", program, joined, exit_status_text(status))));
  }
  return out;
}

}  // namespace

Result<std::string> get_command_output(std::string_view program, std::span<const std::string> args,
                                       const std::filesystem::path& dir) {
  std::string err;
  auto out = run_collecting(program, args, dir, err);
  // Logged before the result is examined, so that the output of a failing child is not lost when
  // the next line returns early.
  if (!err.empty()) QUON_LOG_WARN(COMMAND_LOG_TARGET, "{} command stderr: {}", program, from_utf8_lossy(err));
  std::string text = from_utf8_lossy(QUON_TRY(std::move(out)));
  return std::string(trim_unicode_whitespace(text));
}

Result<std::string> get_command_bytes(std::string_view program, std::initializer_list<std::string_view> args,
                                      const std::filesystem::path& dir) {
  std::vector<std::string> owned(args.begin(), args.end());
  std::string err;
  // Standard error is collected although nobody reads it, because the child could otherwise block
  // on a full pipe.
  return run_collecting(program, std::span<const std::string>(owned), dir, err);
}

Result<std::string> get_command_output(std::string_view program, std::initializer_list<std::string_view> args,
                                       const std::filesystem::path& dir) {
  // The list holds views, but the span overload needs real strings; they live here until the call
  // returns.
  std::vector<std::string> owned(args.begin(), args.end());
  return get_command_output(program, std::span<const std::string>(owned), dir);
}

}  // namespace quon::infra
