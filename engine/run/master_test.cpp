// The whole run without Python: builder, master, the node's own forked
// vassal, its workers with scripted hooks, results, reports, exit status and
// the baseline in the stand-in KV service.
#include "run/master_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "api/testing/ch_peer.hpp"
#include "core/deps_collector.hpp"
#include "core/fat_deps.hpp"
#include "hub/direct_factory.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"
#include "run/hello_messages.hpp"
#include "run/testing/master_harness.hpp"

namespace quon::run {
namespace {

using testing::Coverage;
using testing::MasterStart;
using testing::NodeOutcome;
using testing::NodeProcess;
using testing::ScriptedNode;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::vector<std::string> qualified(std::vector<std::string> tests) {
  for (auto& t : tests) t = "test_a.py::" + t;
  return tests;
}

// The job's row as the result store of `role` holds it now.
api::Result<db::JobStatus> stored_job(const env::RoleConfig& role, const std::string& id) {
  auto ch = QUON_TRY(api::ChClientSync::create(role));
  return ch.query("SELECT ?fields FROM job_status FINAL WHERE toString(id) = ?")
      .bind(id)
      .fetch_one<db::JobStatus>(*ch.runtime());
}

class MasterRun : public ::testing::Test {
 protected:
  ScriptedNode node(std::vector<std::string> tests, Coverage coverage = Coverage::None) {
    ScriptedNode n;
    n.tests = std::move(tests);
    n.coverage = coverage;
    n.kv_addr = kv_.addr();
    return n;
  }
  NodeOutcome run(std::vector<std::string> tests, Coverage coverage = Coverage::None) {
    NodeProcess p(node(std::move(tests), coverage));
    return p.wait();
  }
  static NodeOutcome run_node_process(const ScriptedNode& n) {
    NodeProcess p(n);
    return p.wait();
  }

  kv::testing::KvStub kv_;
};

TEST_F(MasterRun, ForkedOwnVassalRunsEveryTestAndSavesTheBaselineOfACompleteRun) {
  struct Case {
    const char* name;
    std::vector<std::string> tests;
    int status;
    size_t retries;  // attempts of test_fail the package hears of as retried
  };
  const Case cases[] = {
      {"all pass", {"test_one", "test_two", "test_three", "test_four"}, 0, 0},
      // A failed test counts as finished: the run is complete, its baseline saved.
      // Three tests give no retry budget.
      {"one fails", {"test_one", "test_fail", "test_three"}, 1, 0},
      // Ten give a budget of one retry: the first attempt goes to the package
      // as retried, the second (the final outcome) not.
      {"one of ten fails",
       {"test_1", "test_2", "test_3", "test_4", "test_5", "test_6", "test_7", "test_8", "test_9", "test_fail"},
       1,
       1},
  };
  ASSERT_NE(kv_.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeOutcome r = run(c.tests);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.role, "master");
    EXPECT_EQ(r.process_status, 0);
    EXPECT_EQ(r.test_count, c.tests.size());
    EXPECT_EQ(r.exit_status, c.status);
    // The forked vassal got its reply before the master went on with its own
    // start-up, so that both load at once.
    EXPECT_TRUE(r.vassal_greeted);
    // A failed test may be retried; every test reports at least once.
    EXPECT_EQ(sorted_unique(r.finished), sorted_unique(qualified(c.tests)));
    EXPECT_EQ(r.retried, std::vector<std::string>(c.retries, "test_a.py::test_fail"));
    EXPECT_EQ(static_cast<size_t>(std::count(r.finished.begin(), r.finished.end(), "test_a.py::test_fail")),
              c.status == 0 ? 0 : c.retries + 1);
    EXPECT_TRUE(r.baseline_saved);
    EXPECT_TRUE(r.baseline_in_kv);
    EXPECT_FALSE(r.coverage_incomplete);
  }
}

// The own vassal as a thread of the master (threaded mode): the same run,
// with forked workers and with worker threads. The vassal thread's end is
// the master's business: the run with a failed test ends with its reports
// and exit status 1.
TEST_F(MasterRun, ThreadedOwnVassalRunsEveryTest) {
  ASSERT_NE(kv_.port(), 0);
  for (bool threaded_workers : {false, true}) {
    SCOPED_TRACE(threaded_workers ? "worker threads" : "forked workers");
#if defined(__SANITIZE_ADDRESS__)
    // The vassal thread forks the workers while the master thread allocates.
    // This compiler's AddressSanitizer has no fork handlers for its own
    // allocator and stack store: a child forked while the other thread holds
    // one of their spin locks spins forever on its first allocation. CI runs
    // this case on a release build (scripts/test).
    if (!threaded_workers) continue;
#endif
    ScriptedNode n = node({"test_one", "test_two", "test_fail"});
    n.threaded = true;
    n.threaded_workers = threaded_workers;
    NodeProcess p(n);
    NodeOutcome r = p.wait();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.role, "master");
    EXPECT_EQ(r.process_status, 0);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(sorted_unique(r.finished), qualified({"test_fail", "test_one", "test_two"}));
    EXPECT_TRUE(r.baseline_saved);
  }
}

