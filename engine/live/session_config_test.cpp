/*
 * Checks how admin, command-line and project settings combine into a SessionConfig, and how
 * RunConfig crosses the wire. The fixture builds a real git repository per branch under a
 * temporary directory with a controlled environment, and doc() and row() supply admin rows for it.
 * The override tests compare the resulting fields and the exact log lines, so their log capture
 * starts only after config_on has finished. The client and early-read tests talk to a peer store,
 * the codec tests work on raw bytes, and the tracer test runs each case in a process of its own.
 */
#include "live/session_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "api/testing/ch_peer.hpp"
#include "infra/command.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"
#include "tracer/tracer.hpp"

namespace quon::live {
namespace {

namespace fs = std::filesystem;
using quon::testing::ScopedEnv;
using quon::testing::TempDir;
using quon::testing::write_file;

// Written into the repository's config file and used by doc() as the default project key, which is
// what makes the project selector match.
constexpr std::string_view PROJECT_URI = "git@example.com:org/repo.git";

TEST(AdminSection, ChosenByCanaryVersionAndBranch) {
  struct Case {
    bool canary;
    std::string_view version;
    bool master;
    std::string_view want;
  };
  const Case cases[] = {
      {false, "0.2.29", true, "post-merge"}, {false, "0.2.29", false, "pre-merge"},
      {false, "0.2.29-dev", true, "canary"}, {false, "0.2.29+g1a2b", false, "canary"},
      {false, "1.2.3.4", true, "canary"},    {true, "0.2.29", true, "canary"},
      {true, "1", false, "canary"},          {false, "1", false, "pre-merge"},
      {false, "1.2", true, "post-merge"},    {false, "", true, "post-merge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_admin_section(c.canary, c.version, c.master), c.want)
        << c.canary << " " << c.version << " " << c.master;
  }
}

// The messages of the events at `level` or above, in order.
std::vector<std::string> lines(const log::Capture& cap, int level = log::INFO) {
  std::vector<std::string> out;
  for (const auto& e : cap.events())
    if (e.level >= level && e.target == SESSION_CONFIG_LOG_TARGET) out.push_back(e.message);
  return out;
}

// Repeats the format used by update_config_value, so a change of wording there has to be made here
// too.
std::string override_line(std::string_view name, bool value, std::string_view section, std::string_view source) {
  return fmt::format("Overriding config value {}={} from {} {} config source", name, value ? "true" : "false", section,
                     source);
}

// A project checked out on a given branch, with `.quon/config.yaml` naming
// PROJECT_URI, and a session configuration over its workspace.
class SessionConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that variables of a surrounding CI job or shell cannot stand in for the branch,
    // commit and user of the test repository. GIT_DIR and GIT_WORK_TREE would even point git at a
    // different repository.
    for (const char* v : {"GITLAB_USER_EMAIL", "GITHUB_TRIGGERING_ACTOR", "QUON_USER_EMAIL", "GIT_BRANCH",
                          "GITHUB_REF_NAME", "CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", "CI_COMMIT_REF_NAME",
                          "CI_COMMIT_BRANCH", "GIT_COMMIT_HASH", "GITHUB_SHA", "CI_COMMIT_SHA", "CI_DEFAULT_BRANCH",
                          "CI_REPOSITORY_URL", "GITHUB_REPOSITORY", "GIT_DIR", "GIT_WORK_TREE"})
      env_.unset(v);
    // git commit needs a user name and e-mail, and config_on makes a commit.
    write_file(tmp_ / "gitconfig", "[user]\n\temail = dev@example.com\n\tname = Dev\n");
    env_.set("GIT_CONFIG_GLOBAL", (tmp_ / "gitconfig").string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    // The project registry is written below HOME, so a test run must not reach the real one; one
    // test looks for the file here.
    env_.set("HOME", tmp_.path().string());
  }

  SessionConfig config_on(std::string_view branch, std::string_view version = "0.2.29") {
    // Lives until this method returns. Tests open their own capture after the call, so set-up
    // messages stay out of the lines they compare.
    log::Capture quiet(log::CRITICAL);
    // One directory per branch name. Tables call this again for the same branch, which works
    // because git init accepts an existing repository and --allow-empty lets the commit succeed
    // with nothing changed.
    const fs::path repo = tmp_ / std::string(branch);
    fs::create_directories(repo);
    for (auto args : {std::initializer_list<std::string_view>{"init", "-q", "-b", branch},
                      std::initializer_list<std::string_view>{"commit", "-q", "--allow-empty", "-m", "first"}}) {
      auto out = infra::get_command_output("git", args, repo);
      EXPECT_OK(out);
    }
    write_file(repo / ".quon" / "config.yaml", fmt::format("project:\n  uri: \"{}\"\n", PROJECT_URI));
    auto ws = env::Workspace::create(repo);
    EXPECT_OK(ws);
    SessionConfig cfg;
    cfg.workspace = std::move(*ws);
    cfg.package_version = version;
    return cfg;
  }

  // Wraps the document the way the store returns it, under the key `value`. The time is left
  // unset, and the tests that insert rows fill it in.
  static api::Result<api::Config> row(std::string json) {
    api::Config c;
    c.type = "admin_config";
    c.data.emplace("value", std::move(json));
    return c;
  }

  TempDir tmp_;
  ScopedEnv env_;
};

// A document setting `global` and the project's `pre_merge`, `post_merge` and
// `canary` sections from the given JSON objects.
std::string doc(std::string_view global_pre, std::string_view global_post, std::string_view global_canary,
                std::string_view project_pre, std::string_view project_post = "{}",
                std::string_view project_canary = "{}", std::string_view uri = PROJECT_URI) {
  // Doubled braces come out as single ones. An argument of `{}` puts in an empty section, which
  // overrides nothing because each switch in it is absent.
  return fmt::format(
      R"({{"global": {{"pre_merge": {}, "post_merge": {}, "canary": {}}},
           "projects": {{"{}": {{"pre_merge": {}, "post_merge": {}, "canary": {}}}}}}})",
      global_pre, global_post, global_canary, uri, project_pre, project_post, project_canary);
}

