// Status and progress output: the two bars, the duration form, the plan log,
// the stuck-run detail of the status log and the progress line's rate limit
// and counts, over a scheduler on an in-process hub with a manual clock.
#include "scheduler/status_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "scheduler/testing/fake_hub.hpp"

namespace quon::scheduler {

using jobs::ParallelConfig;
using jobs::QueueId;
using jobs::TaskRef;
using jobs::UtcTime;

namespace {

using namespace std::chrono;
using namespace testing;
using progress_bar::render_progress_bar;
using progress_bar::render_savings_bar;
using tracer::SpanResult;

// Repeats a whole string, because the block glyphs take several bytes in UTF-8 and a fill by
// single character could not produce them. A count of zero or less gives an empty string.
std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
const std::string kFull = "\u2588";

TEST(ProgressBar, Cases) {
  struct Case {
    uint64_t passed, failed, remaining;
    std::string expect;
  } cases[] = {
      {0, 0, 0, "\x1b[90m" + rep("\u2591", 20) + "\x1b[0m"},
      {10, 0, 0, "\x1b[92;100m" + rep(kFull, 20) + "\x1b[0m"},
      {1, 0, 2,
       "\x1b[92;100m" + rep(kFull, 6) + "\x1b[0m\x1b[92;100m\u258B\x1b[0m\x1b[100m" + rep(" ", 13) + "\x1b[0m"},
      {5, 5, 0, "\x1b[92;100m" + rep(kFull, 10) + "\x1b[0m\x1b[91;100m" + rep(kFull, 10) + "\x1b[0m"},
      // A partial green cell over red, then the red share and its partial cell.
      {1, 1, 1,
       "\x1b[92;100m" + rep(kFull, 6) + "\x1b[0m\x1b[92;101m\u258B\x1b[0m\x1b[91;100m" + rep(kFull, 6) +
           "\u258D\x1b[0m\x1b[100m" + rep(" ", 6) + "\x1b[0m"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_progress_bar(c.passed, c.failed, c.remaining, 20), c.expect)
        << c.passed << " " << c.failed << " " << c.remaining;
}

// The edges matter here: a zero total gives an empty bar instead of a division by zero, and
// savings above the total are cut to full width. 1 of 1000 over 30 cells is 0.03 of a cell, below
// one eighth, yet it still shows the one-eighth block.
TEST(SavingsBar, Cases) {
  struct Case {
    uint64_t saved, total;
    std::string expect;
  } cases[] = {
      {0, 10, "\x1b[100m" + rep(" ", 30) + "\x1b[0m"},
      {5, 0, "\x1b[100m" + rep(" ", 30) + "\x1b[0m"},
      {1, 1000, "\x1b[32;100m\u258F\x1b[0m\x1b[100m" + rep(" ", 29) + "\x1b[0m"},
      {10, 10, "\x1b[32;42m" + rep(kFull, 30) + "\x1b[0m"},
      {15, 10, "\x1b[32;42m" + rep(kFull, 30) + "\x1b[0m"},
      {UINT64_MAX, UINT64_MAX, "\x1b[32;42m" + rep(kFull, 30) + "\x1b[0m"},  // no overflow in the product
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_savings_bar(c.saved, c.total, 30), c.expect) << c.saved << "/" << c.total;
}

// The unit is the largest one that leaves a value of at least one, trailing zeros are dropped, and
// zero falls to nanoseconds.
TEST(DurationDebug, Units) {
  EXPECT_EQ(duration_debug(1500ms), "1.5s");
  EXPECT_EQ(duration_debug(2s), "2s");
  EXPECT_EQ(duration_debug(250us), "250\u00B5s");
  EXPECT_EQ(duration_debug(1234567ns), "1.234567ms");
  EXPECT_EQ(duration_debug(12ns), "12ns");
  EXPECT_EQ(duration_debug(0ns), "0ns");
}

TEST(WorkPlanLog, RangesAndSummary) {
  std::vector<TaskRef> tasks = {make_task(0, "a", QueueId::Regular, 2s), make_task(1, "b")};
  WorkPlan plan;
  // The printed t is the last field, not a difference: the third part starts and ends at 1s and is
  // logged as t=1.000s. Its range 5:5 lies past the two tasks, so the log must not index the task
  // list for an empty range.
  plan.workers = {{0, 2, 3, 0ns, 3s}, {2, 2, 4, 0ns, 0ns}, {5, 5, 7, 1s, 1s}};
  plan.max_time = 3s;
  plan.took = 1500us;
  plan.n_assigned = 1;
  {
    log::Capture cap;
    log_work_plan(plan, tasks, false);
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                  "Worker #3: n=2 t=3.000s t1=2.000s 0:2 start_time=0.000s first=a",
                                  "Split n=2 assigned to 1/3 workers max=3.000s took 1.5ms",
                              }));
  }
  log::Capture cap;
  log_work_plan(plan, tasks, true);
  auto m = cap.messages();
  // Three worker lines, now that empty ranges are logged too, plus the summary.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1], "Worker #4: n=0 t=0.000s t1=0.000s 2:2 start_time=0.000s first=-");
  EXPECT_EQ(m[2], "Worker #7: n=0 t=1.000s t1=0.000s 5:5 start_time=1.000s first=-");
  EXPECT_EQ(cap.events()[0].target, "quon_scheduler::work_plan");
  EXPECT_EQ(cap.events()[0].level, log::DEBUG);
}

