// Capturing the process's standard output and standard error as log lines.
//
// `PtyLogger::create` opens a pseudo-terminal (24x80) when standard output is
// a terminal, else a pipe (a program writing to a pipe or a file finds no
// terminal, as it would without the capture), points descriptors 1 and 2 at
// its writing side, and starts the thread "pty_logger", which reads the other
// side and hands every text line to the callback. Programs that check for a
// terminal find one where there was one and keep their colours; the callback
// sees each line without its line end, colour sequences kept, cursor
// movements, modes and window titles removed. Creating a logger on a terminal
// sets TERM to "xterm-256color"; every logger publishes
// (`published_console_fd`) a duplicate of the standard error of before (the
// one published already when it names that same file: one per process, not
// one per capture), which stays open (also after the capture) so a console
// logger and child processes can still reach the real terminal, with the
// descriptor's identity
// (`fd_identity`): a process that is handed the number (QUON_CONSOLE_FD, with
// the identity in QUON_CONSOLE_FD_ID) but not the descriptor may find the
// number reused by an unrelated file, and checks the identity before writing
// there. The two are kept in the process, not put into its environment: the
// program under test, and a child it starts that the run does not follow,
// find the environment they had.
//
// Destroying the logger restores descriptors 1 and 2, lets the thread read
// what is still waiting, delivers a last line that lacks its line end, and
// joins the thread. A new logger may be created afterwards (after a fork).
//
// `PtyReader` is the line assembler (the escape-sequence state machine), kept
// separate so that it can be fed bytes directly.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infra/error.hpp"
#include "infra/stream_buffer.hpp"

namespace quon::infra {

inline constexpr const char* CONSOLE_FD_ID_VAR = "QUON_CONSOLE_FD_ID";

// "<device>:<inode>" of the file open on `fd`, or empty when `fd` is not open.
std::string fd_identity(int fd);

// The console descriptor a capture of this process (or of the process it was
// forked from) published, and its identity; none before any capture.
struct ConsoleFd {
  int fd = -1;
  std::string id;
};
std::optional<ConsoleFd> published_console_fd();

class PtyReader {
 public:
  using Callback = std::move_only_function<void(std::string)>;

  // An escape sequence still unfinished after this many bytes is given up:
  // its ESC is dropped and the bytes after it are taken as text, so a missing
  // terminator can neither hold back later output nor grow memory.
  static constexpr size_t MAX_PENDING_ESCAPE = 4096;

  explicit PtyReader(Callback callback) : callback_(std::move(callback)) {}

  // Opens a pseudo-terminal pair (no name, default attributes, 24 rows by
  // 80 columns); returns (master, slave), both close-on-exec.
  static Result<std::pair<int, int>> create_pty();

  // Consumes the unread bytes of `buf` up to an unfinished escape sequence,
  // which stays unread until the next fill completes it.
  void process_data(StreamBuffer& buf);

  // The same on plain bytes; returns how many were consumed. With
  // `at_end`, unfinished sequences are taken as text and all bytes consumed.
  size_t process(std::string_view bytes, bool at_end = false);

  // Ends the current line: delivers it unless a line end came last or it is empty.
  void emit_newline();

  // The end of the stream: consumes what `buf` still holds and delivers the
  // last line even without a line end.
  void finish(StreamBuffer& buf);

 private:
  void append_text(std::string_view bytes);

  std::string line_;
  Callback callback_;
  bool line_ended_ = false;
};

class PtyLogger {
 public:
  // Starts the capture; on failure nothing stays redirected and no thread runs.
  static Result<PtyLogger> create(PtyReader::Callback callback);

  PtyLogger(PtyLogger&& other) noexcept;
  PtyLogger& operator=(PtyLogger&& other) noexcept;
  PtyLogger(const PtyLogger&) = delete;
  PtyLogger& operator=(const PtyLogger&) = delete;
  ~PtyLogger();

  // The duplicate of the former standard error, as published.
  int saved_stderr() const { return saved_stderr_; }

  // Ends the reading thread and keeps everything else: the descriptors stay
  // redirected, what is written meanwhile waits in the capture, and the line
  // being assembled is kept. For a fork that must find no other thread.
  // True when a thread was ended.
  bool pause();
  // Starts the reading thread again after `pause`; without one (it could not
  // start) the logger stays paused, and its end still delivers what waits.
  void resume();
  // In a process forked from the one that created the logger (a program's
  // fork while the logger was paused) there is no reader, and the capture
  // and the pipes are shared with the creator's: `pause` and `resume` do
  // nothing there, and the end only puts this process's descriptors back.
  // A reader started there would take the creator's output and the byte of
  // its next pause, whose wait would then never end.

  struct ReaderState;

 private:
  PtyLogger() = default;
  void stop();

  pthread_t reader_{};
  pid_t owner_ = 0;       // the process that created the capture and runs its reader
  bool running_ = false;  // the capture is set up (its thread runs unless paused)
  bool paused_ = false;   // no thread runs; reader_ was joined
  std::unique_ptr<ReaderState> state_;
  int slave_fd_ = -1;
  int stop_fd_ = -1;
  int pause_fd_ = -1;
  int saved_stdout_ = -1;
  int saved_stderr_ = -1;
};

}  // namespace quon::infra
