#include "env/ensure_daemon.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "env/env_config.hpp"
#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::env {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Binds to port 0 so that the kernel picks a free port, reads the number back and closes the
// socket. Nothing reserves the port after that, so another process could take it before the test
// uses it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A pid that no process has: a child that has been reaped.
pid_t dead_pid() {
  // The `waitpid` matters: until it is reaped, an ended child stays a zombie, and `kill` with
  // signal 0 still finds it.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(ReadLivePid, AcceptsOnlyAPlainPositivePidOfALiveProcess) {
  TempDir dir;
  const fs::path file = dir / "daemon.pid";
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string content;
    bool live;
  };
  // The refused numbers stop at different checks. 4294967295 and 2147483648 have ten digits, pass
  // the length limit and fail the range check, whereas the twenty digits that spell 1 are refused
  // for their length alone. The last case is well formed, and only the missing process rules it
  // out.
  const Case cases[] = {
      {" " + self + " \n", true},
      {"+" + self, true},
      {self + "x", false},
      {"", false},
      {"0", false},           // would name the own process group
      {"-1", false},          // would name every process
      {"4294967295", false},  // beyond the pid range: would wrap to -1
      {"2147483648", false},
      {"00000000000000000001", false},
      {"1 2", false},
      {std::to_string(dead_pid()), false},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    auto pid = read_live_pid(file);
    EXPECT_EQ(pid.has_value(), c.live) << "'" << c.content << "'";
    if (c.live) {
      // The live cases hold this process's own id, so the value is checked as well as the fact
      // that one was found.
      EXPECT_EQ(*pid, ::getpid());
    }
  }
  EXPECT_FALSE(read_live_pid(dir / "absent.pid"));
}

TEST(CheckHealth, AnyAnswerIsHealthy) {
  // Status 503 shows that the status is not looked at: a daemon that answers with an error is
  // still running.
  auto stub = testing::start_stub(nullptr, {.health_status = 503});
  EXPECT_TRUE(check_health(fmt::format("http://localhost:{}", stub->port())));
  // The capture starts after the successful check, and the count below then shows that one failed
  // check logs exactly one event.
  log::Capture cap;
  EXPECT_FALSE(check_health(fmt::format("http://127.0.0.1:{}", free_port())));
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].message.starts_with("Health check failed: ")) << events[0].message;
  EXPECT_EQ(events[0].level, log::DEBUG);
  EXPECT_EQ(events[0].target, "quon_env::ensure_daemon");
}

TEST(FindQorl, SearchOrder) {
  TempDir dir;
  // Writes a small script at the given relative path and sets its mode explicitly, so the result
  // does not depend on the umask.
  auto tool = [&](const std::string& rel, bool executable = true) {
    write_file(dir / rel, "#!/bin/sh\n");
    fs::permissions(dir / rel, executable ? fs::perms(0755) : fs::perms(0644));
    return dir / rel;
  };
  fs::path a_qorl = tool("a/qorl");
  fs::path a_alt = tool("a/quon-qorl");
  fs::path b_qorl = tool("b/qorl");
  fs::path c_alt = tool("c/quon-qorl");
  fs::path plain = tool("d/qorl", false);
  fs::path home_alt = tool("home/.local/bin/quon-qorl");
  fs::create_directories(dir / "e/qorl");  // a directory is no tool
  fs::path dev = tool("dev/qorl");
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
                    d = (dir / "d").string(), e = (dir / "e").string();
  fs::path venv_alt = tool("venv/bin/quon-qorl");
  struct Case {
    std::optional<fs::path> dev;
    std::optional<fs::path> interpreter_dir;
    std::optional<std::string> path;
    std::optional<fs::path> home;
    std::optional<fs::path> want;
  };
  // The columns are development copy, interpreter's directory, `PATH`, home and expected tool. In
  // the second row `c` holds only `quon-qorl` and comes first, yet `b/qorl` wins, because the
  // search goes through all directories for one name before it tries the next. In the fifth row
  // the empty and the relative entry are dropped and `d/qorl` is not executable, which leaves the
  // home directory.
  const Case cases[] = {
      {{}, {}, a, {}, a_qorl},            // qorl before quon-qorl in one directory
      {{}, {}, c + ":" + b, {}, b_qorl},  // qorl anywhere before quon-qorl anywhere
      {{}, {}, c, {}, c_alt},
      {{}, {}, d + ":" + e + ":" + c, {}, c_alt},  // not executable, or not a file: skipped
      {{}, {}, ":relative:" + d, dir / "home", home_alt},
      {{}, {}, {}, dir / "home", home_alt},
      {dev, {}, a, {}, dev},
      {dir / "dev/missing", {}, a, {}, a_qorl},
      {{}, {}, d, dir / "nowhere", std::nullopt},
      // Beside the interpreter (a virtual environment not on PATH) before PATH.
      {{}, dir / "venv/bin", a, {}, venv_alt},
      {{}, dir / "a", b, {}, a_qorl},
      {dev, dir / "venv/bin", a, {}, dev},
      {{}, dir / "d", b, {}, b_qorl},             // nothing usable there
      {{}, fs::path("venv/bin"), a, {}, a_qorl},  // a relative directory is not searched
  };
  for (const auto& c : cases) {
    // The braces fill `QorlSearch` by position, so the order here must follow the order of its
    // members.
    EXPECT_EQ(find_qorl({c.dev, c.interpreter_dir, c.path, c.home}), c.want) << c.path.value_or("(unset)");
  }
  (void)a_alt;
  (void)plain;
}

