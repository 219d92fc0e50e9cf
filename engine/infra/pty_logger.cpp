#include "infra/pty_logger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::infra {

std::string fd_identity(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {};
  return fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

namespace {

// Set on the thread that starts a capture, read by any thread.
std::mutex console_fd_mu;
std::optional<ConsoleFd> console_fd;

void publish_console_fd(ConsoleFd published) {
  std::lock_guard lock(console_fd_mu);
  console_fd = std::move(published);
}

}  // namespace

std::optional<ConsoleFd> published_console_fd() {
  std::lock_guard lock(console_fd_mu);
  return console_fd;
}

namespace {

constexpr std::string_view PTY_LOGGER_LOG_TARGET = "quon_infra::pty_logger";
constexpr char ESC = 0x1b;
constexpr char BEL = 0x07;

// `bytes` as a double-quoted string literal: \t \r \n \0, escaped backslash
// and quote, other control characters as \u{hex}.
std::string quoted_debug(std::string_view bytes) {
  std::string text = from_utf8_lossy(bytes);
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0x80) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
          out += fmt::format("\\u{{{:x}}}", cp);
        else
          out.append(text, i, len);
    }
    i += len;
  }
  out += '"';
  return out;
}

bool is_dropped_csi_final(char f) {
  return (f >= 'A' && f <= 'H') || f == 'f' || f == 'h' || f == 'l' || f == 's' || f == 'u';
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// What the "pty_logger" thread works on, kept across its pauses: a thread
// started again goes on with the line it was assembling.
struct PtyLogger::ReaderState {
  int master = -1;
  int stop_r = -1;
  int pause_r = -1;
  PtyReader reader;
  StreamBuffer buf;
  Result<void> outcome;

  ReaderState(int m, int s, int p, PtyReader::Callback callback)
      : master(m), stop_r(s), pause_r(p), reader(std::move(callback)) {}
};

namespace {

// The body of the "pty_logger" thread: true when it paused (everything kept
// for the next thread), false when it ended (everything released).
bool read_loop(PtyLogger::ReaderState& st) {
  pthread_setname_np(pthread_self(), "pty_logger");
  pollfd fds[3] = {{st.master, POLLIN, 0}, {st.stop_r, POLLIN, 0}, {st.pause_r, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      st.outcome = std::unexpected(Error::last_os_error());
      break;
    }
    if (fds[0].revents != 0) {
      auto filled = st.buf.fill(st.master);
      if (filled) {
        st.reader.process_data(st.buf);
        continue;
      }
      const Error& e = filled.error();
      if (e.kind() == ErrorKind::WouldBlock || e.kind() == ErrorKind::Interrupted) continue;
      if (e.kind() == ErrorKind::UnexpectedEof || e.os_code() == EIO) break;
      QUON_LOG_WARN(PTY_LOGGER_LOG_TARGET, "Error reading from PTY: {}", e.to_string());
      st.outcome = std::unexpected(e);
      break;
    }
    if (fds[1].revents != 0) {
      // Stop requested. Output written just before the request may have been
      // queued to the master after this poll looked at it: look once more.
      pollfd again{st.master, POLLIN, 0};
      if (::poll(&again, 1, 0) > 0 && again.revents != 0) continue;
      break;
    }
    if (fds[2].revents != 0) {
      // A pause: what is unread stays in the master for the next thread.
      char byte;
      while (::read(st.pause_r, &byte, 1) < 0 && errno == EINTR) {
      }
      return true;
    }
  }
  st.reader.finish(st.buf);
  ::close(st.master);
  ::close(st.stop_r);
  ::close(st.pause_r);
  return false;
}

void* reader_body(void* arg) {
  (void)read_loop(*static_cast<PtyLogger::ReaderState*>(arg));
  return nullptr;
}

}  // namespace

// ---- PtyReader ----

Result<std::pair<int, int>> PtyReader::create_pty() {
  int master = -1, slave = -1;
  // The size of the terminal the output went to, so that a program asking
  // its terminal's size (`os.get_terminal_size()`, a console laying out to
  // the width) gets the user's; 24 rows by 80 columns without one.
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) {
    ws = winsize{};
    ws.ws_row = 24;
    ws.ws_col = 80;
  }
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
    return std::unexpected(Error(ErrorKind::Other, Error::last_os_error("open pseudo-terminal").message()));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  return std::pair{master, slave};
}

void PtyReader::append_text(std::string_view bytes) {
  if (bytes.empty()) return;
  line_.append(bytes);
  line_ended_ = false;
}

void PtyReader::emit_newline() {
  if (line_ended_) return;
  if (!line_.empty()) {
    callback_(from_utf8_lossy(line_));
    line_.clear();
  }
  line_ended_ = true;
}

