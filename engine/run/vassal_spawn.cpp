// Starting workers (forked processes in groups of their own, or threads),
// reaping them, and the restart policy.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "infra/errno_text.hpp"
#include "infra/log.hpp"
#include "run/crash_notify.hpp"
#include "run/fork_guard.hpp"
#include "run/vassal.hpp"
#include "scheduler/client.hpp"

namespace quon::run {

namespace {

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::string millis_text(VassalClock::duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

infra::Result<std::unique_ptr<hub::ClientConn>> connect_worker(hub::ClientConnFactory& factory, uint64_t n) {
  auto conn = factory.connect(hub::ClientKey::worker(n),
                              scheduler::ClientHelloData::create(scheduler::ClientType::Pytest).encode());
  if (!conn) return std::unexpected(conn.error().to_infra());
  return std::move(*conn);
}

void send_finished(int fd, uint64_t n, std::string reason) {
  if (auto r = send_worker_msg(fd, w2v::Finished{std::move(reason)}); !r)
    QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Worker {}: failed to send done message: {}", n, r.error().to_string());
}

}  // namespace

int open_pidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

std::chrono::milliseconds quick_failure_backoff(uint32_t q) {
  return std::chrono::milliseconds(static_cast<uint16_t>(500u << std::min<uint32_t>(q, 5)));
}

void Vassal::kill_group(const VassalWorkerLink& l, int sig) const {
  // A reaped leader's group number may belong to an unrelated group by now.
  if (l.dead || l.threaded || l.pid <= 0) return;
  (void)::kill(-l.pid, sig);
}

void Vassal::spawn(uint64_t n) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || ::fcntl(sv[1], F_SETFL, O_NONBLOCK) != 0) {
    // Without a socket the worker could not be watched: stop the node's run.
    QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Cannot create worker {} socket pair: {}", n, infra::errno_description(errno));
    stop_all();
    return;
  }
  auto it = links_.find(n);
  uint32_t generation = 1;
  if (it != links_.end()) {
    VassalWorkerLink& l = it->second;
    if (l.socket >= 0 && ::shutdown(l.socket, SHUT_RDWR) != 0)
      QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Cannot shutdown worker {} socket: {}", n, infra::errno_description(errno));
    if (l.kill_deadline) {
      QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Child {} stopped, not spawning new one", n);
      ::close(sv[0]);
      ::close(sv[1]);
      return;
    }
    QUON_LOG_INFO(VASSAL_LOG_TARGET, "Child {} died, spawning new one", n);
    generation = l.generation++;
  }