// A worker whose coverage cannot be merged: the tests still report, but no
// baseline is saved from the incomplete graph.
TEST_F(MasterRun, FailedCoverageSyncMeansNoBaseline) {
  ASSERT_NE(kv_.port(), 0);
  NodeOutcome r = run({"test_one", "test_two"}, Coverage::Garbage);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(sorted_unique(r.finished), qualified({"test_one", "test_two"}));
  EXPECT_TRUE(r.coverage_incomplete);
  EXPECT_FALSE(r.baseline_saved);
  EXPECT_FALSE(r.baseline_in_kv);
}

// Runs that lose tests, or whose event loop fails: the job fails (exit
// status 1) with the loop's error and the count of the tests that did not
// finish, only the tests that ran report as passed, and no baseline is saved
// from the partial graph.
TEST_F(MasterRun, ARunThatLosesTestsOrWhoseLoopFailsFailsWithoutABaseline) {
  const std::string vassals_gone = "All vassals disconnected before all tests finished";
  struct Case {
    const char* name;
    std::vector<std::string> tests;
    Coverage coverage;
    std::string lost;   // a test that cannot report
    std::string error;  // the job report's error, after its count of unfinished tests
    bool may_finish;    // every result may reach the master before it fails
  };
  const Case cases[] = {
      // The only vassal is killed: its worker's queue never runs.
      {"the vassal dies",
       {"test_one", "test_kills_vassal", "test_three", "test_four"},
       Coverage::None,
       "test_kills_vassal",
       vassals_gone,
       false},
      // The only worker dies and is not restarted: its queue is lost.
      {"the worker dies",
       {"test_one", "test_crash", "test_three", "test_four"},
       Coverage::None,
       "test_crash",
       vassals_gone,
       false},
      // The master closes the only worker, whose coverage it cannot merge:
      // the worker ends, and the rest of its queue with it unless its
      // results were sent before the close.
      {"the worker is dropped",
       {"test_one", "test_two", "test_three", "test_four"},
       Coverage::Garbage,
       "",
       vassals_gone,
       true},
      // Every test ran, but the package never got the last one's report.
      {"the loop fails after the last test", {"test_brokenhook"}, Coverage::None, "", "report hook failed", false},
  };
  ASSERT_NE(kv_.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode n = node(c.tests, c.coverage);
    n.workers_per_node = 1;
    n.max_quick_failures = 1;
    NodeProcess p(n);
    NodeOutcome r = p.wait();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.passed, sorted_unique(r.finished).size());
    EXPECT_FALSE(r.baseline_saved);
    EXPECT_FALSE(r.baseline_in_kv);
    if (c.may_finish && r.missing == 0) {
      EXPECT_EQ(r.exit_status, 0);
      continue;
    }
    EXPECT_EQ(r.exit_status, 1);
    if (!c.lost.empty()) {
      EXPECT_EQ(std::count(r.finished.begin(), r.finished.end(), "test_a.py::" + c.lost), 0);
    }
    if (c.error == vassals_gone) {
      EXPECT_GT(r.missing, 0u);
      EXPECT_EQ(r.report_error, std::to_string(r.missing) + " tasks did not finish: " + c.error);
    } else {
      EXPECT_EQ(r.missing, 0u);
      EXPECT_EQ(r.report_error, c.error);
    }
  }
}