TEST_F(SessionConfigTest, AdminSectionsMergeUnderTheCommandLine) {
  struct Case {
    std::string name;
    std::string branch;
    std::string version;
    bool canary_flag;
    std::string document;
    api::AdminConfig cli;
    // A switch that no layer sets is expected at its SessionConfig default: skip_redundant and
    // always_coverage false, adaptive_parallelization and track_caches true.
    bool want_skip, want_stealing, want_adaptive, want_caches, want_coverage;
    std::vector<std::string> want_lines;
  };
  const api::AdminConfig cli_stealing{.work_stealing = true};
  const std::string stealing_line = override_line("work_stealing", true, "cli", "cli");
  // The first case sets skip_redundant true globally and false for the project, so it ends false
  // with two lines logged. In the second the JSON lists the switches in reverse, yet the lines
  // follow the order of apply_admin_config, and the project's pre-merge value is not used on main.
  // The fifth sets three switches again from the command line, where the repeated skip_redundant
  // true still gives a line. The last uses a different project URI and keys outside the five
  // switches, which leaves only the command line's effect.
  const Case cases[] = {
      {"project section wins over global",
       "feature",
       "0.2.29",
       false,
       doc(R"({"skip_redundant": true})", "{}", "{}", R"({"skip_redundant": false})"),
       cli_stealing,
       false,
       true,
       true,
       true,
       false,
       {override_line("skip_redundant", true, "pre-merge", "global"),
        override_line("skip_redundant", false, "pre-merge", "project"), stealing_line}},
      {"post-merge on the master branch, every switch in table order",
       "main",
       "0.2.29",
       false,
       doc(R"({"skip_redundant": false})",
           R"({"always_coverage": true, "track_caches": false, "adaptive_parallelization": false,
               "work_stealing": false, "skip_redundant": true})",
           "{}", R"({"skip_redundant": false})"),
       cli_stealing,
       true,
       true,
       false,
       false,
       true,
       {override_line("skip_redundant", true, "post-merge", "global"),
        override_line("work_stealing", false, "post-merge", "global"),
        override_line("adaptive_parallelization", false, "post-merge", "global"),
        override_line("track_caches", false, "post-merge", "global"),
        override_line("always_coverage", true, "post-merge", "global"), stealing_line}},
      {"pre-release version takes canary",
       "main",
       "0.2.29-dev",
       false,
       doc(R"({"skip_redundant": false})", R"({"skip_redundant": false})", R"({"track_caches": false})", "{}", "{}",
           R"({"always_coverage": true})"),
       cli_stealing,
       false,
       true,
       true,
       false,
       true,
       {override_line("track_caches", false, "canary", "global"),
        override_line("always_coverage", true, "canary", "project"), stealing_line}},
      {"canary flag on a release version",
       "feature",
       "0.2.29",
       true,
       doc(R"({"skip_redundant": true})", "{}", R"({"adaptive_parallelization": false})", "{}"),
       cli_stealing,
       false,
       true,
       false,
       true,
       false,
       {override_line("adaptive_parallelization", false, "canary", "global"), stealing_line}},
      {"command line overrides the admin value and the same value is still logged",
       "feature",
       "0.2.29",
       false,
       doc(R"({"skip_redundant": true, "always_coverage": true, "work_stealing": false})", "{}", "{}", "{}"),
       api::AdminConfig{.skip_redundant = true, .work_stealing = true, .always_coverage = false},
       true,
       true,
       true,
       true,
       false,
       {override_line("skip_redundant", true, "pre-merge", "global"),
        override_line("work_stealing", false, "pre-merge", "global"),
        override_line("always_coverage", true, "pre-merge", "global"),
        override_line("skip_redundant", true, "cli", "cli"), stealing_line,
        override_line("always_coverage", false, "cli", "cli")}},
      {"other project's section and unused keys change nothing",
       "feature",
       "0.2.29",
       false,
       doc(R"({"optimize_registries": true, "processes_per_node": 4, "track_mutable_globals": true})", "{}", "{}",
           R"({"skip_redundant": true})", "{}", "{}", "git@example.com:org/other.git"),
       cli_stealing,
       false,
       true,
       true,
       true,
       false,
       {stealing_line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig cfg = config_on(c.branch, c.version);
    cfg.canary = c.canary_flag;
    log::Capture cap(log::INFO);
    update_from_admin_config_row(cfg, row(c.document));
    apply_cli_overrides(cfg, c.cli);
    EXPECT_EQ(cfg.skip_redundant, c.want_skip);
    EXPECT_EQ(cfg.scheduler_config.work_stealing, c.want_stealing);
    EXPECT_EQ(cfg.adaptive_parallelization, c.want_adaptive);
    EXPECT_EQ(cfg.track_caches, c.want_caches);
    EXPECT_EQ(cfg.always_coverage, c.want_coverage);
    EXPECT_EQ(lines(cap), c.want_lines);
  }
}

