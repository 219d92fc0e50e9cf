// Logger: turns every log record of the process into one console line and
// decides which records also go to telemetry.
//
// Records come from the logging facade (infra/log.hpp, whose sink the logger
// becomes with `install`), from Python's logging through the sensor, from the
// captured terminal output and from the trace contexts' own messages; all of
// them end in `print_log`:
//
//   00:03:07.500 master.t259     load_modules                   I quon_core::x message key="v"
//
// time (elapsed since the process start, or absolute local time), the thread
// column (label, ".t", thread id), the span slug, the level mark, the scope
// name, the message and the attributes, styled with ANSI SGR sequences
// whatever the output is. Lines go whole, under one mutex, to the console
// output: a duplicate of QUON_CONSOLE_FD when that names a descriptor, else
// of standard error.
//
// Console levels: a record is printed when its level is at least the console
// level. Facade events reach telemetry when above trace level (5), and trace
// events only while the configured console level is 5 or lower.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/log_row.hpp"
#include "infra/log.hpp"
#include "tracer/tracer_config.hpp"

namespace quon::tracer {

// The UTC time at which the module was loaded; elapsed console times count
// from it.
db::UtcTime process_start();

// The level mark of a record, styled ("\x1b[32;1mI\x1b[0m"); level 21 is a
// plain ".".
std::string level_mark(uint8_t level);

// "00:03:07.500 ", "001d 02:00:00.000 ", "-00:00:01.000 ": the elapsed-time
// column for `d`, whole milliseconds (truncated).
std::string format_elapsed(std::chrono::nanoseconds d);

// What a console line is made of besides the record.
struct LineTime {
  bool absolute = false;  // local date and time instead of elapsed time
  db::UtcTime now{};      // when the line is printed
  db::UtcTime start{};    // the process start, for elapsed times
};

// One console line, newline included.
std::string format_line(const db::Log& record, std::string_view prefix, const LineTime& time);

// The process's console output file, behind its mutex.
class ConsoleOutput {
 public:
  // The output chosen by a QUON_CONSOLE_FD value (none: unset): a duplicate
  // of that descriptor, else of standard error. A value that is no
  // descriptor number is reported on standard error, which the lines then
  // go to. A number this process did not inherit (it cannot be duplicated,
  // or, with the identity the capture published beside it,
  // QUON_CONSOLE_FD_ID, `infra::fd_identity`, it is now another file) drops
  // the lines and says nothing: such a process was started by the program
  // under test, and its standard error is the program's. When no descriptor
  // can be had, lines are dropped.
  static std::unique_ptr<ConsoleOutput> open(std::optional<std::string_view> console_fd,
                                             std::optional<std::string_view> console_fd_id = std::nullopt);
  // The process-wide output, made on first use: the console descriptor
  // that a capture published in this process, else the one the environment
  // names.
  static ConsoleOutput& get_default_output();

  explicit ConsoleOutput(int fd) : fd_(fd) {}
  ~ConsoleOutput();
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // Writes `line` whole (interrupted writes retried); errors are ignored.
  void write(std::string_view line);
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  int fd_;
};

class Logger {
 public:
  // Where records that go to telemetry are handed.
  using TelemetrySink = std::function<void(db::Log)>;

  // Console output: the process-wide one unless given.
  explicit Logger(TelemetrySink telemetry, ConsoleOutput* output = nullptr, db::UtcTime start = process_start());

  // The lowest level printed on the console.
  void set_console_level(uint8_t level);
  uint8_t console_level() const { return console_level_.load(std::memory_order_relaxed); }
  // The settings that choose the time column and whether trace events go to
  // telemetry (the configured console level, not the one set above); also
  // lowers the facade's threshold to trace level in trace mode.
  void set_config(const TracerConfig& config);

  // Prints the record when its level is at least the console level.
  void handle_log(const db::Log& record, std::string_view prefix);
  // Formats and writes one line, unconditionally.
  void print_log(const db::Log& record, std::string_view prefix);
  // A record from Python's logging: printed by level, always sent.
  void log_from_python(db::Log record, std::string_view prefix);
  // A facade event: made into a record in the calling thread's trace
  // context (the current span, job and label), printed by level, sent to
  // telemetry by the rule above.
  void format_event(const log::Record& event);

  // Targets whose events pass only from `min_level` up (a target matches a
  // rule when it equals `prefix` or starts with `prefix` and "::").
  void set_target_min_level(std::string prefix, uint8_t min_level);
  bool target_passes(std::string_view target, int level) const;

  // Makes this logger the facade's sink (once per process) and opens the
  // console output. The logger must outlive the process's logging.
  void install();

 private:
  // The facade's threshold: the lowest level that is printed or sent.
  void update_threshold();
  std::atomic<bool> installed_{false};
  TelemetrySink telemetry_;
  ConsoleOutput* output_;
  db::UtcTime start_;
  std::atomic<uint8_t> console_level_{20};
  std::atomic<uint8_t> config_console_level_{20};
  std::atomic<bool> logger_abs_{false};
  mutable std::mutex filter_mu_;
  std::vector<std::pair<std::string, uint8_t>> target_levels_;
};

namespace detail {
// True while the calling thread runs the facade's sink (the facade's lock is
// held): logging through the facade there would deadlock.
bool inside_log_sink();
}  // namespace detail

}  // namespace quon::tracer