class StatusOutputTest : public ::testing::Test {
 protected:
  // Builds a fresh scheduler for each test, with workers 0 and 1 registered but not connected,
  // which is why their status lines read NotConnected.
  void SetUp() override {
    auto s =
        Scheduler::create({}, ParallelConfig{"s", 8, 0, 1, 2}, std::make_unique<FakeHub>(), {}, {}, {}, clock.clock());
    ASSERT_OK(s);
    sched = std::move(*s);
    sched->add_worker(0, ClientType::Pytest);
    sched->add_worker(1, ClientType::Pytest);
  }

  // Keeps only the warnings, which is the level of the stuck-run detail. One detail is a single
  // message with embedded newlines, so it counts as one element.
  std::vector<std::string> warns(const log::Capture& cap) {
    std::vector<std::string> out;
    for (auto& e : cap.events())
      if (e.level == log::WARNING) out.push_back(e.message);
    return out;
  }

  // Declared before `sched` so that it outlives the scheduler, which was created with a clock
  // taken from it.
  ManualClock clock;
  std::unique_ptr<Scheduler> sched;
  StatusOutput out{[this] { return now_utc; }};
  // Wall time for the lag figure. It is separate from `clock`, so advancing that one does not
  // change it.
  UtcTime now_utc{sys_days{year{2026} / 1 / 1}.time_since_epoch()};
};

// The first call has no earlier count to match and only remembers 7 pending; the second finds 7
// again and writes the detail. Seven tasks are two more than the five listed per worker, which
// brings out the "... and 2 more" line.
TEST_F(StatusOutputTest, DetailOnlyWhenStuckOrForced) {
  std::vector<TaskRef> tasks;
  for (uint64_t i = 0; i < 7; ++i) tasks.push_back(make_task(i, fmt::format("t{}", i)));
  sched->add_worker_tasks(0, tasks);
  log::Capture cap;
  out.log_status(*sched, false);
  EXPECT_TRUE(warns(cap).empty());
  out.log_status(*sched, false);
  auto w = warns(cap);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "No tasks finished since last status: 7 unfinished\nWorker #0: 7 unfinished\n"
            "  t0 (1)\n  t1 (1)\n  t2 (1)\n  t3 (1)\n  t4 (1)\n  ... and 2 more\n"
            // Tasks past a worker's first five are not listed under it.
            "2 tasks not in any worker; first 5:\n  t5#1\n  t6#1\n");
  // The summary and one line per worker follow.
  auto m = cap.messages();
  EXPECT_NE(std::ranges::find(m,
                              "staged=0 unfinished=7; report: total=0 expected=0 passed=0 failed=0 skipped=0 "
                              "unfinished=0"),
            m.end());
  // One line for worker 1 from each of the two status calls.
  EXPECT_EQ(std::ranges::count_if(m, [](auto& s) { return s.starts_with("Worker #1 [NotConnected] progress=0+0/0 "); }),
            2);
}

// A staged task is not counted as pending, so the forced detail reports 0 unfinished.
TEST_F(StatusOutputTest, ForcedWithNothingPending) {
  log::Capture cap;
  sched->stage_task(make_task(0, "a"));
  out.log_status(*sched, true);
  EXPECT_EQ(warns(cap), std::vector<std::string>{"No tasks finished since last status: 0 unfinished\n"});
  out.log_status(*sched, false);  // 0 pending never counts as stuck
  EXPECT_EQ(warns(cap).size(), 1u);
}

