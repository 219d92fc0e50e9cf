/*
 * Checks how log records become styled console lines, where those lines go, and which records also
 * reach telemetry. Formatting tests pass fixed times and records to the formatters and compare the
 * text, so they touch no descriptor. Output tests put a nonblocking pipe behind a console
 * descriptor number or behind descriptor 2, write a line, then drain the pipe to see what arrived.
 * Logger tests combine such a pipe with a vector that collects the telemetry records, so one event
 * can be checked on both paths.
 */
#include "tracer/console_logger.hpp"

#include "infra/pty_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quon::tracer {
namespace {

using namespace std::chrono_literals;

// A pipe; the write end can become a ConsoleOutput.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    // Nonblocking mode is what lets drain() return: the write end stays open in this process, so a
    // blocking read of the emptied pipe would wait forever. The check is an EXPECT because gtest's
    // ASSERT macros return from the function and cannot be used in a constructor.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Takes everything written so far and leaves the pipe empty, so a second call returns only newer
  // output.
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// Points descriptor 2 at a pipe for its lifetime.
struct StderrToPipe {
  Pipe pipe;
  int saved;
  // The member order matters: the pipe exists and the real standard error is saved before
  // descriptor 2 is replaced. The destructor body puts it back before the pipe member closes its
  // ends.
  StderrToPipe() : saved(::dup(2)) { ::dup2(pipe.w, 2); }
  ~StderrToPipe() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

// The slug, scope and thread id are fixed so that expected lines can be spelled out; only the
// level and the message vary.
db::Log record(uint8_t level, std::string msg = "hello") {
  db::Log r;
  r.level = level;
  r.thread_id = 259;
  r.span_slug = "load";
  r.scope_name = "quon_core::x";
  r.msg = std::move(msg);
  return r;
}

// The cases cover the edges: 26h splits into day 1 and hour 2, 999us past the last millisecond is
// truncated rather than rounded up to a day, and three digits are only the minimum width of the
// day count.
TEST(ConsoleLogger, ElapsedTimeColumn) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {3min + 7500ms, "00:03:07.500 "},
      {26h, "001d 02:00:00.000 "},
      {23h + 59min + 59s + 999ms + 999us, "23:59:59.999 "},
      {-1500ms, "-00:00:01.500 "},
      {0ns, "00:00:00.000 "},
      {std::chrono::hours(24 * 1000), "1000d 00:00:00.000 "},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.d), c.text);
}