  const bool threaded = node_->threaded_workers();
  pid_t pid = static_cast<pid_t>(n);
  int pidfd = -1;
  if (threaded) {
    if (!worker_hooks_) {
      QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Cannot spawn worker thread: no worker hooks");
      std::abort();
    }
    const int worker_fd = sv[0];
    auto started =
        forker_->run_in_thread(fmt::format("worker#{}", n), [this, n, worker_fd] { run_worker_thread(n, worker_fd); });
    if (!started) {
      QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Cannot spawn worker thread: {}", started.error().to_string());
      std::abort();
    }
  } else {
    // Orphans of tests come back to a vassal process, which reaps them; the
    // master's process is not the vassal's to change.
    if (!opts_.in_master_thread) (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    node_->stop_tracer_threads_for_fork();
    auto forked =
        forker_->fork(generation == 1 ? fmt::format("jw{}", n) : fmt::format("jw{}.{}", n, generation), std::nullopt);
    if (!forked) {
      node_->start_tracer_threads();
      QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Cannot fork worker {}: {}", n, forked.error().to_string());
      ::close(sv[0]);
      ::close(sv[1]);
      // A fork that fails, at the first start as at a restart, is a worker
      // that died at once: the restart policy applies to it.
      if (it == links_.end()) it = links_.emplace(n, VassalWorkerLink{}).first;
      VassalWorkerLink& l = it->second;
      if (l.socket >= 0) ::close(std::exchange(l.socket, -1));
      l.reader = WorkerFrameReader{};
      l.threaded = false;
      l.spawned_at = now();
      l.exit_reason = "could not be forked";
      worker_died(n, l, "fork failed");
      return;
    }
    if (*forked == 0) run_forked_worker(n, generation, sv[0], sv[1]);
    pid = *forked;
    // Also here, so that a kill right after the fork already reaches the group.
    (void)::setpgid(pid, pid);
    pidfd = open_pidfd(pid);
    ::close(sv[0]);
    node_->start_tracer_threads();
  }

  if (it == links_.end()) it = links_.emplace(n, VassalWorkerLink{}).first;
  VassalWorkerLink& l = it->second;
  if (l.socket >= 0) ::close(l.socket);
  if (l.pidfd >= 0) ::close(l.pidfd);
  l.socket = sv[1];
  l.pidfd = pidfd;
  l.reader = WorkerFrameReader{};
  l.pid = pid;
  l.no_restart = false;
  l.dead = false;
  l.restart_at.reset();
  l.threaded = threaded;
  l.spawned_at = now();
  if (!threaded) pids_[pid] = n;
}

void Vassal::run_forked_worker(uint64_t n, uint32_t generation, int worker_fd, int vassal_fd) {
  ForkGuard guard(7);
  (void)::setpgid(0, 0);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ::close(vassal_fd);
  // The other workers' sockets and the master connection belong to the
  // vassal: a copy held here would hide the vassal's death from the master
  // until this worker ended. Only the descriptor is closed, so that nothing
  // is written on the vassal's connection.
  for (auto& [m, l] : links_) {
    if (l.socket >= 0) ::close(l.socket);
    if (l.pidfd >= 0) ::close(l.pidfd);
  }
  if (master_conn_) {
    if (const int fd = master_conn_->as_fd(); fd >= 0) ::close(fd);
    (void)master_conn_.release();
  }
  setup_crash_notify(worker_fd);
  int code = 1;
  auto conn = connect_worker(*factory_, n);
  if (!conn) {
    QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Worker cannot connect to master, exiting: {}", conn.error().to_string());
    ::_exit(1);
  }
  auto worker = Worker::create(node_->worker_session(), n, generation, std::move(*conn), worker_hooks_, true,
                               node_->worker_intervals(), worker_fd);
  if (!worker) {
    if (worker.error().kind() == live::Error::Kind::MasterDown)
      QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Worker cannot connect to master, exiting: {}", worker.error());
    else
      QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Worker failed to initialize session: {}", worker.error());
    ::_exit(1);
  }
  auto outcome = (*worker)->run();
  if (outcome) {
    send_finished(worker_fd, n, "no more work");
    code = 0;
  } else if (outcome.error().kind() == live::Error::Kind::Signaled) {
    crash_.handle_signaled(fmt::format("Worker {}", n));
    code = 0;
  } else if (outcome.error().kind() == live::Error::Kind::InitFailed) {
    QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Worker {} init failed", n);
    send_finished(worker_fd, n, "init failed");
    code = 0;
  } else {
    QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Worker {} finished with error: {}", n, outcome.error());
  }
  QUON_LOG_INFO(VASSAL_LOG_TARGET, "Worker exiting, worker_num={} exit_code={}", n, code);
  ::_exit(code);
}

void Vassal::run_worker_thread(uint64_t n, int worker_fd) {
  auto conn = connect_worker(*factory_, n);
  if (!conn) {
    QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Cannot connect worker to master: {}", conn.error().to_string());
  } else if (auto worker = Worker::create(node_->worker_session(), n, 1, std::move(*conn), worker_hooks_, false,
                                          node_->worker_intervals(), worker_fd);
             !worker) {
    QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Cannot create worker session: {}", worker.error());
  } else if (auto outcome = (*worker)->run(); outcome) {
    (void)send_worker_msg(worker_fd, w2v::Finished{"no more work"});
  } else if (outcome.error().kind() == live::Error::Kind::InitFailed) {
    QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Worker {} init failed", n);
    (void)send_worker_msg(worker_fd, w2v::Finished{"init failed"});
  } else {
    QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Worker {} finished with error: {}", n, outcome.error());
  }
  ::close(worker_fd);
}

void Vassal::worker_died(uint64_t n, VassalWorkerLink& l, const std::string& reason) {
  log_status();
  if (l.pidfd >= 0) ::close(std::exchange(l.pidfd, -1));
  l.dead = true;
  l.kill_deadline.reset();
  handle_dead_worker(n, reason);
}

namespace {

// The first exited child among `pids` (0: none), without reaping it;
// `gone`: it is no child any more (something else of the process reaped it).
pid_t exited_worker(const std::unordered_map<pid_t, uint64_t>& pids, bool& gone) {
  for (const auto& [pid, n] : pids) {
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
    }
    gone = rc != 0 && errno == ECHILD;
    if (gone || info.si_pid == pid) return pid;
  }
  return 0;
}

}  // namespace