// A failed collection: the wait hands back the package's collect report, the
// job fails with the last error, nothing runs and no baseline is saved.
TEST_F(MasterRun, FailedCollectionFailsTheJobWithoutABaseline) {
  ASSERT_NE(kv_.port(), 0);
  ScriptedNode n = node({"test_one"});
  n.collect_errors = {"SyntaxError in test_b.py", "ImportError: No module named 'x'"};
  NodeProcess p(n);
  NodeOutcome r = p.wait();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.collect_report, "rep");
  EXPECT_EQ(r.job_error, "ImportError: No module named 'x'");
  EXPECT_EQ(r.test_count, 0u);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.finished.empty());
  EXPECT_FALSE(r.baseline_saved);
  EXPECT_FALSE(r.baseline_in_kv);
}

// A collection that went on after errors: the wait hands back the report,
// the collected tests run, and the job fails without a baseline (the tests of
// the modules that did not collect are not in it).
TEST_F(MasterRun, CollectionThatWentOnAfterErrorsRunsItsTestsWithoutABaseline) {
  ASSERT_NE(kv_.port(), 0);
  ScriptedNode n = node({"test_one", "test_two"});
  n.collect_errors = {"SyntaxError in test_b.py"};
  n.collect_goes_on = true;
  NodeProcess p(n);
  NodeOutcome r = p.wait();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.collect_report, "rep");
  EXPECT_EQ(r.job_error, "SyntaxError in test_b.py");
  EXPECT_EQ(r.test_count, 2u);
  EXPECT_EQ(r.passed, 2u);
  EXPECT_EQ(r.finished.size(), 2u);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_FALSE(r.baseline_saved);
  EXPECT_FALSE(r.baseline_in_kv);
}

// The package asks the run to stop after a failure (-x): the worker gives
// back the tests it has not started, none of them is reported, and the
// incomplete run saves no baseline. The worker may have started the next
// test before the stop reached it: that one ends and is reported.
TEST_F(MasterRun, StopRequestHandsOutNoMoreTests) {
  ASSERT_NE(kv_.port(), 0);
  ScriptedNode n = node({"test_a_fail_stops", "test_b_slow", "test_c_slow", "test_d_slow"});
  n.workers_per_node = 1;
  NodeProcess p(n);
  NodeOutcome r = p.wait();
  EXPECT_EQ(r.error, "");
  ASSERT_FALSE(r.finished.empty());
  EXPECT_EQ(r.finished[0], "test_a.py::test_a_fail_stops");
  // The only test after the stop is the one the worker may have started.
  const std::vector<std::string> after_stop(r.finished.begin() + 1, r.finished.end());
  EXPECT_THAT(after_stop, ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre("test_a.py::test_b_slow")));
  EXPECT_EQ(r.exit_status, 1);
  // The tests never handed out are the ones without a result.
  EXPECT_EQ(r.missing, 4 - r.finished.size());
  EXPECT_FALSE(r.baseline_saved);
}