// Puts `ensure_daemon` into a home and a `PATH` of its own, so neither a real daemon's files nor
// the user's settings take part. No tool is installed at first; tests that need one call
// `install_qorl`.
class EnsureDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_quon_vars();
    env_.set("HOME", home_.path().string());
    fs::create_directories(bin_.path());
    env_.set("PATH", bin_.path().string() + ":" + testing::python_exe().parent_path().string() + ":/usr/bin:/bin");
    env_.set("QORL_STUB_LOG", (home_ / "qorl.log").string());
    for (const char* v : {"QORL_STUB_MODE", "QORL_STUB_PORT", "QORL_STUB_PID"}) env_.unset(v);
  }
  void TearDown() override {
    // A daemon that the stand-in tool started outlives it: stop it.
    if (auto pid = read_live_pid(pid_file()); pid && started_by_tool_) ::kill(*pid, SIGTERM);
  }
  // A link is enough, because the search follows links when it tests for an executable regular
  // file.
  void install_qorl() { fs::create_symlink(testing::source_dir() / "tests/servers/qorl", bin_ / "qorl"); }
  void set_default_env(const std::string& text) { write_file(home_ / ".quon/default.env", text); }
  fs::path local_home() const { return home_ / ".quon/local.env"; }
  fs::path pid_file() const { return local_home() / "daemon.pid"; }
  std::string qorl_log() const { return read_text(home_ / "qorl.log"); }

  // The returned function counts its calls in `prepared_`, which shows whether `ensure_daemon` got
  // as far as asking for the ports. It refers to the fixture and must not outlive it.
  PrepareDaemonPorts ports(int web_port) {
    return [this, web_port]() -> infra::Result<DaemonPorts> {
      ++prepared_;
      return DaemonPorts{static_cast<uint16_t>(web_port), 29120};
    };
  }

  TempDir home_;
  TempDir bin_;
  ScopedEnv env_;
  int prepared_ = 0;
  bool started_by_tool_ = false;
};

TEST_F(EnsureDaemonTest, OtherDaemonsAndEnvironmentsNeedNothing) {
  env_.set("QUON_URL", "http://192.0.2.1:1");
  EXPECT_OK(ensure_daemon(ports(1)));
  env_.unset("QUON_URL");
  set_default_env("ENV=staging\n");
  EXPECT_OK(ensure_daemon(ports(1)));
  // Both returns must come before the ports are asked for; with the real function that step would
  // create `daemon.yaml`.
  EXPECT_EQ(prepared_, 0);
  EXPECT_FALSE(fs::exists(local_home()));
}

