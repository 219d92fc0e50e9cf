// The vassal's session operations and its poll loop; spawning, reaping and
// the restart policy are in vassal_spawn.cpp.
#include "run/vassal.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infra/errno_text.hpp"
#include "infra/log.hpp"
#include "infra/resource_monitor.hpp"
#include "run/error.hpp"
#include "scheduler/client.hpp"
#include "tracer/crash_handler.hpp"
#include "tracer/trace_context.hpp"
#include "tracer/tracer.hpp"

namespace quon::run {

namespace {
constexpr auto MONITOR_LOG_INTERVAL = std::chrono::seconds(30);

void default_interrupt_actions() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
}
// How often a forked vassal waiting for the master's hello reply checks
// that the master still lives.
constexpr auto PARENT_CHECK_INTERVAL = std::chrono::milliseconds(200);
}  // namespace

live::Result<std::pair<std::unique_ptr<hub::ClientConn>, VassalInit>> Vassal::connect(hub::ClientConnFactory& factory,
                                                                                      const hub::ClientKey& key,
                                                                                      std::chrono::milliseconds timeout,
                                                                                      std::optional<pid_t> parent) {
  const auto hello = scheduler::ClientHelloData::create(scheduler::ClientType::Pytest).encode();
  auto conn = QUON_TRY_CTX(live::to_live(factory.connect(key, hello), from_hub), "connecting vassal to master");
  // A master that neither answers nor closes (it hangs, or its host is gone
  // with the connection still open) must not hold the node for ever.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto wait_for = [&] {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(0));
    return parent ? std::min<std::chrono::milliseconds>(left, PARENT_CHECK_INTERVAL) : left;
  };
  auto reply = conn->read(wait_for());
  while (reply && reply->is_no_data()) {
    if (parent && ::getppid() != *parent)
      return std::unexpected(live::Error::other("master process ended before answering the vassal's hello"));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(live::Error::other(fmt::format("no data in vassal hello reply within {:g} seconds",
                                                            std::chrono::duration<double>(timeout).count())));
    reply = conn->read(wait_for());
  }
  if (!reply) return std::unexpected(from_hub(reply.error()));
  if (reply->is_closed()) return std::unexpected(live::Error::other("vassal connection closed before hello reply"));
  auto init = QUON_TRY_CTX(live::to_live(decode_vassal_init(reply->payload), live::Error::encoding),
                           "parsing vassal hello reply");
  return std::pair{std::move(conn), std::move(init)};
}

Vassal::Vassal(std::shared_ptr<VassalNode> node, std::shared_ptr<hub::ClientConnFactory> factory,
               std::unique_ptr<hub::ClientConn> master_conn, std::shared_ptr<IForker> forker,
               std::shared_ptr<SessionHooks> session_hooks, VassalInit init, bool own_node,
               tracer::CrashHandler crash_handler, VassalOptions options)
    : node_(std::move(node)),
      factory_(std::move(factory)),
      master_conn_(std::move(master_conn)),
      forker_(std::move(forker)),
      session_hooks_(std::move(session_hooks)),
      init_(std::move(init)),
      own_node_(own_node),
      crash_(std::move(crash_handler)),
      opts_(std::move(options)) {
  QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "vassal created for workers {}..{}, own_node={}", init_.worker_start,
                 init_.worker_end, own_node_);
}

Vassal::~Vassal() {
  for (auto& [n, l] : links_) {
    if (l.socket >= 0) ::close(l.socket);
    if (l.pidfd >= 0) ::close(l.pidfd);
  }
}

EngineResult<void> Vassal::load(bool) {
  auto hooks = QUON_TRY(session_hooks_->start_vassal());
  if (worker_hooks_) {
    QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Worker hooks already set");
    std::abort();
  }
  worker_hooks_ = std::move(hooks);
  if (own_node_) return {};
  if (auto r = node_->detect_external_packages(); !r) return r;
  return session_hooks_->preload();
}

