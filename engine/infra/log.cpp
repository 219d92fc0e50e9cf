#include "infra/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>

namespace quon::log {
namespace {

std::atomic<int> g_threshold{INFO};

std::mutex& sink_mutex() {
  static std::mutex mu;
  // A fork copies the lock as it is: taken by another thread that is
  // writing, it would stay taken forever in the child, whose first event
  // would then hang (a worker forked from a vassal thread while the master
  // thread logs). The fork waits for the event in flight instead, and both
  // sides continue with the lock free.
  static const bool fork_safe = [] {
    return ::pthread_atfork([] { sink_mutex().lock(); }, [] { sink_mutex().unlock(); },
                            [] { sink_mutex().unlock(); }) == 0;
  }();
  (void)fork_safe;
  return mu;
}

Sink& current_sink() {
  static Sink sink;
  return sink;
}

void write_stderr(const Record& r) {
  std::string line = fmt::format("{} {}: {}\n", level_name(r.level), r.target, r.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  Sink old = std::move(current_sink());
  current_sink() = std::move(sink);
  return old;
}

void set_threshold(int level) { g_threshold.store(level, std::memory_order_relaxed); }
int threshold() { return g_threshold.load(std::memory_order_relaxed); }

std::string level_name(int level) {
  switch (level) {
    case TRACE: return "TRACE";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case NOTICE: return "NOTICE";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return std::to_string(level);
  }
}

void write(int level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // A sink may log itself (the tracer's opens a thread's trace context on the
  // thread's first event, and says so at trace level). The lock is not
  // re-entrant: such an event waits on this thread until the one in hand has
  // been delivered, then goes to the same sink.
  struct Deferred {
    int level;
    std::string target;
    std::string message;
  };
  thread_local bool in_sink = false;
  thread_local std::deque<Deferred> deferred;
  if (in_sink) {
    deferred.push_back({level, std::string(target), std::string(message)});
    return;
  }
  auto deliver = [](const Record& r) {
    if (current_sink()) {
      current_sink()(r);
    } else {
      write_stderr(r);
    }
  };
  std::lock_guard lock(sink_mutex());
  in_sink = true;
  deliver(Record{level, target, message});
  while (!deferred.empty()) {
    const Deferred d = std::move(deferred.front());
    deferred.pop_front();
    deliver(Record{d.level, d.target, d.message});
  }
  in_sink = false;
}

Capture::Capture(int threshold_level) : previous_threshold_(threshold()) {
  previous_ = set_sink([this](const Record& r) {
    std::lock_guard lock(mu_);
    events_.push_back({r.level, std::string(r.target), std::string(r.message)});
  });
  set_threshold(threshold_level);
}

Capture::~Capture() {
  set_sink(std::move(previous_));
  set_threshold(previous_threshold_);
}

std::vector<Capture::Event> Capture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const auto& e : events_) out.push_back(e.message);
  return out;
}

bool Capture::contains(std::string_view message) const {
  std::lock_guard lock(mu_);
  return std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.message == message; });
}

}  // namespace quon::log