// A thread alive in the master (a plugin's agent) when it would fork its own
// vassal: `finish_load` fails naming it, before anything is forked, and the
// process goes on (no abort); tolerated, the run goes through.
TEST_F(MasterRun, OtherThreadAtTheForkFailsFinishLoadUnlessTolerated) {
  ASSERT_NE(kv_.port(), 0);
  for (bool tolerate : {false, true}) {
    SCOPED_TRACE(tolerate ? "tolerated" : "refused");
    ScriptedNode n = node({"test_one", "test_two"});
    n.tolerate_threads = tolerate;
    n.on_master = [](MasterSession&) {
      std::thread([] {
        ::pthread_setname_np(::pthread_self(), "stray-agent");
        ::pause();
      }).detach();
    };
    NodeOutcome r = run_node_process(n);
    EXPECT_EQ(r.role, "master");
    EXPECT_EQ(r.process_status, 0);
    if (tolerate) {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(sorted_unique(r.finished), qualified({"test_one", "test_two"}));
    } else {
      EXPECT_TRUE(r.error.starts_with("finish_load: " + std::string(THREADS_AT_FORK_ERROR) + ": ")) << r.error;
      EXPECT_NE(r.error.find(" (stray-agent)"), std::string::npos) << r.error;
      EXPECT_FALSE(r.vassal_greeted);
      EXPECT_TRUE(r.finished.empty());
    }
  }
}

// A stop while a test runs on the other worker: that test ends and is
// reported before the run ends. Every test ran: the run is complete.
TEST_F(MasterRun, StopRequestLetsTheRunningTestFinish) {
  ASSERT_NE(kv_.port(), 0);
  quon::testing::TempDir dir("quon-stop-drain");
  // The failing test waits for the slow one to start.
  ScriptedNode n = node({"test_a_gate_fail_stops", "test_b_opener_slow"});
  n.workers_per_node = 2;
  n.gate = (dir.path() / "slow.started").string();
  NodeProcess p(n);
  NodeOutcome r = p.wait();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(sorted_unique(r.finished),
            (std::vector<std::string>{"test_a.py::test_a_gate_fail_stops", "test_a.py::test_b_opener_slow"}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.passed, 1u);
  EXPECT_EQ(r.missing, 0u);
  EXPECT_TRUE(r.baseline_saved);
}

// The own vassal dies before it connects: the wait ends at its deadline.
TEST_F(MasterRun, OwnVassalThatNeverConnectsEndsTheWait) {
  ASSERT_NE(kv_.port(), 0);
  ScriptedNode n = node({"test_one"});
  n.vassal_dies = true;
  n.vassal_connect_timeout = 300ms;
  NodeProcess p(n);
  NodeOutcome r = p.wait();
  EXPECT_EQ(r.error, "wait_for_vassal: Own vassal did not connect within 0.3 seconds");
  EXPECT_EQ(r.job_error, "Test collection timeout");
}

// Blocks until a client's connection waits on the master's listening socket
// (accepted by the kernel, not yet by the hub): the master has not answered
// it.
void wait_for_pending_connection(const MasterSession& m) {
  const std::string& addr = m.parallel_session()->master_addr;
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
    sockaddr_storage a{};
    socklen_t alen = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) continue;
    const uint16_t bound = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port)
                                                   : ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (bound != port) continue;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 60'000) < 0 && errno == EINTR) {
    }
    return;
  }
  std::fprintf(stderr, "no listening socket on port %d\n", port);
  std::abort();
}