TEST_F(EnsureDaemonTest, RecognisesARunningDaemon) {
  auto daemon = testing::start_stub(nullptr, {});
  set_default_env("ENV=local\n");
  // All three signs of a running daemon are now in place: `default.env`, a live pid, here with
  // white space around it, and a server on the configured port.
  write_file(pid_file(), " " + std::to_string(daemon->pid()) + "\n");
  install_qorl();
  log::Capture cap;
  ASSERT_OK(ensure_daemon(ports(daemon->port())));
  EXPECT_TRUE(cap.contains("QUON daemon already running"));
  EXPECT_EQ(prepared_, 1);
  EXPECT_EQ(qorl_log(), "");  // not started again
}

TEST_F(EnsureDaemonTest, PortsComeFromTheDaemonFile) {
  auto daemon = testing::start_stub(nullptr, {});
  set_default_env("ENV=local\n");
  write_file(pid_file(), std::to_string(daemon->pid()));
  // The stub listens on a port of its own, so the daemon is recognised only if `web_port` really
  // comes from this file; with the default the health check would ask at 29111.
  write_file(local_home() / "daemon.yaml",
             fmt::format("listen:\n  docker_bridge_addr: 172.17.0.1\n  listen_on_docker_bridge: false\n"
                         "  extra_listen_addrs: []\n  web_port: {}\n  kv_port: 29120\n",
                         daemon->port()));
  install_qorl();
  log::Capture cap;
  auto r = ensure_daemon();
  ASSERT_OK(r);
  EXPECT_TRUE(cap.contains("QUON daemon already running"));
  EXPECT_EQ(qorl_log(), "");

  // `new_for_daemon` must arrive at the same port from the same file, both in the client's address
  // and in the daemon's own configuration.
  auto pair = EnvConfig::new_for_daemon();
  ASSERT_OK(pair);
  EXPECT_EQ(pair->first.web_addr, fmt::format("http://localhost:{}", daemon->port()));
  EXPECT_EQ(pair->second.listen.web_port, daemon->port());
}

TEST_F(EnsureDaemonTest, AnUnreadableDaemonFileIsTheError) {
  set_default_env("ENV=local\n");
  write_file(local_home() / "daemon.yaml", "listen:\n  web_port: [\n");
  install_qorl();
  auto r = ensure_daemon();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("daemon.yaml"), std::string::npos) << r.error().to_string();
  // The configuration is read before the tool is looked for, so its error ends the call although a
  // working `qorl` is installed.
  EXPECT_EQ(qorl_log(), "");
  EXPECT_EQ(read_text(local_home() / "daemon.yaml"), "listen:\n  web_port: [\n");  // left as it was
}

TEST_F(EnsureDaemonTest, WithoutDefaultEnvTheDaemonIsStartedAgain) {
  auto daemon = testing::start_stub(nullptr, {});
  // The pid is live and the server answers; only `default.env` is missing, and that alone must
  // lead to a start.
  write_file(pid_file(), std::to_string(daemon->pid()));
  install_qorl();
  env_.set("QORL_STUB_MODE", "adopt");
  // `ensure_daemon` removes the pid file before it runs the tool, so the wait can succeed only if
  // the tool writes this pid there again.
  env_.set("QORL_STUB_PID", std::to_string(daemon->pid()));
  log::Capture cap;
  auto r = ensure_daemon(ports(daemon->port()));
  ASSERT_OK(r);
  EXPECT_EQ(qorl_log(), "daemon up --bg pid_file_present=False\n");  // the pid file went first
  EXPECT_TRUE(cap.contains("Starting QUON daemon with " + (bin_ / "qorl").string() + " daemon up --bg"));
  EXPECT_TRUE(cap.contains("QUON daemon started"));
}