size_t PtyReader::process(std::string_view d, bool at_end) {
  const size_t n = d.size();
  size_t i = 0;
  size_t plain = 0;  // start of the pending run of ordinary bytes
  auto flush_plain = [&](size_t upto) {
    append_text(d.substr(plain, upto - plain));
    plain = upto;
  };
  while (i < n) {
    char b = d[i];
    if (b == '\n' || b == '\r') {
      flush_plain(i);
      emit_newline();
      plain = ++i;
      continue;
    }
    if (b != ESC) {
      ++i;
      continue;
    }
    flush_plain(i);
    // Length of the complete sequence at i, or 0 while it is unfinished.
    size_t len = 0;
    if (i + 1 < n) {
      char c = d[i + 1];
      if (c == '(' || c == ')') {
        if (i + 2 < n) {
          len = 3;
          char set = d[i + 2];
          if (set == 'B' || set == '0') line_.append(d.substr(i, 3));
        }
      } else if (c == '7' || c == '8') {
        len = 2;
      } else if (c == 'D' || c == 'E' || c == 'M') {
        len = 2;
        emit_newline();
      } else if (c == '[') {
        size_t j = i + 2;
        while (j < n && !(d[j] >= 0x40 && d[j] <= 0x7E)) ++j;
        if (j < n) {
          len = j + 1 - i;
          std::string_view seq = d.substr(i, len);
          char f = d[j];
          if (f == 'm')
            line_.append(seq);
          else if (f == 'J' || f == 'K')
            emit_newline();
          else if (!is_dropped_csi_final(f))
            line_ += fmt::format("{{UNKNOWN_ESCAPE: {}}}", quoted_debug(seq));
        }
      } else if (c == ']') {
        for (size_t j = i + 2; j < n; ++j) {
          if (d[j] == BEL) {
            len = j + 1 - i;
            break;
          }
          if (d[j] == ESC && j + 1 < n && d[j + 1] == '\\') {
            len = j + 2 - i;
            break;
          }
        }
      } else {
        len = 2;
        line_ += "{UNKNOWN_ESC_";
        append_utf8(line_, static_cast<unsigned char>(c));
        line_ += '}';
      }
    }
    if (len == 0) {
      if (!at_end && n - i < MAX_PENDING_ESCAPE) return i;  // wait for the rest
      // Given up: drop the ESC and take what follows as text.
      plain = ++i;
      continue;
    }
    i += len;
    plain = i;
  }
  flush_plain(n);
  return n;
}

void PtyReader::process_data(StreamBuffer& buf) { buf.consume(process(buf.unread())); }

void PtyReader::finish(StreamBuffer& buf) {
  buf.consume(process(buf.unread(), true));
  emit_newline();
}

// ---- PtyLogger ----

Result<PtyLogger> PtyLogger::create(PtyReader::Callback callback) {
  // A terminal only where the process had one: a program whose output goes
  // to a pipe or a file sees no terminal (and keeps its colours off) as it
  // would without the capture.
  int master = -1, slave = -1;
  if (::isatty(1) == 1) {
    ::setenv("TERM", "xterm-256color", 1);
    std::tie(master, slave) = QUON_TRY(PtyReader::create_pty());
  } else {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error("create capture pipe"));
    master = ends[0];
    slave = ends[1];
  }

  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    Error e = Error::last_os_error("create stop pipe");
    ::close(master);
    ::close(slave);
    return std::unexpected(e);
  }
  int pause[2];
  if (::pipe2(pause, O_CLOEXEC) != 0) {
    Error e = Error::last_os_error("create pause pipe");
    for (int fd : {master, slave, stop[0], stop[1]}) ::close(fd);
    return std::unexpected(e);
  }

  PtyLogger logger;
  logger.state_ = std::make_unique<ReaderState>(master, stop[0], pause[0], std::move(callback));
  if (int rc = ::pthread_create(&logger.reader_, nullptr, reader_body, logger.state_.get()); rc != 0) {
    logger.state_.reset();
    for (int fd : {master, slave, stop[0], stop[1], pause[0], pause[1]}) ::close(fd);
    return std::unexpected(Error::from_errno(rc, "start pty_logger thread"));
  }
  logger.running_ = true;
  logger.owner_ = ::getpid();
  logger.slave_fd_ = slave;
  logger.stop_fd_ = stop[1];
  logger.pause_fd_ = pause[1];

  std::fflush(stdout);
  std::fflush(stderr);
  bool reused_stderr = false;
  auto fail = [&](std::string_view what) -> Result<PtyLogger> {
    Error e = Error::last_os_error(what);
    if (logger.saved_stdout_ >= 0) ::dup2(logger.saved_stdout_, 1);
    close_fd(logger.saved_stdout_);
    if (!reused_stderr) close_fd(logger.saved_stderr_);
    close_fd(logger.slave_fd_);
    // The slave is gone and the stop pipe closes: the thread ends at once.
    close_fd(logger.stop_fd_);
    ::pthread_join(logger.reader_, nullptr);
    close_fd(logger.pause_fd_);
    logger.running_ = false;
    return std::unexpected(e);
  };
  // Ours alone: a program the tests start gets its standard streams, not
  // these (a followed child is handed the console descriptor by the run).
  logger.saved_stdout_ = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
  if (logger.saved_stdout_ < 0) return fail("duplicate standard output");
  if (::dup2(slave, 1) < 0) return fail("redirect standard output");
  // The console descriptor an earlier capture of this process (or of the
  // one it was forked from) published names this standard error still when
  // that capture ended and put it back: it serves again, rather than one
  // more copy per capture (every fork restarts the capture).
  const std::string stderr_id = fd_identity(2);
  if (auto published = published_console_fd();
      published && !stderr_id.empty() && published->id == stderr_id && fd_identity(published->fd) == stderr_id) {
    logger.saved_stderr_ = published->fd;
    reused_stderr = true;
  } else {
    logger.saved_stderr_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
  }
  if (logger.saved_stderr_ < 0) return fail("duplicate standard error");
  if (::dup2(slave, 2) < 0) return fail("redirect standard error");

  publish_console_fd(ConsoleFd{logger.saved_stderr_, fd_identity(logger.saved_stderr_)});
  return logger;
}

