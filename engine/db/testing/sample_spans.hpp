// Test and benchmark support: `sample_spans(n)`, n span rows shaped like a
// run's (one job, "test" spans every tenth row and "import" spans between,
// names of test ids, random times and measurements from a fixed seed, an
// attribute on every tenth row). Header-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "db/span.hpp"

namespace quon::db::testing {

inline std::vector<Span> sample_spans(size_t count) {
  std::mt19937_64 rng(7);
  std::vector<Span> out(count);
  Uuid job;
  for (auto& b : job.bytes) b = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < count; ++i) {
    Span& s = out[i];
    s.job_id = job;
    s.resource_id = job;
    s.id = 2 + i;
    s.parent_id = i / 100;
    s.type = i % 10 ? "import" : "test";
    s.name = fmt::format("tests/unit/test_module_{}.py::test_case_{}", i / 100, i % 100);
    s.result = 1;
    s.start_time = UtcTime(std::chrono::nanoseconds(1'765'000'000'000'000'000 + static_cast<int64_t>(i) * 1000));
    s.end_time = s.start_time + std::chrono::microseconds(rng() % 100000);
    s.elapsed = rng() % 1'000'000'000;
    s.self_elapsed = s.elapsed / 2;
    s.cpu = rng() % 1'000'000;
    s.iops = static_cast<uint32_t>(rng() % 100);
    if (i % 10 == 0) s.attribs = {{"worker", fmt::format("{}", i % 8)}};
  }
  return out;
}

}  // namespace quon::db::testing
