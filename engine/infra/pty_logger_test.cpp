#include "infra/pty_logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/os_threads.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::infra {
namespace {

using Lines = std::vector<std::string>;

// Feeds a `PtyReader` read by read, keeping an unfinished tail as the stream
// buffer would.
struct Feeder {
  Lines lines;
  std::string pending;
  PtyReader reader{[this](std::string l) { lines.push_back(std::move(l)); }};

  void read(std::string_view chunk) {
    pending += chunk;
    pending.erase(0, reader.process(pending));
  }
  void end() {
    pending.erase(0, reader.process(pending, true));
    reader.emit_newline();
  }
};

const std::string E = "\x1b";

TEST(PtyReader, EscapeSequences) {
  struct Case {
    const char* name;
    Lines reads;
    Lines lines;
  };
  const Case cases[] = {
      {"CR LF ends one line", {"a\r\nb\n"}, {"a", "b"}},
      {"empty lines vanish", {"\n\n\n"}, {}},
      {"colours kept", {E + "[31mred" + E + "[0m\n"}, {E + "[31mred" + E + "[0m"}},
      {"erase in line ends the line", {"abc" + E + "[2Kdef\n"}, {"abc", "def"}},
      {"erase in display ends the line", {"abc" + E + "[Jdef\n"}, {"abc", "def"}},
      {"cursor moves and modes vanish",
       {"x" + E + "[1;1Hy" + E + "[?25lz" + E + "[3Aw" + E + "[10;5f" + E + "[s" + E + "[u.\n"},
       {"xyzw."}},
      {"unknown CSI", {"a" + E + "[5Xb\n"}, {"a{UNKNOWN_ESCAPE: \"\\u{1b}[5X\"}b"}},
      {"unknown CSI escapes quote, tab, LF and control bytes",
       {"a" + E + "[\"\t\n\x01@b\n"},
       {"a{UNKNOWN_ESCAPE: \"\\u{1b}[\\\"\\t\\n\\u{1}@\"}b"}},
      {"unknown CSI escapes a backslash", {E + "[\\\n"}, {"{UNKNOWN_ESCAPE: \"\\u{1b}[\\\\\"}"}},
      {"unknown ESC", {"a" + E + "cb\n"}, {"a{UNKNOWN_ESC_c}b"}},
      {"title ended by BEL", {"t" + E + "]0;title\x07x\n"}, {"tx"}},
      {"title ended by ST", {"t" + E + "]0;title" + E + "\\x\n"}, {"tx"}},
      {"charset selection", {E + "(Bq" + E + "(Zr" + E + ")0s\n"}, {E + "(Bqr" + E + ")0s"}},
      {"save and restore cursor", {"a" + E + "7b" + E + "8c\n"}, {"abc"}},
      {"index and next line end the line", {"a" + E + "Db" + E + "Ec" + E + "Md\n"}, {"a", "b", "c", "d"}},
      {"sequences after a line end lead the next line", {"a\n" + E + "[0m\nnext\n"}, {"a", E + "[0mnext"}},
      {"CSI split after the ESC", {"first\n" + E, "[31mx\n"}, {"first", E + "[31mx"}},
      {"CSI split inside", {"first\n" + E + "[3", "1mx\n"}, {"first", E + "[31mx"}},
      {"charset split", {"a" + E + "(", "Bb\n"}, {"a" + E + "(Bb"}},
      {"title split", {"a" + E + "]0;ti", "tle" + E, "\\b\n"}, {"ab"}},
      {"invalid UTF-8 replaced",
       {"a\xff"
        "b\n"},
       {"a\xEF\xBF\xBD"
        "b"}},
      {"multibyte split across reads", {"\xC3", "\xA9\n"}, {"\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    Feeder f;
    for (const auto& r : c.reads) f.read(r);
    EXPECT_EQ(f.lines, c.lines) << c.name;
    EXPECT_TRUE(f.pending.empty()) << c.name;
  }
}

TEST(PtyReader, LastLineWithoutLineEndArrivesAtTheEnd) {
  Feeder f;
  f.read("done\npartial");
  EXPECT_EQ(f.lines, Lines{"done"});
  f.end();
  EXPECT_EQ(f.lines, (Lines{"done", "partial"}));

  // An unfinished sequence at the end is taken as text, without its ESC.
  Feeder g;
  g.read("ab" + E + "[3");
  EXPECT_TRUE(g.lines.empty());
  g.end();
  EXPECT_EQ(g.lines, Lines{"ab[3"});

  // Only escape sequences after a line end: nothing to deliver.
  Feeder h;
  h.read("x\n" + E + "[0m");
  h.end();
  EXPECT_EQ(h.lines, Lines{"x"});
}

TEST(PtyReader, UnterminatedSequenceIsGivenUpAfterCap) {
  // A short unterminated title waits for its end.
  Feeder f;
  f.read("a" + E + "]0;" + std::string(100, 't'));
  f.read("\nstill inside\n");
  EXPECT_TRUE(f.lines.empty());
  EXPECT_FALSE(f.pending.empty());

  // A long one no longer holds back what follows.
  Feeder g;
  std::string title(PtyReader::MAX_PENDING_ESCAPE, 't');
  g.read("a" + E + "]0;" + title);
  EXPECT_LT(g.pending.size(), PtyReader::MAX_PENDING_ESCAPE);
  g.read("\nafter\n");
  EXPECT_EQ(g.lines, (Lines{"a]0;" + title, "after"}));
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void write(std::string_view s) const { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
};

TEST(StreamBuffer, SplitSequenceCompletesAfterNextFill) {
  Pipe p;
  Lines lines;
  PtyReader reader([&](std::string l) { lines.push_back(std::move(l)); });
  StreamBuffer buf;
  p.write("one\n" + E + "[3");
  ASSERT_OK(buf.fill(p.r));
  reader.process_data(buf);
  EXPECT_EQ(lines, Lines{"one"});
  EXPECT_EQ(buf.unread(), E + "[3");
  p.write("1mtwo\n");
  ASSERT_OK(buf.fill(p.r));
  reader.process_data(buf);
  EXPECT_EQ(lines, (Lines{"one", E + "[31mtwo"}));
  EXPECT_EQ(buf.size(), 2 * StreamBuffer::MIN_FREE);

  ::close(p.w);
  p.w = -1;
  auto eof = buf.fill(p.r);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(eof.error().to_string(), "EOF");
}

TEST(StreamBuffer, EndlessTitleDoesNotGrowTheBuffer) {
  log::Capture cap(log::WARNING);
  Pipe p;
  Lines lines;
  PtyReader reader([&](std::string l) { lines.push_back(std::move(l)); });
  StreamBuffer buf;
  p.write(E + "]0;");
  for (int i = 0; i < 8; ++i) {
    p.write(std::string(30000, 't'));
    ASSERT_OK(buf.fill(p.r));
    reader.process_data(buf);
  }
  p.write("\nvisible\n");
  ASSERT_OK(buf.fill(p.r));
  reader.process_data(buf);
  EXPECT_EQ(buf.size(), 2 * StreamBuffer::MIN_FREE);
  EXPECT_TRUE(cap.events().empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "visible");
}

// ---- real capture in a child process ----

void send_frame(int fd, std::string_view key, std::string_view value) {
  std::string frame = fmt::format("{}={}", key, value);
  uint32_t n = static_cast<uint32_t>(frame.size());
  std::string msg(reinterpret_cast<const char*>(&n), sizeof n);
  msg += frame;
  (void)!::write(fd, msg.data(), msg.size());  // one write: frames from two threads never interleave
}

std::vector<std::string> read_frames(int fd) {
  std::vector<std::string> frames;
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  for (size_t i = 0; i + 4 <= all.size();) {
    uint32_t n;
    std::memcpy(&n, all.data() + i, 4);
    frames.push_back(all.substr(i + 4, n));
    i += 4 + n;
  }
  return frames;
}

// The descriptors open in this process that a program it starts would
// inherit (no close-on-exec).
std::set<int> inheritable_fds() {
  std::set<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd != ::dirfd(dir) && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) out.insert(fd);
  }
  ::closedir(dir);
  return out;
}

size_t open_fd_count() {
  size_t n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) >= 0;
  return n;
}

std::string file_id(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return "closed";
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

// Runs `body` in a forked child that reports frames through a pipe; returns
// the frames once the child has exited with status 0.
template <class F>
std::vector<std::string> in_child(F body) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    body(p[1]);
    ::_exit(0);
  }
  ::close(p[1]);
  auto frames = read_frames(p[0]);
  ::close(p[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return frames;
}

// Points descriptor 1 at a new pseudo-terminal or pipe, as the process's
// standard output before the capture.
void give_stdout(bool terminal) {
  int ends[2];
  if (terminal) {
    winsize ws{};
    ws.ws_row = 31;
    ws.ws_col = 97;
    ASSERT_EQ(::openpty(&ends[0], &ends[1], nullptr, nullptr, &ws), 0);
  } else {
    ASSERT_EQ(::pipe(ends), 0);
  }
  ::dup2(ends[1], 1);
  ::close(ends[1]);  // the other end stays open: nothing is written there
}

class PtyLoggerOnStdout : public ::testing::TestWithParam<bool> {};

TEST_P(PtyLoggerOnStdout, CapturesOutputAndShowsATerminalOnlyWhereThereWasOne) {
  const bool terminal = GetParam();
  auto frames = in_child([terminal](int out) {
    give_stdout(terminal);
    ::setenv("TERM", "dumb", 1);
    std::string before1 = file_id(1), before2 = file_id(2);
    const std::set<int> inheritable = inheritable_fds();
    {
      auto logger = PtyLogger::create([out](std::string line) { send_frame(out, "line", line); });
      if (!logger) {
        send_frame(out, "error", logger.error().to_string());
        return;
      }
      // A program the tests start gets none of the capture's descriptors.
      send_frame(out, "inheritable_unchanged", std::to_string(inheritable_fds() == inheritable));
      send_frame(out, "isatty", std::to_string(::isatty(1) && ::isatty(2)));
      winsize ws{};
      if (::ioctl(1, TIOCGWINSZ, &ws) == 0) send_frame(out, "size", fmt::format("{}x{}", ws.ws_row, ws.ws_col));
      send_frame(out, "TERM", std::getenv("TERM"));
      auto published = published_console_fd();
      send_frame(out, "console_fd_is_old_stderr",
                 std::to_string(published && published->fd == logger->saved_stderr() &&
                                published->id == fd_identity(logger->saved_stderr()) &&
                                file_id(logger->saved_stderr()) == before2));
      // The program's environment stays as it was.
      send_frame(
          out, "console_fd_in_environment",
          std::to_string(std::getenv("QUON_CONSOLE_FD") != nullptr || std::getenv(CONSOLE_FD_ID_VAR) != nullptr));
      std::printf("%s", (E + "[32mgreen" + E + "[0m text\n").c_str());
      std::fflush(stdout);
      std::string err = "on stderr\n";
      (void)!::write(2, err.data(), err.size());
      std::string moves = E + "]0;window title\x07" + E + "[2;5Hmoved" + E + "[?25l" + E + "[K\n";
      (void)!::write(1, moves.data(), moves.size());
      std::string tail = "no line end";
      (void)!::write(1, tail.data(), tail.size());
    }
    send_frame(out, "restored", std::to_string(file_id(1) == before1 && file_id(2) == before2));
    send_frame(out, "threads", std::to_string(settled_process_tids(1, std::chrono::seconds(5)).size()));
  });
  std::vector<std::string> lines;
  std::map<std::string, std::string> facts;
  for (const auto& f : frames) {
    size_t eq = f.find('=');
    if (f.substr(0, eq) == "line")
      lines.push_back(f.substr(eq + 1));
    else
      facts[f.substr(0, eq)] = f.substr(eq + 1);
  }
  ASSERT_EQ(facts.count("error"), 0u) << facts["error"];
  EXPECT_EQ(lines, (Lines{E + "[32mgreen" + E + "[0m text", "on stderr", "moved", "no line end"}));
  // The program sees a terminal where the process had one, and a pipe's
  // output stays a pipe's: no terminal, TERM as it was.
  EXPECT_EQ(facts["isatty"], terminal ? "1" : "0");
  // The terminal's size is the one the output went to.
  EXPECT_EQ(facts["size"], terminal ? "31x97" : "");
  EXPECT_EQ(facts["TERM"], terminal ? "xterm-256color" : "dumb");
  EXPECT_EQ(facts["console_fd_is_old_stderr"], "1");
  EXPECT_EQ(facts["console_fd_in_environment"], "0");
  EXPECT_EQ(facts["inheritable_unchanged"], "1");
  EXPECT_EQ(facts["restored"], "1");
  EXPECT_EQ(facts["threads"], "1");
}

INSTANTIATE_TEST_SUITE_P(TerminalOrPipe, PtyLoggerOnStdout, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "terminal" : "pipe"; });

TEST(PtyLogger, CanRestartAfterStop) {
  auto frames = in_child([](int out) {
    for (int round = 0; round < 2; ++round) {
      const size_t open_before = open_fd_count();
      {
        auto logger = PtyLogger::create([out](std::string line) { send_frame(out, "line", line); });
        if (!logger) return;
        std::string text = fmt::format("round {}\n", round);
        (void)!::write(1, text.data(), text.size());
      }
      // A stopped capture keeps the console descriptor (its copy of
      // standard error) and nothing else; the next capture publishes that
      // same descriptor again rather than another copy.
      send_frame(out, "kept", std::to_string(open_fd_count() - open_before));
    }
  });
  EXPECT_EQ(frames, (Lines{"line=round 0", "kept=1", "line=round 1", "kept=0"}));
}

TEST(PtyLogger, APauseEndsTheThreadAndLosesNothing) {
  const std::string row(399, 'b');
  auto frames = in_child([&row](int out) {
    give_stdout(false);
    auto logger = PtyLogger::create([out](std::string line) { send_frame(out, "line", line); });
    if (!logger) return;
    std::string text = "before, half a li";
    (void)!::write(1, text.data(), text.size());
    send_frame(out, "paused", std::to_string(logger->pause()));
    send_frame(out, "paused again", std::to_string(logger->pause()));
    send_frame(out, "threads", std::to_string(settled_process_tids(1, std::chrono::seconds(5)).size()));
    // More than a pipe holds waits for the reader: written by a thread of
    // its own while the logger stays paused a little.
    std::string bulk;
    for (int i = 0; i < 200; ++i) bulk += row + "\n";
    std::thread writer([&] { (void)!::write(1, bulk.data(), bulk.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logger->resume();
    writer.join();
    text = "ne\n";
    (void)!::write(1, text.data(), text.size());
    send_frame(out, "paused at the end", std::to_string(logger->pause()));
    text = "after\n";
    (void)!::write(1, text.data(), text.size());
  });
  ASSERT_EQ(frames.size(), 3u + 200 + 3);
  EXPECT_EQ(Lines(frames.begin(), frames.begin() + 3), (Lines{"paused=1", "paused again=0", "threads=1"}));
  // The line cut by the pause goes on where it stopped.
  EXPECT_EQ(frames[3], "line=before, half a li" + row);
  for (size_t i = 4; i < 203; ++i) EXPECT_EQ(frames[i], "line=" + row) << i;
  // A paused logger's end still delivers what waits.
  EXPECT_EQ(Lines(frames.begin() + 203, frames.end()), (Lines{"line=ne", "paused at the end=1", "line=after"}));
}

// A program's fork while the logger is paused: the child shares the capture
// and the pipes. Its own pause, resume and end must leave the reader to the
// process that created it; a reader started in the child kept the child from
// exiting and could take the byte of the creator's next pause.
TEST(PtyLogger, AForkedCopyLeavesTheReaderToItsCreator) {
  auto frames = in_child([](int out) {
    give_stdout(false);
    auto logger = PtyLogger::create([out](std::string line) { send_frame(out, "line", line); });
    if (!logger) return;
    send_frame(out, "paused", std::to_string(logger->pause()));
    const pid_t child = ::fork();
    if (child == 0) {
      const bool paused = logger->pause();
      logger->resume();
      {
        PtyLogger ended = std::move(*logger);
      }
      ::_exit(paused ? 3 : 0);
    }
    std::string ended = "hung";
    for (int i = 0; i < 1000 && ended == "hung"; ++i) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        ended = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal";
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (ended == "hung") {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    send_frame(out, "child", ended);
    logger->resume();
    const std::string text = "after the fork\n";
    (void)!::write(1, text.data(), text.size());
    send_frame(out, "paused again", std::to_string(logger->pause()));
  });
  EXPECT_EQ(frames, (Lines{"paused=1", "child=0", "line=after the fork", "paused again=1"}));
}

TEST(PtyLogger, FailedDuplicationRestoresStandardOutput) {
  auto frames = in_child([](int out) {
    std::string before1 = file_id(1);
    // Leave room for exactly the pseudo-terminal, the stop and pause pipes
    // and the copy of descriptor 1: the copy of descriptor 2 then fails.
    int free_slots = 0, limit = 0;
    for (int fd = 0; free_slots < 7; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0) ++free_slots;
      limit = fd + 1;
    }
    rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rl.rlim_max = old.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    auto logger = PtyLogger::create([](std::string) {});
    ::setrlimit(RLIMIT_NOFILE, &old);
    send_frame(out, "error", logger ? "none" : logger.error().to_string());
    send_frame(out, "restored", std::to_string(file_id(1) == before1));
    send_frame(out, "threads", std::to_string(settled_process_tids(1, std::chrono::seconds(5)).size()));
  });
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].starts_with("error=duplicate standard error: ")) << frames[0];
  EXPECT_EQ(frames[1], "restored=1");
  EXPECT_EQ(frames[2], "threads=1");
}

}  // namespace
}  // namespace quon::infra
