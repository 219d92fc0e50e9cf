// The scheduler's records: settings, queue kinds, definitions, the job
// report's result, work plans and the scheduler's error texts.
#include "jobs/task.hpp"

#include <gtest/gtest.h>

#include "jobs/config.hpp"
#include "jobs/job_report.hpp"
#include "scheduler/error.hpp"
#include "scheduler/work_plan.hpp"

namespace quon::scheduler {

using jobs::JobReport;
using jobs::next_queue;
using jobs::QueueId;
using jobs::SchedulerConfig;
using jobs::SelectLabel;
using jobs::TaskDef;

namespace {

using namespace std::chrono_literals;
using tracer::SpanResult;

// Pins the defaults, so changing one in the configuration also means changing it here. Durations
// compare by value whatever their unit.
TEST(SchedulerConfig, Defaults) {
  const SchedulerConfig c;
  EXPECT_EQ(c.retry_max_time, 3s);
  EXPECT_EQ(c.min_resolution, 500ms);
  EXPECT_EQ(c.unknown_test_time, 1500ms);
  EXPECT_EQ(c.retry_min_time, 10s);
  EXPECT_EQ(c.status_interval, 30s);
  EXPECT_EQ(c.save_interval, 10s);
  EXPECT_EQ(c.rebalance_delay, 0s);
  EXPECT_EQ(c.retry_time_factor, 0.5);
  EXPECT_EQ(c.retry_budget_factor, 0.1);
  EXPECT_TRUE(c.work_stealing);
  EXPECT_FALSE(c.worker_threads);
  EXPECT_FALSE(c.skip_node_state);
  EXPECT_EQ(c.retry_attempts, 2);
  EXPECT_EQ(c.retry_attempt_limit, 2);
}

TEST(QueueIdTest, NamesAndCyclicOrder) {
  EXPECT_EQ(fmt::format("{} {} {}", QueueId::NodeExclusive, QueueId::MainOnly, QueueId::Regular),
            "NodeExclusive MainOnly Regular");
  EXPECT_EQ(next_queue(QueueId::MainOnly), QueueId::Regular);
  EXPECT_EQ(next_queue(QueueId::Regular), QueueId::NodeExclusive);
}

// An empty text neither creates an error nor erases one; a later non-empty text replaces the
// earlier. The maximum expected time is the sum of estimate and margin, 2 s + 500 ms = 2500 ms.
TEST(TaskDefTest, ErrorKeepsTheLatestNonEmptyText) {
  TaskDef d;
  d.expected_time = 2s;
  d.time_margin = 500ms;
  EXPECT_EQ(d.max_expected_time(), 2500ms);
  d.update_error("");
  EXPECT_FALSE(d.error);
  d.update_error("boom");
  d.update_error("");
  EXPECT_EQ(d.error, "boom");
  d.update_error("bang");
  EXPECT_EQ(d.error, "bang");
}

// A zero baseline means New whatever was selected. Otherwise fewer selections than the baseline
// mean Redundant, and equal counts mean Selected.
TEST(TaskDefTest, ReportBlockFromSelectionFacts) {
  struct Case {
    uint8_t baseline, selected;
    SelectLabel block;
  };
  for (const Case& c : {Case{0, 0, SelectLabel::New}, Case{0, 3, SelectLabel::New}, Case{2, 1, SelectLabel::Redundant},
                        Case{2, 2, SelectLabel::Selected}, Case{1, 0, SelectLabel::Redundant}}) {
    TaskDef d;
    d.select.baseline_count = c.baseline;
    d.select.selected_count = c.selected;
    // The casts make the 8-bit counts print as numbers instead of characters.
    EXPECT_EQ(d.report_block(), c.block) << int(c.baseline) << "/" << int(c.selected);
  }
}

// Missing is the expected count less the finished ones, over both blocks. Two expected with one
// passed leaves 1 missing, hence FAILED; an xpass fills the gap and gives OK. The failure in
// `new_` then makes three finished against two expected, and the result is FAILED through that
// failure alone.
TEST(JobReportTest, ResultFromFailuresAndMissingTests) {
  JobReport r;
  EXPECT_EQ(r.result(), SpanResult::OK);  // nothing expected
  r.selected.n_expected = 2;
  r.selected.passed.num = 1;
  r.selected.unfinished.num = 1;  // unfinished still counts as missing
  EXPECT_EQ(r.missing_count(), 1u);
  EXPECT_EQ(r.result(), SpanResult::FAILED);
  r.selected.xpass.num = 1;
  EXPECT_EQ(r.result(), SpanResult::OK);
  r.new_.failed.num = 1;  // more finished than expected: missing is 0, not negative
  EXPECT_EQ(r.missing_count(), 0u);
  EXPECT_EQ(r.result(), SpanResult::FAILED);
  // Comparing addresses shows that `block` and `row` return references to the live counters, not
  // copies. KILLED shares the unfinished row and INTERNAL_ERROR the failed row.
  EXPECT_EQ(&r.block(SelectLabel::New), &r.new_);
  EXPECT_EQ(&r.new_.row(SpanResult::KILLED), &r.new_.unfinished);
  EXPECT_EQ(&r.new_.row(SpanResult::INTERNAL_ERROR), &r.new_.failed);
}

TEST(WorkPlanTest, SplitValidity) {
  WorkPlan p;
  p.add_worker(0, 0s);
  p.add_worker(1, 2s);
  // A new worker gets an empty range, which is why the split over zero tasks below is already
  // valid.
  EXPECT_EQ(p.workers[1], (WorkerPlan{0, 0, 1, 2s, 0s}));
  EXPECT_TRUE(p.split_is_valid(2, 0));
  struct Case {
    uint64_t s0, e0, s1, e1;
    size_t len;
    bool ok;
  };
  // Ranges must begin at 0, join without a gap, not run backwards and not pass the list's length.
  // An empty range is fine, and so is an unassigned tail: 0..2 and 2..4 are valid for five tasks.
  for (const Case& c :
       {Case{0, 2, 2, 5, 5, true}, Case{0, 0, 0, 5, 5, true}, Case{0, 2, 2, 4, 5, true}, Case{1, 2, 2, 5, 5, false},
        Case{0, 2, 3, 5, 5, false}, Case{0, 2, 2, 6, 5, false}, Case{0, 3, 3, 2, 5, false}}) {
    p.workers[0].start = c.s0, p.workers[0].end = c.e0, p.workers[1].start = c.s1, p.workers[1].end = c.e1;
    EXPECT_EQ(p.split_is_valid(2, c.len), c.ok) << c.s0 << ":" << c.e0 << " " << c.s1 << ":" << c.e1;
  }
  EXPECT_FALSE(p.split_is_valid(3, 5));
}

// Checks three views of each error: the display text, the optional cause and the debug form. Each
// added context goes in front of the display text, so "inner" then "outer" reads "outer: inner:
// bad", while the cause stays the innermost "bad".
TEST(SchedulerError, DisplaySourceAndDebug) {
  const hub::Error hub_err = hub::Error::other("relay gone");
  struct Case {
    Error err;
    std::string display;
    std::optional<std::string> source;
    std::string debug;
  };
  const Case cases[] = {
      {Error::msg_bus(hub_err), "MsgBus error: relay gone", "relay gone", "MsgBus(\"relay gone\")"},
      {Error::io(infra::Error(infra::ErrorKind::BrokenPipe, "broken pipe"), "sending"),
       "Io error when sending: broken pipe", "broken pipe", "Io { source: \"broken pipe\", when: \"sending\" }"},
      {Error::master_down("polling"), "Master is down when polling", std::nullopt, "MasterDown { when: \"polling\" }"},
      {Error::other("bad").context("inner").context("outer"), "outer: inner: bad", "bad",
       "Other(\"outer: inner: bad\")"},
      {Error::signaled(), "Signaled", std::nullopt, "Signaled"},
      {Error::workers_failed("no python"), "All workers failed to initialize: no python", std::nullopt,
       "WorkersFailed { error: \"no python\" }"},
      {Error::encoding(infra::Error::invalid_data("short")), "Encoding error: short", "short", "Encoding(\"short\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.to_string(), c.display);
    EXPECT_EQ(c.err.source(), c.source) << c.display;
    EXPECT_EQ(c.err.debug(), c.debug);
  }
  // A context around a non-Other error keeps its display text as the cause.
  EXPECT_EQ(Error::signaled().context("step").to_string(), "step: Signaled");
  // Without a context the message is the error itself, so there is no separate cause to report.
  EXPECT_EQ(Error::other("alone").source(), std::nullopt);
}

}  // namespace
}  // namespace quon::scheduler
