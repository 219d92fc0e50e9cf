// A TraceSink for tests: a scripted clock and everything sent, collected.
//
// Every snapshot is `next`, after which `next` advances by one step (1 µs of
// wall time, 10 µs of user CPU, 3 µs of system CPU, one block read); tests
// change `next` (memory figures, pid) to script what the following snapshot
// reports.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tracer/trace_context.hpp"

namespace quon::tracer::testing {

class CollectingSink : public TraceSink {
 public:
  static constexpr uint64_t STEP_NS = 1000;
  static constexpr uint64_t CPU_STEP_NS = 10000;
  static constexpr uint64_t KCPU_STEP_NS = 3000;

  CollectingSink() {
    next.pid = 4711;
    next.instant = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    next.wall_time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  }

  infra::ResourceSnapshot snapshot() override {
    std::lock_guard lock(mu);
    infra::ResourceSnapshot s = next;
    next.instant += std::chrono::nanoseconds(STEP_NS);
    next.wall_time += std::chrono::nanoseconds(STEP_NS);
    next.usage.ru_utime.tv_usec += 10;
    next.usage.ru_stime.tv_usec += 3;
    next.usage.ru_inblock += 1;
    ++snapshots;
    return s;
  }
  bool connected() const override { return is_connected; }
  void send_span(db::Span span) override {
    std::lock_guard lock(mu);
    spans.push_back(std::move(span));
  }
  void send_sub_spans(SubSpanMap m) override {
    std::lock_guard lock(mu);
    sub_spans.push_back(std::move(m));
  }
  void send_log(db::Log log) override {
    std::lock_guard lock(mu);
    logs.push_back(std::move(log));
  }
  void send_resource(db::Resource r) override {
    std::lock_guard lock(mu);
    resources.push_back(std::move(r));
  }
  void print_log(const db::Log& log, std::string_view prefix) override {
    std::lock_guard lock(mu);
    printed.emplace_back(log.msg, std::string(prefix));
  }
  db::Resource create_resource(std::string label, db::StringMap attribs) override {
    std::lock_guard lock(mu);
    db::Resource r;
    r.id.bytes[0] = 0xAB;
    r.id.bytes[15] = static_cast<uint8_t>(++made_resources);
    r.short_id = std::move(label);
    r.attribs = std::move(attribs);
    return r;
  }

  // The messages of the log rows sent, in order.
  std::vector<std::string> log_messages() const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(l.msg);
    return out;
  }

  mutable std::mutex mu;
  infra::ResourceSnapshot next{};
  bool is_connected = false;
  int snapshots = 0;
  int made_resources = 0;
  std::vector<db::Span> spans;
  std::vector<SubSpanMap> sub_spans;
  std::vector<db::Log> logs;
  std::vector<std::pair<std::string, std::string>> printed;  // message, prefix
  std::vector<db::Resource> resources;
};

inline db::Uuid uuid_with(uint8_t first, uint8_t last) {
  db::Uuid u;
  u.bytes[0] = first;
  u.bytes[15] = last;
  return u;
}

// A span of `type` and `name` with the given flags.
inline db::Span make_span(std::string type, std::string name, uint32_t flags = 0) {
  db::Span s = db::Span::create(std::move(type), std::move(name));
  s.flags = flags;
  return s;
}

}  // namespace quon::tracer::testing
