#include "tracer/console_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "infra/errno_text.hpp"
#include "infra/pty_logger.hpp"
#include "tracer/trace_access.hpp"
#include "tracer/trace_context.hpp"

namespace quon::tracer {

namespace {

const db::UtcTime g_process_start =
    std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

thread_local bool t_inside_sink = false;

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";

// Standard error, written directly (the facade may be what is failing).
void report(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A signed 32-bit decimal: optional "+" or "-", digits, nothing else.
std::optional<int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string format_absolute(db::UtcTime now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(secs));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  return fmt::format("{}.{:03} ", std::string_view(buf, n), ms);
}

}  // namespace

namespace detail {
bool inside_log_sink() { return t_inside_sink; }
}  // namespace detail

db::UtcTime process_start() { return g_process_start; }

namespace {

// The line is built in one growing buffer: pieces are appended as they are,
// numbers written digit by digit, and fmt's padding used only for text that
// is not plain ASCII (whose width fmt measures in code points).
using LineBuf = fmt::memory_buffer;

void put(LineBuf& b, std::string_view s) { b.append(s.data(), s.data() + s.size()); }

void put_styled(LineBuf& b, std::string_view sgr, std::string_view text) {
  put(b, "\x1b[");
  put(b, sgr);
  b.push_back('m');
  put(b, text);
  put(b, RESET);
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// `text` left-aligned in `width` columns, never cut.
void put_padded(LineBuf& b, std::string_view text, size_t width) {
  if (!is_ascii(text)) {
    fmt::format_to(std::back_inserter(b), "{:<{}}", text, width);
    return;
  }
  put(b, text);
  for (size_t n = text.size(); n < width; ++n) b.push_back(' ');
}

// `v` in decimal, zero-padded to `digits`.
void put_decimal(LineBuf& b, uint64_t v, int digits) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < digits; ++i) b.push_back('0');
  while (n > 0) b.push_back(tmp[--n]);
}

void put_elapsed(LineBuf& b, std::chrono::nanoseconds d) {
  if (d.count() < 0) {
    b.push_back('-');
    d = -d;
  }
  const auto t = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  const uint64_t ms = t % 1000, s = t / 1000 % 60, m = t / 60'000 % 60, h = t / 3'600'000;
  if (h >= 24) {
    put_decimal(b, h / 24, 3);
    put(b, "d ");
  }
  put_decimal(b, h % 24, 2);
  b.push_back(':');
  put_decimal(b, m, 2);
  b.push_back(':');
  put_decimal(b, s, 2);
  b.push_back('.');
  put_decimal(b, ms, 3);
  b.push_back(' ');
}

void put_level_mark(LineBuf& b, uint8_t level) {
  if (level == 21) {
    b.push_back('.');
    return;
  }
  std::string_view sgr;
  if (level < 10)
    sgr = "35";
  else if (level < 20)
    sgr = "34";
  else if (level == 20)
    sgr = "32;1";
  else if (level < 25)
    sgr = "92";
  else if (level < 30)
    sgr = "92;1";
  else if (level == 30)
    sgr = "30;43;1";
  else if (level < 40)
    sgr = "30;103";
  else if (level == 40)
    sgr = "97;41;1";
  else
    sgr = "97;41";
  // The letters of "tdI . NWEF" for the levels that have one.
  char letter = 0;
  switch (level) {
    case 5: letter = 't'; break;
    case 10: letter = 'd'; break;
    case 20: letter = 'I'; break;
    case 25: letter = 'N'; break;
    case 30: letter = 'W'; break;
    case 40: letter = 'E'; break;
    case 50: letter = 'F'; break;
    default: break;
  }
  put(b, "\x1b[");
  put(b, sgr);
  b.push_back('m');
  if (letter != 0) {
    b.push_back(letter);
  } else {
    b.push_back('L');
    put_decimal(b, level, 1);
  }
  put(b, RESET);
}

}  // namespace

std::string level_mark(uint8_t level) {
  LineBuf b;
  put_level_mark(b, level);
  return fmt::to_string(b);
}

std::string format_elapsed(std::chrono::nanoseconds d) {
  LineBuf b;
  put_elapsed(b, d);
  return fmt::to_string(b);
}

std::string format_line(const db::Log& r, std::string_view prefix, const LineTime& time) {
  LineBuf b;
  put(b, DIM);
  if (time.absolute) {
    put(b, format_absolute(time.now));
  } else {
    put_elapsed(b, time.now - time.start);
  }
  // The thread column: "prefix.t" and the thread id in 7 columns, all in 15.
  const size_t column_start = b.size();
  put(b, prefix);
  put(b, ".t");
  const size_t id_start = b.size();
  put_decimal(b, r.thread_id, 1);
  for (size_t n = b.size() - id_start; n < 7; ++n) b.push_back(' ');
  if (is_ascii(prefix)) {
    for (size_t n = b.size() - column_start; n < 15; ++n) b.push_back(' ');
  } else {
    const std::string column(b.data() + column_start, b.size() - column_start);
    b.resize(column_start);
    put_padded(b, column, 15);
  }
  b.push_back(' ');
  put_padded(b, r.span_slug, 30);
  b.push_back(' ');
  put_level_mark(b, r.level);
  b.push_back(' ');
  put_styled(b, "2;40", r.scope_name);
  b.push_back(' ');
  put_styled(b, "37", r.msg);
  for (const auto& [name, value] : r.attribs) {
    b.push_back(' ');
    put_styled(b, "3", name);
    b.push_back('=');
    put(b, value);
  }
  b.push_back('\n');
  return fmt::to_string(b);
}