// Every kind of vassal ends within its limit when its master is killed
// before it answered the vassal's hello, or never answers it, and leaves no
// process behind: the node of another machine (its build fails), the vassal
// the master forked (it exits with status 1) and the vassal thread of a
// threaded master (it ends; the master sees it disconnect).
TEST_F(MasterRun, VassalsOfAMasterThatIsKilledOrNeverAnswersEndWithinTheirLimit) {
  ASSERT_NE(kv_.port(), 0);
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> scenario;
    std::vector<std::string> notes;
    std::vector<int> left_behind;  // exit codes of the processes the master left
  };
  // Node 1 of two in load, holding the hello of node 2 unanswered; it is
  // killed then, or never answers.
  auto other_node = [this](bool kill_master) {
    return [this, kill_master] {
      int pending[2];
      if (::pipe(pending) != 0) return std::vector<std::string>{"pipe failed"};
      ScriptedNode first = node({"test_one"});
      first.session_id = kill_master ? "killed-in-load" : "silent-in-load";
      first.total_nodes = 2;
      first.on_master = [pending](MasterSession& m) {
        wait_for_pending_connection(m);
        (void)!::write(pending[1], "1", 1);
        for (;;) ::pause();
      };
      ScriptedNode second = first;
      second.node_index = 1;
      second.hello_timeout = 300ms;
      NodeProcess master(first);
      if (!master.wait_for("role")) return std::vector<std::string>{"the master did not start"};
      NodeProcess joiner(second);
      char c;
      if (::read(pending[0], &c, 1) != 1) return std::vector<std::string>{"no pending hello"};
      if (kill_master) master.kill();
      NodeOutcome j = joiner.wait();
      master.kill();
      (void)master.wait();
      const bool timed_out = j.error == "build: no data in vassal hello reply within 0.3 seconds";
      return std::vector<std::string>{
          "joiner status " + std::to_string(j.process_status),
          j.error.starts_with("build: ") ? (timed_out ? "joiner gave up waiting" : "joiner failed") : j.error,
          "joiner role " + j.role};
    };
  };
  const Case cases[] = {
      {"another node's vassal, the master killed in its load",
       other_node(true),
       {"joiner status 0", "joiner failed", "joiner role "},
       {}},
      {"another node's vassal, the master never answers",
       other_node(false),
       {"joiner status 0", "joiner gave up waiting", "joiner role "},
       {}},
      {"the forked vassal, the master killed before answering",
       [this] {
         ScriptedNode n = node({"test_one"});
         n.master_start = MasterStart::Dies;
         NodeOutcome r = NodeProcess(n).wait();
         return std::vector<std::string>{"master " + r.role, "master status " + std::to_string(r.process_status)};
       },
       {"master master", "master status -1"},
       {1}},
      {"the forked vassal, the master never answers",
       [this] {
         ScriptedNode n = node({"test_one"});
         n.master_start = MasterStart::WaitsForItsVassal;
         n.hello_timeout = 300ms;
         NodeOutcome r = NodeProcess(n).wait();
         std::vector<std::string> notes = r.notes;
         notes.push_back(r.error);
         return notes;
       },
       {"own_vassal_status=1", "finish_load: the master did not answer its vassal"},
       {}},
      {"the vassal thread, the master never answers",
       [this] {
         ScriptedNode n = node({"test_one"});
         n.threaded = true;
         n.master_silent = true;
         n.hello_timeout = 300ms;
         NodeOutcome r = NodeProcess(n).wait();
         std::vector<std::string> notes = r.notes;
         notes.push_back(r.error.starts_with("wait_for_vassal: ") && r.error.find("disconnected") != std::string::npos
                             ? "the master saw it disconnect"
                             : r.error);
         return notes;
       },
       {"vassal_thread=ended", "the master saw it disconnect"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Reaped r = testing::run_and_reap(c.scenario, 30s);
    EXPECT_EQ(r.notes, c.notes);
    EXPECT_TRUE(r.all_ended);
    EXPECT_EQ(r.statuses, c.left_behind);
  }
}

// A vassal hello whose data does not decode is refused: the connection is
// closed at once (the client does not wait for a reply), and the master's
// poll fails with the error.
TEST_F(MasterRun, UndecodableVassalHelloIsClosedAndFailsThePoll) {
  ASSERT_NE(kv_.port(), 0);
  quon::testing::TempDir dir("quon-bad-hello");
  const fs::path seen = dir.path() / "rogue.txt";
  ScriptedNode n = node({"test_one"});
  n.session_id = "bad-hello";
  n.total_nodes = 2;
  n.on_master = [&](MasterSession& m) {
    if (::fork() != 0) return;
    ::alarm(60);
    const jobs::ParallelSession& s = *m.parallel_session();
    hub::direct::DirectSocketFactory f(s.master_addr, true, s.secret);
    std::string what = "connect failed";
    if (auto conn = f.connect(hub::ClientKey::vassal(1), Bytes{0xff, 0xff, 0xff})) {
      auto r = (*conn)->read(std::chrono::seconds(20));
      what = !r ? "read error" : r->is_closed() ? "closed" : r->is_no_data() ? "no reply" : "reply";
    }
    std::ofstream(seen) << what;
    ::_exit(0);
  };
  NodeOutcome r = NodeProcess(n).wait();
  EXPECT_EQ(r.error, "wait_for_vassal: Unexpected error decoding hello from vassal");
  std::ifstream in(seen);
  std::string what((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(what, "closed");
}

// The vassal is killed while a test runs on its other worker: the master sees
// the vassal go at once (the workers do not hold its connection), ends the
// run without waiting for that test, and every process ends. The held test
// goes on until the master's run has ended.
TEST_F(MasterRun, KilledVassalIsSeenGoneWhileItsWorkersStillRun) {
  ASSERT_NE(kv_.port(), 0);
  quon::testing::TempDir dir("quon-vassal-killed");
  ScriptedNode n = node({"test_a_opener_held", "test_b_gate_kills_vassal"});
  n.workers_per_node = 2;
  n.max_quick_failures = 1;
  n.gate = (dir.path() / "gate").string();
  n.after_run = [gate = n.gate](MasterSession&) {
    std::ofstream(gate + ".release").put('1');
    return std::vector<std::string>{};
  };
  testing::Reaped reaped = testing::run_and_reap(
      [&] {
        NodeOutcome r = NodeProcess(n).wait();
        std::vector<std::string> notes{r.error, std::to_string(r.exit_status), r.report_error};
        for (const auto& f : r.finished) notes.push_back(f);
        return notes;
      },
      30s);
  EXPECT_TRUE(reaped.all_ended);
  ASSERT_GE(reaped.notes.size(), 3u);
  EXPECT_EQ(reaped.notes[0], "");
  EXPECT_EQ(reaped.notes[1], "1");
  EXPECT_THAT(reaped.notes[2], ::testing::EndsWith("All vassals disconnected before all tests finished"));
  // Neither test reported: one killed the vassal, the other was still held.
  EXPECT_EQ(reaped.notes.size(), 3u);
}

// A worker whose fork fails at its first start counts as a worker that died
// at once: the restart policy starts it again after its back-off, or gives it
// up after its quick failures, and the vassal then ends.
TEST_F(MasterRun, FailedFirstForkOfAWorkerFallsUnderTheRestartPolicy) {
  ASSERT_NE(kv_.port(), 0);
  struct Case {
    const char* name;
    uint32_t refused;
    uint32_t max_quick_failures;
    int exit_status;
    size_t finished;
    std::string report_error;  // its end
  };
  const Case cases[] = {
      {"the first fork fails", 1, 10, 0, 2, ""},
      {"every fork fails", 1000, 2, 1, 0, "All vassals disconnected before all tests finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode n = node({"test_one", "test_two"});
    n.workers_per_node = 1;
    n.refused_worker_forks = c.refused;
    n.max_quick_failures = c.max_quick_failures;
    NodeOutcome r = NodeProcess(n).wait();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(sorted_unique(r.finished).size(), c.finished);
    EXPECT_THAT(r.report_error, ::testing::EndsWith(c.report_error));
  }
}

// A load that fails, in the package's preload or in the selection (a
// baseline named on the command line that the result store does not hold),
// ends the job: the result store holds its status with the result ERROR, not
// a job that never finished.
TEST_F(MasterRun, FailedLoadSavesTheJobsStatus) {
  ASSERT_NE(kv_.port(), 0);
  api::testing::Peer peer(false);
  const env::RoleConfig role = peer.role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer.front_port));
  struct Case {
    const char* name;
    bool preload_fails;
    std::vector<std::string> baselines;
    std::string error;  // its start
  };
  const Case cases[] = {
      {"the preload fails", true, {}, "load: preload failed"},
      {"the selection fails", false, {"j0101.424242"}, "load: Failed to load forced baseline job 'j0101.424242'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode n = node({"test_one"});
    n.store_role = role;
    n.preload_fails = c.preload_fails;
    n.baselines = c.baselines;
    NodeOutcome r = NodeProcess(n).wait();
    EXPECT_THAT(r.error, ::testing::StartsWith(c.error));
    auto row = stored_job(role, r.job_id);
    ASSERT_OK(row);
    EXPECT_EQ(row->result, tracer::to_u8(tracer::SpanResult::ERROR));
  }
}

// The job's status row is written at the start and at the end of every run;
// after the collection only when there is something to run (a no-change
// rerun collects nothing and ends at once, and its end writes the status).
TEST_F(MasterRun, CollectionWithNothingToRunWritesNoStatusOfItsOwn) {
  ASSERT_NE(kv_.port(), 0);
  struct Case {
    const char* name;
    std::vector<std::string> tests;
    size_t status_writes;  // the insert at the start, the collection's, the end's
  };
  const Case cases[] = {
      {"nothing collected", {}, 2},
      {"a test to run", {"test_one"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::testing::Peer peer(false);
    ScriptedNode n = node(c.tests);
    n.store_role = peer.role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer.front_port));
    NodeOutcome r = NodeProcess(n).wait();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_status, 0);
    size_t writes = 0;
    std::istringstream log(api::testing::slurp(peer.request_log()));
    for (std::string line; std::getline(log, line);)
      writes += line.find("INSERT INTO job_status") != std::string::npos ||
                line.find("INSERT INTO `job_status`") != std::string::npos;
    EXPECT_EQ(writes, c.status_writes);
    auto row = stored_job(n.store_role.value(), r.job_id);
    ASSERT_OK(row);
    EXPECT_EQ(row->result, tracer::to_u8(tracer::SpanResult::OK));
    // Every later save keeps the serial the first insert was given.
    EXPECT_GT(row->serial, 0u);
  }
}

// The job's row goes in beside the start-up, and the load waits for it: a
// store that refuses it fails the load with its error (as construction
// failed before), and no vassal is forked.
TEST_F(MasterRun, JobRowTheStoreRefusesFailsTheLoad) {
  ASSERT_NE(kv_.port(), 0);
  api::testing::Peer peer(false);
  ScriptedNode n = node({"test_one"});
  n.store_role = peer.role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer.front_port), "no_such_db");
  NodeOutcome r = NodeProcess(n).wait();
  EXPECT_THAT(r.error, ::testing::StartsWith("load: "));
  EXPECT_THAT(r.error, ::testing::HasSubstr("no_such_db"));
  EXPECT_TRUE(r.finished.empty());
  EXPECT_FALSE(r.baseline_saved);
}