TEST_F(EnsureDaemonTest, StartsTheDaemonThroughQorl) {
  set_default_env("ENV=local\n");
  install_qorl();
  int port = free_port();
  env_.set("QORL_STUB_PORT", std::to_string(port));
  // Set before the call, so that `TearDown` stops the daemon even when an assertion below ends the
  // test early.
  started_by_tool_ = true;
  log::Capture cap;
  auto r = ensure_daemon(ports(port));
  ASSERT_OK(r);
  EXPECT_TRUE(cap.contains("QUON daemon started"));
  auto pid = read_live_pid(pid_file());
  ASSERT_TRUE(pid);
  EXPECT_TRUE(check_health(fmt::format("http://localhost:{}", port)));
  // Now it is recognised.
  log::Capture again;
  // The daemon outlives the tool that started it, so a second call finds it by its pid file and
  // its answer.
  ASSERT_OK(ensure_daemon(ports(port)));
  EXPECT_TRUE(again.contains("QUON daemon already running"));
}

// A virtual environment that is not activated: its tools are not on PATH,
// but beside its interpreter.
TEST_F(EnsureDaemonTest, StartsTheQorlBesideTheInterpreter) {
  set_default_env("ENV=local\n");
  TempDir venv;
  fs::create_directories(venv / "bin");
  fs::create_symlink(testing::source_dir() / "tests/servers/qorl", venv / "bin/qorl");
  int port = free_port();
  env_.set("QORL_STUB_PORT", std::to_string(port));
  started_by_tool_ = true;
  log::Capture cap;
  // The interpreter file itself does not exist and need not: only its directory is used. Nothing
  // is installed in `bin_`, so the tool can only come from there.
  auto r = ensure_daemon(ports(port), {.interpreter = venv / "bin/python"});
  ASSERT_OK(r);
  EXPECT_TRUE(cap.contains("Starting QUON daemon with " + (venv / "bin/qorl").string() + " daemon up --bg"));
  EXPECT_TRUE(cap.contains("QUON daemon started"));
}

TEST_F(EnsureDaemonTest, FailuresOfTheTool) {
  install_qorl();
  struct Case {
    const char* mode;
    std::string message;
  };
  // The three modes end at different steps: an exit status other than 0, death by a signal, and a
  // tool that succeeds while no daemon appears. The first two return without waiting; the third
  // uses up the whole timeout.
  const Case cases[] = {
      {"fail", "qorl daemon up --bg exited with exit status: 2"},
      {"crash", "qorl daemon up --bg exited with signal: 9 (SIGKILL)"},
      {"never",
       "QUON daemon did not start within 1s. Check " + (local_home() / "web/web.log").string() + " for details."},
  };
  EnsureDaemonOptions options;
  // Shortens the one case that waits, and the "1s" in its message comes from this value.
  options.start_timeout = std::chrono::seconds(1);
  for (const auto& c : cases) {
    env_.set("QORL_STUB_MODE", c.mode);
    // A fresh port on which nothing listens keeps the health check from succeeding by chance.
    auto r = ensure_daemon(ports(free_port()), options);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(EnsureDaemonTest, NoToolFound) {
  write_file(bin_ / "qorl", "#!/bin/sh\nexit 0\n");  // not executable: skipped
  fs::permissions(bin_ / "qorl", fs::perms(0644));
  auto r = ensure_daemon(ports(free_port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "QUON daemon is not running and no 'qorl' binary found.\n\nInstall QUON with:\n\n  " +
                                     std::string(QORL_INSTALL_COMMAND) + "\n\nThen re-run pytest --quon.");
}

TEST_F(EnsureDaemonTest, ToolThatCannotStart) {
  // The file passes the search, being regular and executable, but the kernel cannot find the
  // interpreter its first line names. The failure must therefore come back from the spawn and be
  // reported as a failed start, not as an exit status.
  write_file(bin_ / "qorl", "#!/nonexistent/interpreter\n");
  fs::permissions(bin_ / "qorl", fs::perms(0755));
  auto r = ensure_daemon(ports(free_port()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Failed to start qorl daemon: ")) << r.error().message();
}

TEST_F(EnsureDaemonTest, ConfigurationErrorsPassThrough) {
  // No tool is installed here either. Getting this error and not the install hint shows that the
  // ports are asked for before the search, and the exact comparison shows that nothing is added to
  // the message.
  auto r = ensure_daemon(
      [] { return infra::Result<DaemonPorts>(std::unexpected(infra::Error::invalid_data("daemon.yaml: bad"))); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon.yaml: bad");
}

}  // namespace
}  // namespace quon::env