EngineResult<void> Vassal::finish_collect(CollectedTestsResult collected) {
  if (!own_node_) return {};
  // Without a collected test the master most likely has nothing to run:
  // the workers wait for its word. With tests they start at once, while
  // the master takes in the collection.
  const auto* collected_tests = std::get_if<CollectedTestsMsg>(&collected);
  const bool wait_for_word = collected_tests == nullptr || collected_tests->tests.empty();
  if (auto* tests = std::get_if<CollectedTestsMsg>(&collected)) {
    auto graph = node_->compressed_graph();
    if (!graph) {
      QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Failed to compress coverage: {}", graph.error().to_string());
      std::abort();
    }
    tests->coverage = std::move(*graph);
    QUON_LOG_INFO(VASSAL_LOG_TARGET, "Vassal sent collected tests to master, n_tests={}", tests->tests.size());
  }
  if (auto sent =
          hub::client_send_encoded(*master_conn_, encode_vassal2sched(Vassal2SchedMsg{std::move(collected), {}}));
      !sent)
    return std::unexpected(from_hub(sent.error()));
  awaiting_start_ = wait_for_word;
  // Waiting for the master's word, this process has nothing else to do: the
  // system information is read now, and what its start and collection logged
  // goes out with it. The process's final flush,
  // which the master waits for when it has nothing to run, then holds only
  // what follows. (Workers that start at once fork at once: no insert is
  // begun for a fork to wait on.)
  if (wait_for_word) {
    log_system_info_once();
    if (tracer::Tracer* t = tracer::Tracer::current()) t->tele().flush(std::chrono::nanoseconds::zero());
  }
  return {};
}

void Vassal::log_system_info_once() {
  if (std::exchange(system_info_logged_, true)) return;
  node_->log_system_info();
}

int Vassal::poll_timeout_ms() const {
  // Deadlines already passed (a kill repeated until the worker is reaped)
  // wait the whole interval: the worker's exit wakes the poll through its pidfd.
  const auto t = now();
  auto next = t + opts_.max_poll_wait;
  for (const auto& [n, l] : links_) {
    if (l.restart_at && !l.kill_deadline && *l.restart_at > t) next = std::min(next, *l.restart_at);
    if (!l.dead && l.kill_deadline && *l.kill_deadline > t) next = std::min(next, *l.kill_deadline);
  }
  // Rounded up, so that the deadline has passed when the poll times out.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - t).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

size_t Vassal::active_links() const {
  size_t active = 0;
  for (const auto& [n, l] : links_) active += !l.dead || l.restart_at.has_value();
  return active;
}

void Vassal::ask_to_stop(VassalWorkerLink& l) {
  if (l.kill_deadline) return;
  l.kill_deadline = now() + opts_.kill_timeout;
  // The end of the stream tells a worker still waiting for the master's
  // hello reply to give up (Worker::create); its own frames still reach us.
  if (l.socket >= 0 && !l.dead) (void)::shutdown(l.socket, SHUT_WR);
}

void Vassal::spawn_all() {
  for (uint64_t n = init_.worker_start; n < init_.worker_end; ++n) spawn(n);
  QUON_LOG_INFO(VASSAL_LOG_TARGET, "all workers spawned, entering vassal loop, n={}", links_.size());
}

void Vassal::stop_all() {
  closing_ = true;
  awaiting_start_ = false;
  for (auto& [n, l] : links_) {
    l.no_restart = true;
    l.restart_at.reset();
    if (!l.dead) ask_to_stop(l);
  }
}

bool Vassal::read_frame(uint64_t n, VassalWorkerLink& l) {
  auto read = l.reader.read_from(l.socket);
  if (!read) {
    QUON_LOG_WARN(VASSAL_LOG_TARGET, "Worker {}: failed to read message: {}", n, read.error().to_string());
    // A stream without frame boundaries cannot be read again; a frame cut
    // off by the end of the stream is the end of the stream.
    return !l.reader.broken() && read.error().kind() != infra::ErrorKind::UnexpectedEof;
  }
  if (read->status == WorkerFrameReader::Status::Closed) return false;
  if (read->status != WorkerFrameReader::Status::Message || !read->msg) return true;
  if (std::holds_alternative<w2v::Crashed>(*read->msg)) {
    QUON_LOG_WARN(VASSAL_LOG_TARGET, "Worker {} reported crash", n);
    ask_to_stop(l);
  } else {
    const auto& fin = std::get<w2v::Finished>(*read->msg);
    l.no_restart = true;
    QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Worker {} permanently finished: {}, {}/{} left", n, fin.reason, active_links(),
                   links_.size());
  }
  return true;
}

