// SchedulerConfig: the scheduler's fourteen settings with their defaults.
//
// The session configuration carries one (its merge of the run options sets
// `work_stealing`); the scheduler takes its own copy when it is created and
// afterwards changes only `retry_max_time` (Scheduler::set_retry_max_time).
// The test layer reads the retry settings and `unknown_test_time` directly;
// the run layer reads `worker_threads`.
#pragma once

#include <chrono>
#include <cstdint>

namespace quon::jobs {

using Duration = std::chrono::nanoseconds;

struct SchedulerConfig {
  // A test whose maximum expected time exceeds it gets no retry attempts;
  // replaced once the first plan exists.
  Duration retry_max_time = std::chrono::seconds(3);
  // A victim running the queue with less time left than this is not robbed.
  Duration min_resolution = std::chrono::milliseconds(500);
  // Planned time of a collected test without measured time.
  Duration unknown_test_time = std::chrono::milliseconds(1500);
  // Lower bound of the retry time limit.
  Duration retry_min_time = std::chrono::seconds(10);
  // Period of the status log.
  Duration status_interval = std::chrono::seconds(30);
  // Period of the job-status save.
  Duration save_interval = std::chrono::seconds(10);
  // A rebalance runs this long after it is requested. Zero: at the end of
  // the loop step that requested it. A rebalance only serves workers that
  // wait with nothing to run, so any delay is time those workers sit idle
  // (each steal of a run's tail cost a second per idle worker).
  Duration rebalance_delay = Duration::zero();
  // Share of the planned run time that becomes the retry time limit.
  double retry_time_factor = 0.5;
  // Used by the test layer when it decides on re-runs for dependency discovery.
  double retry_budget_factor = 0.1;
  // When false a due rebalance does nothing.
  bool work_stealing = true;
  // Vassals run workers as threads ("worker#{}") when true, as forked
  // processes when false.
  bool worker_threads = false;
  // When true no node is ever held for node-exclusive work.
  bool skip_node_state = false;
  // Attempts granted to a retriable test.
  uint8_t retry_attempts = 2;
  // A test is retriable only while its attempt number is below this.
  uint8_t retry_attempt_limit = 2;

  bool operator==(const SchedulerConfig&) const = default;
};

}  // namespace quon::jobs