// Levels without a letter fall back to "L" and the number but keep the style of their range, as 22
// and 27 do on either side of 25.
TEST(ConsoleLogger, LevelMarks) {
  const struct {
    uint8_t level;
    const char* mark;
  } cases[] = {
      {0, "\x1b[35mL0\x1b[0m"},
      {5, "\x1b[35mt\x1b[0m"},
      {7, "\x1b[35mL7\x1b[0m"},
      {10, "\x1b[34md\x1b[0m"},
      {15, "\x1b[34mL15\x1b[0m"},
      {20, "\x1b[32;1mI\x1b[0m"},
      {21, "."},
      {22, "\x1b[92mL22\x1b[0m"},
      {25, "\x1b[92;1mN\x1b[0m"},
      {27, "\x1b[92;1mL27\x1b[0m"},
      {30, "\x1b[30;43;1mW\x1b[0m"},
      {35, "\x1b[30;103mL35\x1b[0m"},
      {40, "\x1b[97;41;1mE\x1b[0m"},
      {45, "\x1b[97;41mL45\x1b[0m"},
      {50, "\x1b[97;41mF\x1b[0m"},
      {255, "\x1b[97;41mL255\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(level_mark(c.level), c.mark) << int(c.level);
}

TEST(ConsoleLogger, LineLayout) {
  LineTime t;
  t.start = db::UtcTime(std::chrono::seconds(1'700'000'000));
  t.now = t.start + 3min + 7500ms;
  db::Log r = record(20);
  r.attribs = {{"path", "\"a.py\""}, {"n", "3"}};
  // "259" is padded to 7 columns, which with "master" and ".t" makes exactly 15, so one separator
  // follows. "load" takes 26 spaces to reach 30. The quotes around a.py belong to the attribute
  // value, which is written as it is.
  EXPECT_EQ(format_line(r, "master", t), "\x1b[2m00:03:07.500 master.t259    " + std::string(" ") + "load" +
                                             std::string(26, ' ') +
                                             " \x1b[32;1mI\x1b[0m \x1b[2;40mquon_core::x\x1b[0m \x1b[37mhello\x1b[0m"
                                             " \x1b[3mpath\x1b[0m=\"a.py\" \x1b[3mn\x1b[0m=3\n");

  // Captured output: a plain dot between two spaces.
  const std::string captured = format_line(record(21), "master", t);
  EXPECT_NE(captured.find(std::string(26, ' ') + " . \x1b[2;40m"), std::string::npos) << captured;

  // A longer label widens the thread column and is never cut.
  const std::string wide = format_line(record(20), "worker-long-name", t);
  // The column is 16 + 2 + 7 = 25 wide, past the minimum of 15, so the five spaces are four of id
  // padding and one separator.
  EXPECT_NE(wide.find("worker-long-name.t259     load"), std::string::npos) << wide;
  // So does a long slug.
  db::Log slug = record(20);
  slug.span_slug = std::string(40, 's');
  EXPECT_NE(format_line(slug, "m", t).find(std::string(40, 's') + " \x1b[32;1mI"), std::string::npos);
  // Columns are counted in characters, not bytes, for text beyond ASCII.
  db::Log accented = record(20);
  accented.span_slug = "mödülé";
  const std::string line = format_line(accented, "wörker", t);
  // The slug has 6 characters in 9 bytes; counting bytes would leave 21 spaces instead of 24.
  EXPECT_NE(line.find("wörker.t259    " + std::string(" ") + "mödülé" + std::string(24, ' ') + " \x1b[32;1mI"),
            std::string::npos)
      << line;
}

TEST(ConsoleLogger, AbsoluteTimeHasMilliseconds) {
  LineTime t;
  t.absolute = true;
  t.now = db::UtcTime(std::chrono::seconds(1'700'000'000) + 42ms);
  const std::string line = format_line(record(20), "m", t);
  // "\x1b[2m" + "YYYY-MM-DD HH:MM:SS.042 "
  ASSERT_GT(line.size(), 28u);
  // Skips the 4-byte dim sequence and the 19 characters of date and time. The date itself is not
  // compared because it depends on the local time zone.
  EXPECT_EQ(line.substr(4 + 19, 5), ".042 ") << line;
  EXPECT_EQ(line[4 + 4], '-');
}

TEST(ConsoleLogger, ConsoleFdChoosesTheOutput) {
  {
    Pipe console;
    auto out = ConsoleOutput::open(std::to_string(console.w));
    out->write("line\n");
    EXPECT_EQ(console.drain(), "line\n");
  }
  {
    Pipe console;
    // A leading plus sign is accepted as part of the number.
    auto out = ConsoleOutput::open("+" + std::to_string(console.w));
    out->write("x");
    EXPECT_EQ(console.drain(), "x");
  }
  const struct {
    const char* value;
    const char* report;
  } bad[] = {
      {"abc", "Invalid QUON_CONSOLE_FD value: abc\n"},
      {"-1", "Invalid QUON_CONSOLE_FD value: -1\n"},
      {"", "Invalid QUON_CONSOLE_FD value: \n"},
      {"3 ", "Invalid QUON_CONSOLE_FD value: 3 \n"},
      {"99999999999", "Invalid QUON_CONSOLE_FD value: 99999999999\n"},
  };
  for (const auto& c : bad) {
    // Standard error must be redirected before open(), which duplicates whatever descriptor 2
    // names at that moment. The report and the fallback line then reach the same pipe, in that
    // order.
    StderrToPipe err;
    auto out = ConsoleOutput::open(std::string_view(c.value));
    out->write("fallback\n");
    EXPECT_EQ(err.pipe.drain(), std::string(c.report) + "fallback\n") << c.value;
  }
}

// A number whose descriptor this process did not inherit (a grandchild of a
// test, started by a program that closed its descriptors): its standard
// error is the program's, so nothing is written there, neither a report nor
// the lines.
TEST(ConsoleOutput, DescriptorNotInheritedWritesNothing) {
  // Both values parse as 32-bit numbers, so neither is reported as invalid; duplicating them fails
  // instead, which gives fd -1. Only -1 itself is rejected as a value.
  for (const char* value : {"987654", "-5"}) {
    StderrToPipe err;
    auto out = ConsoleOutput::open(std::string_view(value));
    out->write("line\n");
    EXPECT_EQ(out->fd(), -1) << value;
    EXPECT_EQ(err.pipe.drain(), "") << value;
  }
}

// The console's number reused by another file (a child that did not inherit
// the descriptor opened something else): its identity no longer matches, so
// the lines go neither into that file nor to the program's standard error.
TEST(ConsoleOutput, ReusedDescriptorNumberIsRefused) {
  Pipe console;
  const std::string id = infra::fd_identity(console.w);
  // An empty identity would make open() skip the comparison, and the refusal below would no longer
  // be tested.
  ASSERT_FALSE(id.empty());
  {
    auto out = ConsoleOutput::open(std::to_string(console.w), id);
    out->write("to the console\n");
    EXPECT_EQ(console.drain(), "to the console\n");
  }
  Pipe other;
  ASSERT_GE(::dup2(other.w, console.w), 0);  // the number now names another pipe
  StderrToPipe err;
  auto out = ConsoleOutput::open(std::to_string(console.w), id);
  out->write("dropped\n");
  EXPECT_EQ(other.drain(), "");
  EXPECT_EQ(err.pipe.drain(), "");
}

// A logger writing into a pipe, collecting what goes to telemetry.
struct LoggerFixture {
  Pipe console;
  std::unique_ptr<ConsoleOutput> out = ConsoleOutput::open(std::to_string(console.w));
  std::vector<db::Log> sent;
  // The logger keeps a raw pointer to the output and its sink captures this fixture, so it is
  // declared last and destroyed first. It is never installed, so changing its levels leaves the
  // facade's threshold alone.
  Logger logger{[this](db::Log l) { sent.push_back(std::move(l)); }, out.get()};
};

// The two levels act separately: with console level 20 and configured level 5, an event of level 5
// is not printed but is sent, while level 6 is sent even with the configured level at 20.
TEST(ConsoleLogger, EventsGoToConsoleAndTelemetryByLevel) {
  struct Case {
    uint8_t console_level, config_level;
    int event_level;
    bool printed, sent;
  };
  const Case cases[] = {
      {20, 20, 20, true, true}, {20, 20, 10, false, true}, {20, 20, 5, false, false}, {20, 5, 5, false, true},
      {5, 5, 5, true, true},    {50, 20, 40, false, true}, {50, 20, 50, true, true},  {20, 20, 6, false, true},
  };
  for (const Case& c : cases) {
    LoggerFixture f;
    TracerConfig cfg;
    cfg.console_level = c.config_level;
    f.logger.set_config(cfg);
    f.logger.set_console_level(c.console_level);
    f.logger.format_event({c.event_level, "quon_core::x", "event text"});
    const std::string printed = f.console.drain();
    EXPECT_EQ(!printed.empty(), c.printed) << int(c.console_level) << " " << c.event_level;
    // Stops the test on a wrong count, since sent[0] is read below.
    ASSERT_EQ(f.sent.size(), c.sent ? 1u : 0u) << int(c.console_level) << " " << c.event_level;
    if (c.printed) {
      EXPECT_NE(printed.find("event text"), std::string::npos);
    }
    if (c.sent) {
      EXPECT_EQ(f.sent[0].msg, "event text");
      EXPECT_EQ(f.sent[0].scope_name, "quon_core::x");
      EXPECT_EQ(f.sent[0].level, c.event_level);
    }
  }
}

TEST(ConsoleLogger, TargetRulesFilterBelowTheirLevel) {
  LoggerFixture f;
  TracerConfig trace_mode;
  // At configured level 5 events of every level go to telemetry, so a missing record can only be
  // due to the target rule.
  trace_mode.console_level = 5;
  f.logger.set_config(trace_mode);
  f.logger.set_console_level(5);
  f.logger.set_target_min_level("quon_api::http", 20);
  const struct {
    const char* target;
    int level;
    bool passes;
  } cases[] = {
      {"quon_api::http", 10, false}, {"quon_api::http::conn", 10, false}, {"quon_api::http::conn", 20, true},
      {"quon_api::http", 30, true},  {"quon_api::httpx", 10, true},       {"quon_api::db::ch_client", 5, true},
  };
  for (const auto& c : cases) {
    // A rule covers its exact target and names continued with "::", so quon_api::httpx passes at
    // level 10 although it begins with the same text.
    EXPECT_EQ(f.logger.target_passes(c.target, c.level), c.passes) << c.target << " " << c.level;
    f.sent.clear();
    f.logger.format_event({c.level, c.target, "m"});
    EXPECT_EQ(f.sent.size(), c.passes ? 1u : 0u) << c.target;
  }
}

TEST(ConsoleLogger, PythonRecordsAreSentWhateverTheirLevel) {
  LoggerFixture f;
  f.logger.set_console_level(50);
  f.logger.log_from_python(record(10, "from python"), "w1");
  EXPECT_EQ(f.console.drain(), "");
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].msg, "from python");
  // Level 50 equals the console level, and the comparison is inclusive, so this one is printed.
  f.logger.handle_log(record(50, "loud"), "w1");
  EXPECT_NE(f.console.drain().find("w1.t259"), std::string::npos);
}

}  // namespace
}  // namespace quon::tracer