bool Vassal::read_master() {
  for (;;) {
    auto r = master_conn_->read(std::chrono::milliseconds(0));
    if (!r) {
      if (crash_.check_is_terminated())
        QUON_LOG_DEBUG(VASSAL_LOG_TARGET,
                       "Master connection read error but session is already terminated, shutting down: {}", r.error());
      else
        QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Error reading message from master, shutting down: {}", r.error());
      return false;
    }
    if (r->is_no_data()) return true;
    if (r->is_closed()) {
      QUON_LOG_WARN(VASSAL_LOG_TARGET, "Master connection closed unexpectedly, stopping all workers");
      master_closed_ = true;
      stop_all();
      return true;
    }
    auto msg = decode_sched2vassal(r->payload);
    if (!msg) {
      QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Error decoding Sched2VassalMsg: {}", msg.error().to_string());
      return false;
    }
    if (msg->kind == Sched2VassalMsg::Kind::StartWorkers) {
      if (!std::exchange(awaiting_start_, false) || closing_) continue;
      QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Master has tests to run, starting workers");
      spawn_all();
      continue;
    }
    QUON_LOG_INFO(VASSAL_LOG_TARGET, "Got vassal close request, closing all children");
    stop_all();
    if (!own_node_) node_->log_report(msg->report);
    // The telemetry gathered so far goes out while the workers end, not
    // after them: the node's final flush then holds only what follows, and
    // the master, which waits for this process, is not kept waiting. With no
    // worker to wait for, the final flush follows at once and takes it all:
    // the store takes one insert at a time, and two would queue.
    if (active_links() > 0) {
      if (tracer::Tracer* t = tracer::Tracer::current()) t->tele().flush(std::chrono::nanoseconds::zero());
    }
  }
}

void Vassal::log_status() const {
  if (!log::enabled(log::DEBUG)) return;
  size_t dead_deadline = 0, dead_plain = 0;
  std::vector<std::string> live, tokill;
  for (const auto& [n, l] : links_) {
    if (l.dead) {
      ++(l.kill_deadline ? dead_deadline : dead_plain);
    } else {
      (l.kill_deadline ? tokill : live).push_back(std::to_string(n));
    }
  }
  QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "vassal status: dead={}+{}unexpected, active: {}:{}, tokill: {}:{}", dead_plain,
                 dead_deadline, live.size(), fmt::join(live, ","), tokill.size(), fmt::join(tokill, ","));
}