PtyLogger::PtyLogger(PtyLogger&& other) noexcept
    : reader_(other.reader_),
      owner_(other.owner_),
      running_(std::exchange(other.running_, false)),
      paused_(std::exchange(other.paused_, false)),
      state_(std::move(other.state_)),
      slave_fd_(std::exchange(other.slave_fd_, -1)),
      stop_fd_(std::exchange(other.stop_fd_, -1)),
      pause_fd_(std::exchange(other.pause_fd_, -1)),
      saved_stdout_(std::exchange(other.saved_stdout_, -1)),
      saved_stderr_(std::exchange(other.saved_stderr_, -1)) {}

PtyLogger& PtyLogger::operator=(PtyLogger&& other) noexcept {
  if (this != &other) {
    stop();
    reader_ = other.reader_;
    owner_ = other.owner_;
    running_ = std::exchange(other.running_, false);
    paused_ = std::exchange(other.paused_, false);
    state_ = std::move(other.state_);
    slave_fd_ = std::exchange(other.slave_fd_, -1);
    stop_fd_ = std::exchange(other.stop_fd_, -1);
    pause_fd_ = std::exchange(other.pause_fd_, -1);
    saved_stdout_ = std::exchange(other.saved_stdout_, -1);
    saved_stderr_ = std::exchange(other.saved_stderr_, -1);
  }
  return *this;
}

PtyLogger::~PtyLogger() { stop(); }

bool PtyLogger::pause() {
  if (!running_ || paused_ || owner_ != ::getpid()) return false;
  while (::write(pause_fd_, "p", 1) < 0) {
    if (errno != EINTR) return false;
  }
  ::pthread_join(reader_, nullptr);
  paused_ = true;
  return true;
}

void PtyLogger::resume() {
  if (!running_ || !paused_ || owner_ != ::getpid()) return;
  if (::pthread_create(&reader_, nullptr, reader_body, state_.get()) == 0) paused_ = false;
}

void PtyLogger::stop() {
  if (!running_) return;
  if (owner_ != ::getpid()) {
    // A forked copy: the creator's reader delivers what waits and the line
    // it was assembling; this process closes its copies and nothing more.
    running_ = false;
    paused_ = false;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_stdout_, 1);
    ::dup2(saved_stderr_, 2);
    for (int* fd : {&saved_stdout_, &slave_fd_, &stop_fd_, &pause_fd_}) close_fd(*fd);
    if (state_) {
      for (int* fd : {&state_->master, &state_->stop_r, &state_->pause_r}) close_fd(*fd);
    }
    state_.reset();
    return;
  }
  // A paused reader goes on first, to deliver what waits, and then ends.
  resume();
  if (paused_) {
    PtyLogger::ReaderState& st = *state_;
    st.reader.finish(st.buf);
    for (int* fd : {&st.master, &st.stop_r, &st.pause_r}) close_fd(*fd);
  }
  running_ = false;
  std::fflush(stdout);
  std::fflush(stderr);
  close_fd(slave_fd_);
  ::dup2(saved_stdout_, 1);
  ::dup2(saved_stderr_, 2);
  close_fd(saved_stdout_);
  close_fd(stop_fd_);
  if (!paused_) ::pthread_join(reader_, nullptr);
  paused_ = false;
  close_fd(pause_fd_);
  state_.reset();
  // saved_stderr_ stays open: the published console descriptor keeps
  // naming the former standard error after the capture. The copy of
  // standard output has served (every capture of the process, and every
  // forked process, would otherwise keep one more descriptor).
}

}  // namespace quon::infra