TEST_F(SessionConfigTest, UnusableAdminRowsLeaveTheConfigurationAsItWas) {
  api::Config no_value;
  no_value.type = "admin_config";
  // The row has data, but not under `value`, where the parser looks for the document.
  no_value.data.emplace("other", R"({"global": {}})");
  struct Case {
    std::string name;
    api::Result<api::Config> row;
    std::string want;
  };
  // The last row is valid JSON with a string where a boolean belongs. The whole document is then
  // refused instead of just that switch.
  const Case cases[] = {
      {"no row", std::unexpected(api::Error::not_found()), "No admin config found in DB"},
      {"no value entry", no_value, "Failed to parse admin config from DB"},
      {"not JSON", row("{not json"), "Failed to parse admin config from DB"},
      {"wrong type", row(doc(R"({"skip_redundant": "yes"})", "{}", "{}", "{}")),
       "Failed to parse admin config from DB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig cfg = config_on("feature");
    const RunConfig before = RunConfig::from(cfg);
    // work_stealing is not part of RunConfig, so the comparison with `before` does not cover it
    // and it is kept separately.
    const bool stealing = cfg.scheduler_config.work_stealing;
    log::Capture cap(log::INFO);
    update_from_admin_config_row(cfg, c.row);
    EXPECT_EQ(lines(cap), std::vector<std::string>{c.want});
    EXPECT_EQ(RunConfig::from(cfg), before);
    EXPECT_EQ(cfg.scheduler_config.work_stealing, stealing);
  }
}

// The client path: the newest admin row is fetched from the result store and
// applied; without the table the configuration stays as it was.
TEST_F(SessionConfigTest, AdminConfigIsFetchedThroughTheClient) {
  api::testing::Peer peer(false);
  auto ch =
      api::ChClientSync::create(peer.role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer.front_port)));
  ASSERT_OK(ch);
  {
    // Runs before the table exists: the failed query must end in the same message as a missing row
    // and leave no error to the caller.
    SessionConfig cfg = config_on("feature");
    log::Capture cap(log::INFO);
    update_from_admin_config(cfg, *ch);
    EXPECT_EQ(lines(cap), std::vector<std::string>{"No admin config found in DB"}) << "no configs table";
  }
  // Created only now because the block above depends on the table being missing.
  api::testing::Peer::check(ch->query("CREATE TABLE configs (type String, name String, data Map(String, String), "
                                      "admin_id String, time DateTime64(9, 'UTC')) ENGINE = MergeTree ORDER BY time")
                                .execute(*ch->runtime()));
  api::Config older = *row(doc(R"({"skip_redundant": false})", "{}", "{}", "{}"));
  older.time = db::UtcTime(std::chrono::seconds(1'800'000'000));
  api::Config newer = *row(doc(R"({"skip_redundant": true})", "{}", "{}", R"({"work_stealing": true})"));
  newer.time = older.time + std::chrono::seconds(1);
  // The newer row goes in first. If the last one inserted were taken instead, skip_redundant would
  // come back false and the test would fail.
  ASSERT_TRUE(ch->insert<api::Config>("configs", std::vector<api::Config>{newer, older}));

  SessionConfig cfg = config_on("feature");
  // Both start as the opposite of the stored values. work_stealing is true by default, so without
  // this its check below would pass with nothing applied.
  cfg.skip_redundant = false;
  cfg.scheduler_config.work_stealing = false;
  log::Capture cap(log::INFO);
  update_from_admin_config(cfg, *ch);
  EXPECT_TRUE(cfg.skip_redundant);
  EXPECT_TRUE(cfg.scheduler_config.work_stealing);
  EXPECT_EQ(lines(cap), (std::vector<std::string>{override_line("skip_redundant", true, "pre-merge", "global"),
                                                  override_line("work_stealing", true, "pre-merge", "project")}));
}

// The row read early, on a thread of its own, is applied as the client's
// read would be: under the command line, once, with no second read; a role
// without a result store starts nothing, and a store without the table gives
// the same line as the client's read.
TEST_F(SessionConfigTest, AdminConfigReadEarlyIsAppliedAsTheClientsRead) {
  env::RoleConfig offline;
  offline.env.typ = env::EnvType::Offline;
  // An address is given so that the offline type alone has to stop the read.
  offline.env.db_addr = "127.0.0.1:1";
  EXPECT_FALSE(AdminConfigFetch::start(offline).pending());
  EXPECT_FALSE(AdminConfigFetch::start(env::RoleConfig{}).pending()) << "no store address";

  api::testing::Peer peer(false);
  const env::RoleConfig role = peer.role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer.front_port));
  {
    SessionConfig cfg = config_on("feature");
    AdminConfigFetch fetch = AdminConfigFetch::start(role);
    ASSERT_TRUE(fetch.pending());
    log::Capture cap(log::INFO);
    apply_master_overrides(cfg, api::AdminConfig{}, fetch, nullptr);
    EXPECT_FALSE(fetch.pending());
    EXPECT_EQ(lines(cap), std::vector<std::string>{"No admin config found in DB"}) << "no configs table";
  }
  auto ch = api::ChClientSync::create(role);
  ASSERT_OK(ch);
  api::testing::Peer::check(ch->query("CREATE TABLE configs (type String, name String, data Map(String, String), "
                                      "admin_id String, time DateTime64(9, 'UTC')) ENGINE = MergeTree ORDER BY time")
                                .execute(*ch->runtime()));
  api::Config stored = *row(doc(R"({"skip_redundant": true})", "{}", "{}", R"({"work_stealing": true})"));
  stored.time = db::UtcTime(std::chrono::seconds(1'800'000'000));
  ASSERT_TRUE(ch->insert<api::Config>("configs", std::vector<api::Config>{stored}));

  SessionConfig cfg = config_on("feature");
  cfg.skip_redundant = false;
  cfg.scheduler_config.work_stealing = false;
  AdminConfigFetch fetch = AdminConfigFetch::start(role);
  log::Capture cap(log::INFO);
  // The client stands for the read the master would make itself: a pending
  // fetch is used instead of it.
  apply_master_overrides(cfg, api::AdminConfig{.work_stealing = false}, fetch, &*ch);
  EXPECT_TRUE(cfg.skip_redundant);
  EXPECT_FALSE(cfg.scheduler_config.work_stealing) << "the command line comes last";
  // Exactly three lines: a second read through the client would log the two admin overrides twice.
  EXPECT_EQ(lines(cap), (std::vector<std::string>{override_line("skip_redundant", true, "pre-merge", "global"),
                                                  override_line("work_stealing", true, "pre-merge", "project"),
                                                  override_line("work_stealing", false, "cli", "cli")}));
  // Taken: a later start-up step reads through the client again.
  EXPECT_FALSE(fetch.pending());

  // Begun with the daemon's check still running: the row once the check
  // passed, no read once it failed.
  auto after = [&](infra::Result<void> check) {
    // The promise is fulfilled before the read starts, so this tests what the read does with each
    // outcome, not how long it waits.
    std::promise<infra::Result<void>> checked;
    checked.set_value(std::move(check));
    return AdminConfigFetch::start(role, checked.get_future().share()).take();
  };
  auto read = after({});
  ASSERT_OK(read);
  EXPECT_EQ(read->time, stored.time);
  // The daemon's own error does not come through; the read reports not_found in its place.
  EXPECT_EQ(after(std::unexpected(infra::Error::other("daemon down"))), std::unexpected(api::Error::not_found()));
}

TEST_F(SessionConfigTest, IgnoreBaselineBeatsSkipRedundantWithOneWarning) {
  SessionConfig cfg = config_on("feature");
  cfg.ignore_baseline = true;
  log::Capture cap(log::INFO);
  // skip_redundant is turned on twice, here by the admin row and below by the command line. The
  // rule has to undo both, which it can do only by running last.
  update_from_admin_config_row(cfg, row(doc(R"({"skip_redundant": true})", "{}", "{}", "{}")));
  apply_master_overrides(cfg, api::AdminConfig{.skip_redundant = true, .work_stealing = false}, nullptr);
  EXPECT_FALSE(cfg.skip_redundant);
  EXPECT_FALSE(cfg.scheduler_config.work_stealing);
  // Applying the admin row alone does not run the rule, so the two steps together give one
  // warning.
  EXPECT_EQ(
      lines(cap, log::WARNING),
      std::vector<std::string>{"ignore_baseline and skip_redundant cannot be used together; ignoring skip_redundant"});
  // The master's sequence records the project in the user's registry.
  EXPECT_TRUE(fs::exists(tmp_ / ".quon" / "projects.json"));
}

TEST_F(SessionConfigTest, CloneIsIndependent) {
  SessionConfig cfg = config_on("main");
  cfg.baselines = {"j1214.3"};
  SessionConfig copy = cfg.clone();
  copy.baselines.push_back("other");
  // Changes a nested member, to show that the copy does not share its scheduler settings with the
  // original, where work_stealing stays at its default of true.
  copy.scheduler_config.work_stealing = false;
  EXPECT_EQ(cfg.baselines.size(), 1u);
  EXPECT_TRUE(cfg.scheduler_config.work_stealing);
  ASSERT_TRUE(copy.workspace);
  EXPECT_TRUE(copy.workspace->is_master_branch());
}

RunConfig sample_run_config() {
  RunConfig rc;
  rc.tracer_config = tracer::TracerConfig{false, 5, 10, true, false};
  rc.track_caches = true;
  rc.spare_switch_1 = false;
  rc.max_worker_mem_mb = 300;
  rc.spare_switch_2 = true;
  rc.skip_redundant = true;
  rc.spare_switch_3 = false;
  rc.discover_deps = true;
  rc.keep_modules = false;
  rc.tiny_tests = true;
  rc.compress_type = core::CompressType::Zstd;
  rc.forward_pytest_reports = true;
  rc.disable_sensors = false;
  rc.always_coverage = true;
  return rc;
}

std::vector<uint8_t> encoded(const RunConfig& rc) {
  std::vector<uint8_t> buf;
  infra::CodecWriter w(buf);
  write_run_config(rc, w);
  return buf;
}

TEST(RunConfigCodec, RoundTripsAllFieldsInWireOrder) {
  const RunConfig rc = sample_run_config();
  const auto buf = encoded(rc);
  // 300 is 2 * 128 + 44. The low seven bits, 0x2C, go first with the continuation bit set, giving
  // 0xAC, and then comes 0x02. The 1 after the next six booleans is the index of Zstd.
  const std::vector<uint8_t> want = {0, 5, 10,   1,    0,  // tracer settings
                                     1, 0, 0xAC, 0x02, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(buf, want);
  infra::CodecReader r(buf);
  auto back = read_run_config(r);
  ASSERT_OK(back);
  EXPECT_EQ(*back, rc);
  // The record has no length, so a reader that stopped short or went too far would misread
  // whatever follows.
  EXPECT_TRUE(r.at_end());

  SessionConfig cfg;
  back->apply_to(cfg);
  EXPECT_EQ(RunConfig::from(cfg), rc);
}

TEST(RunConfigCodec, RejectsTruncatedAndInvalidInput) {
  const auto buf = encoded(sample_run_config());
  // Tries each proper prefix of the 19 bytes. With n = 8 the input ends between the two varint
  // bytes, which has to be reported like a cut at a field boundary.
  for (size_t n = 0; n < buf.size(); ++n) {
    infra::CodecReader r(std::span<const uint8_t>(buf).first(n));
    auto got = read_run_config(r);
    ASSERT_FALSE(got) << "cut at " << n;
    EXPECT_EQ(got.error().kind(), infra::ErrorKind::UnexpectedEof) << "cut at " << n;
  }
  struct Case {
    std::string name;
    size_t offset;
    uint8_t byte;
  };
  // Offsets count from the start of the record: five tracer bytes, track_caches at 5, the two-byte
  // varint at 7 and 8, the compression index at 15 and always_coverage last at 18. A different
  // memory limit in the sample could shift the later ones.
  const Case cases[] = {
      {"tracer boolean", 0, 2},
      {"track_caches", 5, 2},
      {"always_coverage", 18, 7},
      {"compress type 2", 15, 2},
  };
  for (const auto& c : cases) {
    auto bad = buf;
    bad[c.offset] = c.byte;
    infra::CodecReader r(bad);
    auto got = read_run_config(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), infra::ErrorKind::InvalidData) << c.name;
  }
}

// The tracer is one per process: the check runs in a fresh process (the
// threadsafe death-test style re-executes this binary) and exits with 0 only
// when every expectation there held.
void check_init_tracer(env::EnvType env_type) {
  SessionConfig cfg;
  cfg.tracer_config.console_level = 30;
  cfg.tracer_config.worker_console_level = 40;
  cfg.tracer_config.capture_output = false;
  // Static because role_config keeps a pointer to it, and the tracer's copy of the role may still
  // use it after this function returns.
  static const env::RoleDef def{"collector", false, true};
  cfg.role_config.def = &def;
  cfg.role_config.env.typ = env_type;
  cfg.role_config.env.db_addr = "127.0.0.1:1";  // nothing listens: inserts fail and are logged
  cfg.role_config.env.db_name = "quon_test";
  db::Uuid job;
  job.bytes[0] = 0x42;

  tracer::Tracer& t = init_tracer(cfg, "vassal-3", job, 77);
  EXPECT_EQ(&t, &tracer::Tracer::instance());
  EXPECT_EQ(t.config(), cfg.tracer_config);
  EXPECT_EQ(t.console_level(), 30) << "console on: the console level, not the workers'";
  EXPECT_EQ(t.resource().short_id, "vassal-3");
  // The address is the same in both runs, so the environment type alone decides whether the sender
  // connects.
  const bool online = env_type != env::EnvType::Offline;
  EXPECT_EQ(t.tele().is_connected(), online) << "the role reaches the telemetry sender";
  EXPECT_EQ(t.tele().thread_running(), online);
  auto main = t.main_context();
  // The main context is shared state, so it is read under its mutex, held until the function ends.
  std::lock_guard lock(main->mutex);
  EXPECT_EQ(main->context.log_prefix, "vassal-3");
  EXPECT_EQ(main->context.job_id, job);
  EXPECT_EQ(main->context.parent_span_id, std::optional<uint64_t>(77));
  ASSERT_FALSE(main->context.frames.empty());
  EXPECT_EQ(main->context.frames.front().span.parent_id, 77u);
  EXPECT_EQ(main->context.frames.front().span.job_id, job);
}

TEST(InitTracer, ConfiguresTheProcessTracerFromTheSessionConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each environment type gets its own child process, so neither run sees the tracer that the
  // other configured.
  for (env::EnvType typ : {env::EnvType::Offline, env::EnvType::DockerCompose}) {
    // Failures recorded in the child do not reach the parent's results, so they are passed on as
    // exit code 1. std::_Exit skips destructors and exit handlers and need not flush streams,
    // hence the fflush before it.
    EXPECT_EXIT(
        {
          check_init_tracer(typ);
          std::fflush(stdout);
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << static_cast<int>(typ);
  }
}

}  // namespace
}  // namespace quon::live
