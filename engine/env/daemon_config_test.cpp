/*
 * Checks the daemon configuration against real files in a temporary directory, and then the atomic
 * file writer that saves them. Each configuration test puts a text in place, or leaves the file
 * absent, calls `prepare_at`, and compares both the returned values and the bytes then on disk,
 * because loading may rewrite the file. The writer's tests need no fixture: they provoke a failure
 * at the write step and at the rename, and let two processes race for one target.
 */
#include "env/daemon_config.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "env/atomic_write.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"

namespace quon::env {
namespace {

namespace fs = std::filesystem;

// Without `QUON_SOURCE_DIR` the path is relative to the working directory, so the tests then have
// to run two levels below the repository root.
fs::path golden(const char* name) {
  const char* src = std::getenv("QUON_SOURCE_DIR");
  return fs::path(src ? src : "../..") / "engine/env/testdata" / name;
}

// Gives each test a directory named after the process id and the test, so test processes running
// side by side do not touch each other's files.
class DaemonConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quon-daemon-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed skips `TearDown`, and its process id can come round again; whatever it
    // left would make a first use look like a later one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // No file other than daemon.yaml is left in the directory.
  void expect_only_the_file() {
    // A temporary file that the save failed to rename or remove would show up here.
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
      EXPECT_EQ(e.path().filename(), "daemon.yaml") << e.path();
    }
  }

  // `SetUp` does not create `local.env`. The first-use test relies on this to show that
  // `prepare_at` makes the parent directory itself; the tests that write a file first must create
  // it.
  fs::path file() const { return dir_ / "local.env" / "daemon.yaml"; }

  fs::path dir_;
};

TEST_F(DaemonConfigTest, FirstUseWritesTheDocumentedDefaults) {
  log::Capture logs;
  auto cfg = DaemonConfig::prepare_at(file());
  ASSERT_OK(cfg);
  EXPECT_EQ(*cfg, DaemonConfig{});
  // The whole text is compared, so a change to a default, a help comment or the layout needs the
  // golden file changed with it.
  EXPECT_EQ(quon::testing::read_text(file()), quon::testing::read_text(golden("default_daemon.yaml")));
  expect_only_the_file();
  EXPECT_TRUE(logs.contains("Created default daemon config: " + file().string()));
  // Reading the new file gives the defaults and leaves it as it is.
  auto again = DaemonConfig::prepare_at(file());
  ASSERT_OK(again);
  EXPECT_EQ(*again, DaemonConfig{});
  EXPECT_EQ(quon::testing::read_text(file()), quon::testing::read_text(golden("default_daemon.yaml")));
  EXPECT_TRUE(logs.contains("Loading daemon config from " + file().string()));
}

TEST_F(DaemonConfigTest, UsersFileIsReadAndNormalisedKeepingItsContent) {
  fs::create_directories(file().parent_path());
  quon::testing::write_file(file(),
                            "listen:\n"
                            "  # my port\n"
                            "  web_port: 30000\n"
                            "  extra_listen_addrs:\n"
                            "    - 10.8.0.1\n"
                            "  kv_port: {{ .kv_port }}  # set by the launcher\n"
                            "  later_option: 5\n");
  auto cfg = DaemonConfig::prepare_at(file());
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->listen.web_port, 30000);
  EXPECT_EQ(cfg->listen.extra_listen_addrs, std::vector<std::string>{"10.8.0.1"});
  // The template is not a number, yet it loads as 0 and not as the default 29120: the key is
  // present, so no default applies. The rewritten text below still holds the template itself.
  EXPECT_EQ(cfg->listen.kv_port, 0);
  // Keys that were present keep their order, the unknown `later_option` included. The two missing
  // ones follow at the end of the section, a blank line is put after the list, and the final
  // newline goes.
  EXPECT_EQ(quon::testing::read_text(file()),
            "listen:\n"
            "  # my port\n"
            "  web_port: 30000\n"
            "  extra_listen_addrs:\n"
            "    - 10.8.0.1\n"
            "\n"
            "  kv_port: {{ .kv_port }}  # set by the launcher\n"
            "  later_option: 5\n"
            "  docker_bridge_addr: 172.17.0.1\n"
            "  listen_on_docker_bridge: false");
  expect_only_the_file();

  // A `listen` key without a value counts as present, so this is no "missing field" error. All
  // five keys are filled in, in the order of `ListenConfig::FIELDS`.
  quon::testing::write_file(file(), "listen:\n");
  ASSERT_OK(DaemonConfig::prepare_at(file()));
  EXPECT_EQ(quon::testing::read_text(file()),
            "listen:\n"
            "  docker_bridge_addr: 172.17.0.1\n"
            "  listen_on_docker_bridge: false\n"
            "  extra_listen_addrs: []\n"
            "  web_port: 29111\n"
            "  kv_port: 29120");
}