void Vassal::reap_children(bool only_workers) {
  for (;;) {
    siginfo_t info{};
    bool gone = false;
    // Look without reaping: a worker's group is killed while its leader still
    // holds the group number.
    if (only_workers) {
      info.si_pid = exited_worker(pids_, gone);
    } else if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) {
        QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "No more children");
        return;
      }
      QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Cannot waitpid(): {}", infra::errno_description(errno));
      std::abort();
    }
    const pid_t pid = info.si_pid;
    if (pid == 0) return;
    auto found = pids_.find(pid);
    // What its tests left behind; a leader reaped elsewhere may have given
    // its group number away.
    if (found != pids_.end() && !gone) (void)::kill(-pid, SIGKILL);
    int status = 0;
    while (!gone && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (found == pids_.end()) {
      QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Reaped process {}, not a worker", pid);
      continue;
    }
    const uint64_t n = found->second;
    pids_.erase(found);
    VassalWorkerLink& l = links_.at(n);
    // A frame written just before the exit ("no more work") counts first.
    for (int i = 0; i < 8 && l.socket >= 0 && read_frame(n, l); ++i) {
    }
    // A worker that said it finished, or that the run stopped, ends as
    // expected; any other end (a crash, an exit in the middle of the run) is
    // worth seeing without debug logs.
    const bool expected = l.no_restart;
    if (WIFEXITED(status)) {
      log::log(expected ? log::DEBUG : log::WARNING, VASSAL_LOG_TARGET, "Worker {} exited with status {}", n,
               WEXITSTATUS(status));
      l.exit_reason = fmt::format("exited with status {}", WEXITSTATUS(status));
      worker_died(n, l, "died");
    } else if (WIFSIGNALED(status)) {
      const std::string sig = signal_name(WTERMSIG(status));
      log::log(expected ? log::INFO : log::WARNING, VASSAL_LOG_TARGET, "Worker {} killed by signal {}", n, sig);
      l.exit_reason = "killed by signal " + sig;
      worker_died(n, l, "killed by " + sig);
    }
  }
}

void Vassal::handle_dead_worker(uint64_t n, const std::string& reason) {
  auto it = links_.find(n);
  if (it == links_.end()) return;
  VassalWorkerLink& l = it->second;
  if (l.no_restart) return;
  const auto t = now();
  if (t - l.spawned_at >= opts_.quick_failure_window) {
    l.quick_failures = 0;
    l.restart_at = t + opts_.restart_delay;
    return;
  }
  const uint32_t q = ++l.quick_failures;
  if (give_up_workers_dying_at_start(n)) return;
  if (q < opts_.max_quick_failures) {
    const auto backoff = quick_failure_backoff(q);
    QUON_LOG_DEBUG(VASSAL_LOG_TARGET, "Worker {} quick failure #{} ({}), deferring restart by {}", n, q, reason,
                   millis_text(backoff));
    l.restart_at = t + backoff;
  } else {
    QUON_LOG_WARN(VASSAL_LOG_TARGET, "Worker {} {} {} times within {} of spawn -- giving up", n, reason, q,
                  millis_text(opts_.quick_failure_window));
    l.no_restart = true;
  }
}

bool Vassal::give_up_workers_dying_at_start(uint64_t n) {
  if (workers_given_up_ || opts_.start_failure_rounds == 0) return false;
  for (const auto& [num, link] : links_) {
    if (link.no_restart || link.quick_failures < opts_.start_failure_rounds) return false;
  }
  workers_given_up_ = true;
  const VassalWorkerLink& last = links_.at(n);
  const std::string how = last.exit_reason.empty() ? std::string("died") : last.exit_reason;
  const std::string text = fmt::format(
      "The workers died at their start: each of the {} workers of this node ended within {} of its start {} times "
      "in a row; the last one, worker {}, {}",
      links_.size(), millis_text(opts_.quick_failure_window), opts_.start_failure_rounds, n, how);
  QUON_LOG_ERROR(VASSAL_LOG_TARGET, "{}", text);
  for (auto& [num, link] : links_) {
    link.no_restart = true;
    link.restart_at.reset();
    if (!link.dead) ask_to_stop(link);
  }
  Vassal2SchedMsg msg;
  msg.workers_died = text;
  if (master_conn_ && !master_closed_) {
    if (auto sent = hub::client_send_encoded(*master_conn_, encode_vassal2sched(msg)); !sent)
      QUON_LOG_ERROR(VASSAL_LOG_TARGET, "Cannot tell the master that the workers died: {}", sent.error());
  }
  return true;
}

}  // namespace quon::run