// Two nodes of one run on this machine: node 2 finds the announce of node 1
// in the stand-in KV service and joins as its vassal; a node that arrives
// after the run finished ends with status 0 and opens no session.
TEST_F(MasterRun, SecondNodeJoinsThroughTheAnnounceAndALateNodeEndsQuietly) {
  ASSERT_NE(kv_.port(), 0);
  quon::testing::TempDir dir("quon-two-nodes");
  const std::vector<std::string> tests = {"test_gate", "test_a", "test_b", "test_c", "test_d", "test_e"};
  ScriptedNode first = node(tests);
  first.session_id = "two-nodes";
  first.total_nodes = 2;
  // The gated test ends only once node 2 is in: the run cannot finish without it.
  first.gate = (dir.path() / "node2.joined").string();
  first.after_run = [](MasterSession& m) {
    std::vector<std::string> notes;
    for (uint64_t n = 0; n < 2; ++n)
      if (m.vassal_table().contains(n)) notes.push_back("vassal " + std::to_string(n));
    return notes;
  };
  ScriptedNode second = first;
  second.node_index = 1;

  NodeProcess master(first);
  ASSERT_TRUE(master.wait_for("role"));
  NodeProcess joiner(second);
  ASSERT_TRUE(joiner.wait_for("role"));
  std::ofstream(first.gate).put('1');
  NodeOutcome m = master.wait();
  NodeOutcome v = joiner.wait();
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.role, "master");
  EXPECT_EQ(m.exit_status, 0);
  EXPECT_EQ(sorted_unique(m.finished), sorted_unique(qualified(tests)));
  EXPECT_EQ(m.notes, (std::vector<std::string>{"vassal 0", "vassal 1"}));
  EXPECT_TRUE(m.baseline_saved);
  EXPECT_EQ(v.role, "vassal");
  EXPECT_EQ(v.process_status, 0);

  NodeProcess late(second);
  NodeOutcome l = late.wait();
  EXPECT_EQ(l.role, "finished");
  EXPECT_EQ(l.process_status, 0);
}