TEST_F(StatusOutputTest, DuplicatesUnexpectedAndUnlisted) {
  std::vector<TaskRef> pending;
  for (uint64_t i = 0; i < 9; ++i) pending.push_back(make_task(i, fmt::format("p{}", i)));
  sched->add_worker_tasks(0, std::span(pending).subspan(0, 2));
  // Worker 1 gets p0 again (a duplicate) and, below, a task no longer pending.
  sched->add_worker_tasks(1, std::span(pending).subspan(0, 1));
  // Worker 1 now holds p0 and p2 to p8, while p0 is also with worker 0.
  sched->add_worker_tasks(1, std::span(pending).subspan(2, 7));
  auto* l1 = sched->link(1);
  ASSERT_NE(l1, nullptr);
  // The tasks 3..8 stay pending but are taken off worker 1's queue; one
  // stranger is queued instead.
  auto& q = l1->queue(QueueId::Regular);
  // Keeps p0 and p2, the first two added. Editing the queue directly leaves the scheduler's
  // pending set as it was, and that mismatch is what the detail has to report.
  q.tasks.resize(2);
  q.tasks.push_back(make_task(99, "stranger"));
  log::Capture cap;
  out.log_status(*sched, true);
  auto w = warns(cap);
  ASSERT_EQ(w.size(), 1u);
  const std::string& d = w[0];
  // Nine pending less p0, p1 and p2 leaves six in no worker. The duplicate mark appears at the
  // second holder of p0, not at the first.
  EXPECT_TRUE(
      d.starts_with("No tasks finished since last status: 9 unfinished\n"
                    "Worker #0: 2 unfinished\n  p0 (1)\n  p1 (1)\n"
                    "Worker #1: 3 unfinished\n  [DUP: 2] p0 (1)\n  p2 (1)\n  [UNEXPECTED] stranger#1\n"
                    "6 tasks not in any worker; first 5:\n"))
      << d;
  // One heading, three lines for worker 0, four for worker 1, one heading for the unlisted tasks
  // and five of those six.
  EXPECT_EQ(std::ranges::count(d, '\n'), 1 + 3 + 4 + 1 + 5);
}

TEST_F(StatusOutputTest, ProgressRateLimitAndCounts) {
  // Without pending work the rate limit would not apply and the quiet results below would each
  // print.
  sched->add_worker_tasks(0, std::vector<TaskRef>{make_task(0, "x")});  // something still pending
  sched->report().run_start_time = now_utc;
  auto task = make_task(1, "t");
  task->end_offset = 1s;  // planned to end a second after the start
  db::Span span;
  span.name = "t";
  log::Capture cap;
  auto lines = [&] { return cap.messages().size(); };

  clock.advance(2s);
  span.result = tracer::to_u8(SpanResult::OK);
  out.log_progress(*sched, span, 0, true, *task);  // a second after the start: printed
  EXPECT_EQ(lines(), 1u);
  // The clock has not moved since the last line, so these three are only counted.
  for (int i = 0; i < 3; ++i) out.log_progress(*sched, span, 0, true, *task);
  EXPECT_EQ(lines(), 1u);
  EXPECT_EQ(out.progress_ok, 3u);

  span.result = tracer::to_u8(SpanResult::FAILED);
  span.flags = 0x200000;
  span.elapsed = 2'000'000'000;
  span.cpu = 500'000'000;
  // A failure prints at once, although no time has passed, and takes the three held results along
  // as "+3 OK". The CPU share is 0.5s over 2s, 25%. The lag is -1s because the wall clock still
  // stands at the run start while the task was planned to end a second later.
  out.log_progress(*sched, span, 1, false, *task);
  ASSERT_EQ(lines(), 2u);
  const std::string m = cap.messages()[1];
  // Searches for a part of the line because a progress bar comes before it.
  EXPECT_NE(
      m.find(" \x1b[97;101mFAILED\x1b[0m  \x1b[32m+3 OK\x1b[0m 2.0s lag=-1.000s t %cpu=25% worker #1 bl=new (DUP)"),
      std::string::npos)
      << m;
  // Printing a line clears the counts it has reported.
  EXPECT_EQ(out.progress_ok, 0u);

  // A lone skipped result carries its own count; a lone OK none.
  clock.advance(1s);
  span.result = tracer::to_u8(SpanResult::SKIPPED_IN_CODE);
  span.flags = 0x100000;
  out.log_progress(*sched, span, 0, true, *task);
  ASSERT_EQ(lines(), 3u);
  EXPECT_NE(cap.messages()[2].find("SKIPPED_IN_CODE\x1b[0m  \x1b[33m+1 skipped\x1b[0m"), std::string::npos);
  EXPECT_NE(cap.messages()[2].find("bl=redundant"), std::string::npos);
  // Another second has to pass, or this quiet result would be held back.
  clock.advance(1s);
  span.result = tracer::to_u8(SpanResult::OK);
  out.log_progress(*sched, span, 0, true, *task);
  ASSERT_EQ(lines(), 4u);
  EXPECT_NE(cap.messages()[3].find("\x1b[92mOK\x1b[0m  "), std::string::npos) << cap.messages()[3];
}

// With no work left there may be no later line to carry a held count, so both results print at the
// same instant.
TEST_F(StatusOutputTest, LastResultIsNeverHeldBack) {
  sched->report().run_start_time = now_utc;
  auto task = make_task(1, "t");
  db::Span span;
  span.result = tracer::to_u8(SpanResult::OK);
  log::Capture cap;
  out.log_progress(*sched, span, 0, true, *task);
  out.log_progress(*sched, span, 0, true, *task);
  EXPECT_EQ(cap.messages().size(), 2u);  // nothing pending or staged
  // The clock was never advanced, so the time of the last line is still the scheduler's start.
  EXPECT_EQ(out.last_progress_at, sched->start_instant());
}

}  // namespace
}  // namespace quon::scheduler