// ---- Console output.

std::unique_ptr<ConsoleOutput> ConsoleOutput::open(std::optional<std::string_view> console_fd,
                                                   std::optional<std::string_view> console_fd_id) {
  if (console_fd) {
    const auto fd = parse_i32(*console_fd);
    if (!fd || *fd == -1) {
      report(fmt::format("Invalid QUON_CONSOLE_FD value: {}\n", *console_fd));
    } else {
      // The number came through the environment; the descriptor may not
      // have. A process that was handed the number alone was started by the
      // program under test (a child that closed its descriptors, a
      // grandchild of a test): its standard error is the program's output,
      // where nothing of ours may appear, so the lines are dropped, unsaid.
      const int dup = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
      if (dup < 0) return std::make_unique<ConsoleOutput>(-1);
      // A child that did not inherit it may have the number reused.
      if (console_fd_id && !console_fd_id->empty() && infra::fd_identity(dup) != *console_fd_id) {
        ::close(dup);
        return std::make_unique<ConsoleOutput>(-1);
      }
      return std::make_unique<ConsoleOutput>(dup);
    }
  }
  // Without a standard error the lines are dropped (fd -1).
  return std::make_unique<ConsoleOutput>(::fcntl(2, F_DUPFD_CLOEXEC, 3));
}

ConsoleOutput& ConsoleOutput::get_default_output() {
  static ConsoleOutput* out = [] {
    // A capture of this process (or of the one it was forked from) keeps
    // its console in the process; a process started by the run was handed
    // it in its environment.
    if (auto published = infra::published_console_fd()) {
      const std::string fd = std::to_string(published->fd);
      return open(fd, published->id).release();
    }
    const char* v = std::getenv("QUON_CONSOLE_FD");
    const char* id = std::getenv(infra::CONSOLE_FD_ID_VAR);
    return open(v ? std::optional<std::string_view>(v) : std::nullopt,
                id ? std::optional<std::string_view>(id) : std::nullopt)
        .release();
  }();
  return *out;
}

ConsoleOutput::~ConsoleOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void ConsoleOutput::write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// ---- Logger.

Logger::Logger(TelemetrySink telemetry, ConsoleOutput* output, db::UtcTime start)
    : telemetry_(std::move(telemetry)), output_(output), start_(start) {}

void Logger::set_console_level(uint8_t level) {
  console_level_.store(level, std::memory_order_relaxed);
  update_threshold();
}

void Logger::set_config(const TracerConfig& config) {
  config_console_level_.store(config.console_level, std::memory_order_relaxed);
  logger_abs_.store(config.logger_abs, std::memory_order_relaxed);
  update_threshold();
}

void Logger::update_threshold() {
  if (!installed_.load()) return;
  const int telemetry_from = config_console_level_.load(std::memory_order_relaxed) <= 5 ? 0 : 6;
  log::set_threshold(std::min<int>(console_level(), telemetry_from));
}

void Logger::print_log(const db::Log& record, std::string_view prefix) {
  LineTime t;
  t.absolute = logger_abs_.load(std::memory_order_relaxed);
  t.now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  t.start = start_;
  const std::string line = format_line(record, prefix, t);
  (output_ ? *output_ : ConsoleOutput::get_default_output()).write(line);
}

void Logger::handle_log(const db::Log& record, std::string_view prefix) {
  if (record.level >= console_level()) print_log(record, prefix);
}

void Logger::log_from_python(db::Log record, std::string_view prefix) {
  handle_log(record, prefix);
  if (telemetry_) telemetry_(std::move(record));
}

void Logger::set_target_min_level(std::string prefix, uint8_t min_level) {
  std::lock_guard lock(filter_mu_);
  target_levels_.emplace_back(std::move(prefix), min_level);
}

bool Logger::target_passes(std::string_view target, int level) const {
  std::lock_guard lock(filter_mu_);
  for (const auto& [prefix, min] : target_levels_) {
    const bool match = target == prefix || (target.size() > prefix.size() + 2 && target.starts_with(prefix) &&
                                            target.substr(prefix.size(), 2) == "::");
    if (match && level < min) return false;
  }
  return true;
}

void Logger::format_event(const log::Record& event) {
  if (!target_passes(event.target, event.level)) return;
  const auto level = static_cast<uint8_t>(std::clamp(event.level, 0, 255));
  const bool to_console = level >= console_level();
  const bool to_telemetry = level > 5 || config_console_level_.load(std::memory_order_relaxed) <= 5;
  if (!to_console && !to_telemetry) return;
  auto made = TraceContext::create_log(std::string(event.target), level, std::string(event.message), {});
  std::pair<db::Log, std::string> rec;
  if (made) {
    rec = std::move(*made);
  } else {
    // No context reachable (thread exit, or an event from inside a context
    // operation): the record carries no span or job.
    rec.first.system_name = "pytest";
    rec.first.scope_name = std::string(event.target);
    rec.first.thread_id = current_thread_id();
    rec.first.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    rec.first.level = level;
    rec.first.msg = std::string(event.message);
  }
  if (to_console) print_log(rec.first, rec.second);
  if (to_telemetry && telemetry_) telemetry_(std::move(rec.first));
}

void Logger::install() {
  static std::once_flag once;
  std::call_once(once, [this] {
    if (!output_) ConsoleOutput::get_default_output();
    log::set_sink([this](const log::Record& r) {
      t_inside_sink = true;
      format_event(r);
      t_inside_sink = false;
    });
    installed_.store(true);
    update_threshold();
  });
}

}  // namespace quon::tracer