void Vassal::run() {
  // A vassal forked from the master collected with the interrupt handlers
  // the program had (what its conftests see, and what they fork); its own
  // loop ends by either signal at its default action, unless this process
  // registered the crash handler's (whose flags the loop forwards to the
  // workers). Workers put the interpreter's handlers back at their start.
  if (own_node_ && !opts_.in_master_thread && !tracer::interrupts_registered()) default_interrupt_actions();
  // A vassal that collected no test forks no worker until the master has
  // tests to hand out: a run that selected none ends without any.
  if (awaiting_start_) {
    QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Waiting for the master to start workers {}..{}", init_.worker_start,
                   init_.worker_end);
  } else {
    spawn_all();
  }
  log_system_info_once();
  const bool threaded = node_->threaded_workers();
  infra::ResourceMonitor monitor(MONITOR_LOG_INTERVAL);
  if (auto r = monitor.update_cgroup_peak_mem(); !r) {
    // A host without cgroup memory files simply has no figure to follow.
    if (infra::ResourceMonitor::nothing_to_read(r.error())) {
      QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "No cgroup peak mem to follow: {}", r.error().to_string());
    } else {
      QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Cannot update cgroup peak mem: {}", r.error().to_string());
    }
  }

  std::vector<pollfd> fds;
  std::vector<uint64_t> nums, hung_up;
  bool first_pass = true;
  for (;;) {
    hung_up.clear();
    fds.clear();
    nums.clear();
    if (!master_closed_) fds.push_back({master_conn_->as_fd(), POLLIN, 0});
    const size_t first_worker = fds.size();
    for (auto& [n, l] : links_) {
      // A thread asked to stop is still watched: its hang-up is its end. A
      // stream that lost its frame boundaries is not read again.
      if (l.dead || (l.kill_deadline && !l.threaded) || l.socket < 0 || l.reader.broken()) continue;
      fds.push_back({l.socket, POLLIN, 0});
      nums.push_back(n);
    }
    // A worker's exit wakes the loop even once its socket is no longer read;
    // the reaping below runs at every pass.
    for (auto& [n, l] : links_)
      if (!l.dead && l.pidfd >= 0) fds.push_back({l.pidfd, POLLIN, 0});
    if (!awaiting_start_ && (links_.empty() || active_links() == 0)) break;

    const int rc = ::poll(fds.data(), fds.size(), first_pass ? 0 : poll_timeout_ms());
    const int poll_errno = errno;
    (void)monitor.update_cgroup_peak_mem();
    errno = poll_errno;
    if (rc < 0 && errno != EINTR) {
      QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Cannot poll vassal handles: {}", infra::errno_description(errno));
      std::abort();
    }
    if (!terminated_ && crash_.check_is_terminated()) {
      // The node is being stopped (checked at every pass, so that a signal
      // that came between two polls is not missed): the workers get the
      // interrupt, then the kill deadline, and none starts again.
      terminated_ = true;
      awaiting_start_ = false;
      QUON_LOG_INFO(VASSAL_LOG_TARGET, "Termination signal received, interrupting all workers");
      for (auto& [n, l] : links_) {
        l.no_restart = true;
        l.restart_at.reset();
        if (l.dead) continue;
        if (!l.threaded) kill_group(l, SIGINT);
        ask_to_stop(l);
      }
    }
    if (rc < 0) continue;

    // The first pass reads the master whatever the poll says: a message that
    // came with the hello reply waits in the connection's buffer, where it
    // does not make the socket readable.
    const bool master_ready = !master_closed_ && (fds[0].revents != 0 || std::exchange(first_pass, false));
    for (size_t i = first_worker; i < first_worker + nums.size(); ++i) {
      const uint64_t n = nums[i - first_worker];
      VassalWorkerLink& l = links_.at(n);
      const bool readable = (fds[i].revents & POLLIN) != 0;
      const bool hangup = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
      bool open = true;
      if (readable) open = read_frame(n, l);
      if (l.reader.broken()) {
        ask_to_stop(l);
        continue;
      }
      if (l.threaded && (!open || (hangup && !readable))) {
        // The worker thread ended: its end of the socket pair is closed.
        for (int i = 0; i < 8 && read_frame(n, l); ++i) {
        }
        worker_died(n, l, "died");
        continue;
      }
      if (!open || hangup) hung_up.push_back(n);
    }

    // A vassal process whose workers are processes reaps every child (what
    // tests leave behind comes back to it); otherwise only its workers.
    reap_children(opts_.in_master_thread || threaded);
    // A worker whose socket closed and that was not reaped in this pass.
    for (uint64_t n : hung_up) {
      VassalWorkerLink& l = links_.at(n);
      if (l.dead || l.threaded) continue;
      QUON_LOG_WARN(VASSAL_LOG_TARGET, "Worker #{} closed socket without exit or signal, deadline={}", n,
                    l.kill_deadline ? "set" : "none");
      ask_to_stop(l);
    }

    if (master_ready && !read_master()) {
      run_done_ = true;
      return;
    }

    const auto t = now();
    std::vector<uint64_t> to_spawn;
    for (auto& [n, l] : links_) {
      if (!l.restart_at) continue;
      if (l.kill_deadline) {
        l.restart_at.reset();
      } else if (t >= *l.restart_at) {
        l.restart_at.reset();
        to_spawn.push_back(n);
      }
    }
    for (uint64_t n : to_spawn) spawn(n);

    for (auto& [n, l] : links_) {
      if (l.dead || !l.kill_deadline || now() < *l.kill_deadline) continue;
      if (l.threaded) {
        // A thread cannot be killed: give it up once so that the loop can end.
        QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Worker thread #{} did not stop in time, giving it up as lost", n);
        l.lost = true;
        l.dead = true;
        l.no_restart = true;
        l.restart_at.reset();
        continue;
      }
      QUON_LOG_WARN(VASSAL_LOG_TARGET, "Killing worker #{} brutally, did not go down in time, pid={}", n, l.pid);
      kill_group(l, SIGKILL);
    }
  }

  monitor.log_last_read();
  QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Vassal #{}: No workers, exiting", init_.worker_start);
  run_done_ = true;
  // A vassal on the master's thread returns to the master, which has its
  // end of run, reports and exit status still ahead; a vassal process whose
  // workers are threads ends through `get_exit_status`.
  if (opts_.in_master_thread || threaded) return;
  reap_children(false);
  node_->close_session();
  end_process(0);
}

void Vassal::close() {
  log_system_info_once();
  for (auto& [n, l] : links_)
    if (!l.dead && !l.threaded) kill_group(l, SIGKILL);
  tracer::TraceContext::close(tracer::SpanResult::OK);
  node_->stop_tracer_threads();
}

int32_t Vassal::get_exit_status() {
  end_process(0);
  return 0;
}

void Vassal::end_process(int status) {
  if (opts_.exit_process) opts_.exit_process(status);
  ::_exit(status);
}

}  // namespace quon::run