// Each load saves the file in its normal form; comments above the items of
// the address list stay above their items however often that happens.
TEST_F(DaemonConfigTest, CommentsAboveListItemsSurviveRepeatedSaves) {
  fs::create_directories(file().parent_path());
  quon::testing::write_file(file(),
                            "listen:\n"
                            "  extra_listen_addrs:\n"
                            "    - 10.8.0.1\n"
                            "    # the VPN\n"
                            "    - 10.9.0.1\n");
  const std::string normal =
      "listen:\n"
      "  extra_listen_addrs:\n"
      "    - 10.8.0.1\n"
      "    # the VPN\n"
      "    - 10.9.0.1\n"
      "\n"
      "  docker_bridge_addr: 172.17.0.1\n"
      "  listen_on_docker_bridge: false\n"
      "  web_port: 29111\n"
      "  kv_port: 29120";
  // Round 0 turns the text into its normal form. Rounds 1 and 2 start from that form and must
  // reproduce it byte for byte, which fails if a save moves the comment or adds another blank
  // line.
  for (int round = 0; round < 3; ++round) {
    auto cfg = DaemonConfig::prepare_at(file());
    ASSERT_OK(cfg) << "round " << round;
    EXPECT_EQ(cfg->listen.extra_listen_addrs, (std::vector<std::string>{"10.8.0.1", "10.9.0.1"}));
    EXPECT_EQ(quon::testing::read_text(file()), normal) << "round " << round;
  }
}

TEST_F(DaemonConfigTest, FileThatCannotBeReadIsReportedAndLeftAlone) {
  fs::create_directories(file().parent_path());
  const std::string p = file().string();
  struct Case {
    std::string text;
    std::string error;
  };
  // Every message starts with the file's path. 70000 is an unsigned integer but exceeds the u16
  // maximum of 65535, while -1 already fails as an unsigned integer, hence the two different
  // wordings. In the last case ` b` is indented by one column, which fits neither `listen` nor
  // `a`.
  const Case cases[] = {
      {"other: 1\n", p + ": Serialization error: missing field `listen`"},
      {"listen:\n  web_port: 70000\n", p + ": Serialization error: invalid value: integer `70000`, expected u16"},
      {"listen:\n  kv_port: -1\n", p + ": Invalid value: expected unsigned integer"},
      {"listen:\n  listen_on_docker_bridge: maybe\n", p + ": Invalid value: expected bool, got 'maybe'"},
      {"listen:\n  extra_listen_addrs: 5\n", p + ": Invalid value: expected sequence"},
      {"listen:\n  web_port: 1\n  web_port: 2\n", p + ": Serialization error: duplicate field `web_port`"},
      {"listen: [\n", p + ": Invalid value: expected mapping"},
      {"listen:\n  a: 1\n b: 2\n", p + ": Syntax error at line 3, column 1: Unexpected token: Scalar(Plain, \"b\")"},
  };
  for (const Case& c : cases) {
    quon::testing::write_file(file(), c.text);
    auto cfg = DaemonConfig::prepare_at(file());
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().to_string(), c.error);
    // An error must leave the text exactly as the user wrote it, neither normalised nor replaced
    // by defaults.
    EXPECT_EQ(quon::testing::read_text(file()), c.text);
  }
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNothingBehindOnFailure) {
  const fs::path dir = fs::temp_directory_path() / ("quon-atomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "projects.json";
  ASSERT_OK(atomic_write(target, "one"));
  ASSERT_OK(atomic_write(target, "two"));
  EXPECT_EQ(quon::testing::read_text(target), "two");

  // A missing directory fails at the write step.
  auto missing = atomic_write(dir / "nope" / "x.yaml", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), infra::ErrorKind::NotFound);

  // A directory in the way fails at the rename; the temporary file goes.
  fs::create_directories(dir / "taken.yaml");
  // A regular file cannot be renamed over a directory, so the data has been written by the time
  // this fails and there is a temporary file to clean up.
  ASSERT_FALSE(atomic_write(dir / "taken.yaml", "x"));
  // The failed write into `nope` must not have created that directory either; it would be counted
  // here, as would a leftover temporary file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);  // projects.json and taken.yaml
  fs::remove_all(dir);
}

TEST(AtomicWrite, ConcurrentWritersNeverMixTheirBytes) {
  const fs::path dir = fs::temp_directory_path() / ("quon-atomic-race-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "daemon.yaml";
  // The sizes differ, 1 MiB against 64 KiB, so writers sharing one temporary file would leave a
  // short run of one letter inside a long run of the other, or a truncated text.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 16, 'b');
  constexpr int ROUNDS = 20;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < ROUNDS; ++i) {
      // `_exit` ends the child without running the exit handlers or flushing the output buffers it
      // inherited from the test process. Its exit status is the only way its failure reaches the
      // parent.
      if (!atomic_write(target, b)) ::_exit(1);
    }
    ::_exit(0);
  }
  for (int i = 0; i < ROUNDS; ++i) {
    ASSERT_OK(atomic_write(target, a));
    const std::string now = quon::testing::read_text(target);
    // The child may replace the target between the parent's write and this read, so either text is
    // right; only a mixture or a partial text is wrong.
    EXPECT_TRUE(now == a || now == b) << "mixed contents of size " << now.size();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string last = quon::testing::read_text(target);
  EXPECT_TRUE(last == a || last == b);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quon::env