// What a process of a test does, and a stranger: hellos without the session
// secret or with a wrong one are refused; an app with the secret gets its
// reply and its coverage reaches the master's graph. Results go to
// `dir`/app.txt; the gate file is made once the coverage is sent.
void app_client(const jobs::ParallelSession& s, const fs::path& dir) {
  std::ofstream out(dir / "app.txt");
  jobs::Uuid id;
  id.bytes[15] = 7;
  auto hello = [&](hub::SessionSecret secret) -> std::pair<std::string, std::unique_ptr<hub::ClientConn>> {
    hub::direct::DirectSocketFactory f(s.master_addr, true, std::move(secret));
    auto conn =
        f.connect(hub::ClientKey::app(id), scheduler::ClientHelloData::create(scheduler::ClientType::Pytest).encode());
    if (!conn) return {"connect failed", nullptr};
    auto r = (*conn)->read(std::chrono::seconds(10));
    if (!r || r->kind == hub::ReadResult::Kind::Closed) return {"refused", nullptr};
    if (r->kind == hub::ReadResult::Kind::NoData) return {"no reply", nullptr};
    auto reply = decode_app_hello_reply(r->payload);
    return {reply ? "reply" : "bad reply", std::move(*conn)};
  };
  hub::SessionSecret wrong = s.secret;
  wrong.back() ^= 1;
  out << "no secret: " << hello({}).first << "\n";
  out << "wrong secret: " << hello(wrong).first << "\n";
  auto [text, conn] = hello(s.secret);
  out << "the secret: " << text << "\n";
  if (conn) {
    core::DepsCollector collector("app");
    core::FatDepsCollector fat;
    fat.collector = &collector;
    graph_serde::SerializeSession ser;
    auto bytes = core::compress(fat, ser, core::CompressType::Zstd);
    if (!bytes) out << "compress: " << bytes.error().to_string() << "\n";
    App2MasterMsg msg{AppCoverage{"test:app-span", bytes ? *bytes : Bytes{}}};
    auto sent = conn->send(infra::encode(msg));
    out << "sent: " << (sent ? "yes" : sent.error().to_string()) << "\n";
  }
  out.close();
  std::ofstream(dir / "gate").put('1');
}

TEST_F(MasterRun, HellosWithoutTheSecretAreRefusedAndAnAppsCoverageIsMerged) {
  ASSERT_NE(kv_.port(), 0);
  quon::testing::TempDir dir("quon-app");
  ScriptedNode n = node({"test_one", "test_gate", "test_two"});
  n.gate = (dir.path() / "gate").string();
  n.on_master = [&](MasterSession& m) {
    if (::fork() == 0) {
      ::alarm(60);
      app_client(*m.parallel_session(), dir.path());
      ::_exit(0);
    }
  };
  n.after_run = [](MasterSession& m) {
    auto g = m.session_ref().lock();
    return std::vector<std::string>{g->inner().graph.find_span("test:app-span") ? "app span" : "no app span"};
  };
  NodeProcess p(n);
  NodeOutcome r = p.wait();
  std::ifstream in(dir.path() / "app.txt");
  std::string app((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(app, "no secret: refused\nwrong secret: refused\nthe secret: reply\nsent: yes\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(sorted_unique(r.finished), qualified({"test_gate", "test_one", "test_two"}));
  EXPECT_EQ(r.notes, std::vector<std::string>{"app span"});
  EXPECT_TRUE(r.baseline_saved);
}

}  // namespace
}  // namespace quon::run
