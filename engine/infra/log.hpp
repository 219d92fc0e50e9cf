// The logging facade every component writes through.
//
// An event is a level (the Python logging numbers: 5 trace, 10 debug, 20 info,
// 25 notice, 30 warning, 40 error, 50 critical), a target (the module path of
// the emitting code, such as "quon_infra::command") and a message. Until the
// tracer installs its console and telemetry sinks, events at or above the
// threshold (20 by default) go to standard error as "LEVEL target: message".
//
//   QUON_LOG_WARN("quon_env::workspace", "cannot read {}: {}", path, err);
//
// The macros check the threshold before formatting, so a disabled event costs
// one relaxed atomic load.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quon::log {

inline constexpr int TRACE = 5;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int NOTICE = 25;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

struct Record {
  int level;
  std::string_view target;
  std::string_view message;
};

// Receives every event at or above the threshold. Called under the facade's
// lock, from whichever thread logged. A fork waits for the event in flight, so
// a sink must neither fork nor wait for a thread that may be forking.
using Sink = std::function<void(const Record&)>;

// Replaces the sink; an empty function restores the standard-error sink.
// Returns the sink that was installed before.
Sink set_sink(Sink sink);

// The lowest level that reaches the sink.
void set_threshold(int level);
int threshold();

inline bool enabled(int level) { return level >= threshold(); }

// The name of a level as printed: "TRACE", "DEBUG", "INFO", "NOTICE",
// "WARNING", "ERROR", "CRITICAL", or the number for any other value.
std::string level_name(int level);

// Hands one event to the sink (checks the threshold again).
void write(int level, std::string_view target, std::string_view message);

template <class... Args>
void log(int level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// Collects the events of its lifetime, for tests; restores the previous sink
// and threshold when destroyed.
class Capture {
 public:
  explicit Capture(int threshold = TRACE);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  struct Event {
    int level;
    std::string target;
    std::string message;
  };
  std::vector<Event> events() const;
  // The messages only, in order.
  std::vector<std::string> messages() const;
  // Whether some event's message equals `message`.
  bool contains(std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  Sink previous_;
  int previous_threshold_;
};

}  // namespace quon::log

#define QUON_LOG(level, target, ...)                                               \
  do {                                                                             \
    if (::quon::log::enabled(level)) ::quon::log::log(level, target, __VA_ARGS__); \
  } while (0)
#define QUON_LOG_TRACE(target, ...) QUON_LOG(::quon::log::TRACE, target, __VA_ARGS__)
#define QUON_LOG_DEBUG(target, ...) QUON_LOG(::quon::log::DEBUG, target, __VA_ARGS__)
#define QUON_LOG_INFO(target, ...) QUON_LOG(::quon::log::INFO, target, __VA_ARGS__)
#define QUON_LOG_WARN(target, ...) QUON_LOG(::quon::log::WARNING, target, __VA_ARGS__)
#define QUON_LOG_ERROR(target, ...) QUON_LOG(::quon::log::ERROR, target, __VA_ARGS__)
