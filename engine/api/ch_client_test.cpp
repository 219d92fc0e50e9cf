// The client against a real ClickHouse engine (libchdb behind the test front),
// over plain HTTP, HTTP/2 without TLS and TLS 1.3 with a client certificate.
#include "api/ch_client.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/testing/ch_peer.hpp"
#include "db/job_status.hpp"
#include "db/log_row.hpp"
#include "db/resource.hpp"
#include "db/span.hpp"
#include "db/sub_span.hpp"
#include "db/testing/column_values.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"

namespace quon::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Peer;

// Started by the first test that needs it, stopped after the last.
Peer* the_peer = nullptr;

Peer& peer() {
  if (!the_peer) the_peer = new Peer();
  return *the_peer;
}

class PeerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete the_peer;
    the_peer = nullptr;
  }
};

using db::testing::random_uuid;

db::UtcTime at(int64_t ns) { return db::UtcTime(std::chrono::nanoseconds(ns)); }

std::vector<nlohmann::json> requests() {
  std::vector<nlohmann::json> out;
  std::ifstream f(peer().request_log());
  for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string param(const nlohmann::json& req, const std::string& name) {
  for (const auto& kv : req["params"]) {
    if (kv[0] == name) return kv[1];
  }
  return "<absent>";
}

// How often the server was asked to describe `table`.
int describes(const std::string& table) {
  int n = 0;
  for (const auto& req : requests()) n += req["statement"] == fmt::format("DESCRIBE TABLE `{}`", table);
  return n;
}

// Runs `body` in a forked child with its standard error in a pipe; returns
// the child's exit status and what it wrote there.
template <class F>
std::pair<int, std::string> in_child(F body) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::dup2(p[1], 2);
    int rc = 0;
    try {
      rc = body();
    } catch (...) {
      rc = 99;
    }
    ::_exit(rc);
  }
  ::close(p[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// Texts that would change a query if they were pasted into it.
const std::string HOSTILE = "it's a \\ \"branch\"\t{p0:String} ? ?fields --\nnext line \xc3\xa9";

// ---------------------------------------------------------------------------
// The three ways to reach the server.

struct Mode {
  const char* name;
  env::EnvType typ;
  std::string (*addr)();
  bool compressed;
  const char* via;  // the protocol nghttpx saw, or nothing for the front itself
};

const Mode MODES[] = {
    {"plain_http", env::EnvType::DockerCompose, [] { return fmt::format("127.0.0.1:{}", peer().front_port); }, true,
     nullptr},
    {"h2c_local", env::EnvType::Local, [] { return fmt::format("http://127.0.0.1:{}", peer().h2c_port); }, false,
     "2 nghttpx"},
    {"tls_client_cert", env::EnvType::Kubernetes, [] { return fmt::format("https://127.0.0.1:{}", peer().tls_port); },
     true, "2 nghttpx"},
};

class ChClientModes : public ::testing::TestWithParam<Mode> {
 protected:
  ChClientSync make() {
    auto c = ChClientSync::create(peer().role(GetParam().typ, GetParam().addr()));
    EXPECT_OK(c);
    return std::move(*c);
  }

  // The client port of each request the server saw, in order: nghttpx's
  // access log where it stands in front, else the front's own log.
  std::vector<std::string> client_ports() const {
    std::vector<std::string> out;
    if (!GetParam().via) {
      for (const auto& req : requests()) out.push_back(std::to_string(req["peer_port"].get<int>()));
      return out;
    }
    std::ifstream f(peer().access_log(GetParam().typ == env::EnvType::Local));
    for (std::string line; std::getline(f, line);) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }
};

TEST_P(ChClientModes, RowsOfEveryTableGoInAndComeBackEqual) {
  auto ch = make();
  EXPECT_EQ(ch.client.client()->compression, GetParam().compressed);
  const db::Uuid job = random_uuid();

  std::vector<db::Span> spans;
  for (int i = 0; i < 3; ++i) {
    db::Span s;
    s.resource_id = random_uuid();
    s.job_id = job;
    s.parent_id = i == 0 ? 0 : 1000;
    s.type = "test";
    s.id = 1000 + static_cast<uint64_t>(i);
    s.name = i == 1 ? HOSTILE : fmt::format("tests/test_x.py::test_{}", i);
    s.flags = UINT64_MAX;
    s.result = 2;
    s.attempt = 1;
    s.error = i == 2 ? "AssertionError: 1 != 2" : "";
    s.start_time = at(1'765'000'000'123'456'789 + i);
    s.end_time = i == 0 ? db::UtcTime{} : at(1'765'000'001'000'000'001);
    s.elapsed = 1;
    s.self_elapsed = 2;
    s.cpu = 3;
    s.self_cpu = 4;
    s.kcpu = 5;
    s.self_kcpu = 6;
    s.iops = UINT32_MAX;
    s.self_iops = 7;
    s.rss_private_delta = -123;
    s.rss_shared_delta = INT32_MIN;
    s.rss_peak_delta = INT32_MAX;
    if (i == 1) s.attribs = {{"k", "v"}, {"quote'", HOSTILE}};
    spans.push_back(std::move(s));
  }
  ASSERT_TRUE(ch.insert<db::Span>("spans", spans));
  auto got =
      ch.query("SELECT ?fields FROM spans WHERE job_id = ? ORDER BY id").bind(job).fetch_all<db::Span>(*ch.runtime());
  ASSERT_OK(got);
  EXPECT_EQ(*got, spans);

  db::SubSpan sub{job, 1000, "db", "db", 3, 1, 10, 9, 8, 7, at(-1)};  // a time before the epoch goes and returns
  sub.time = at(1);
  ASSERT_TRUE(ch.insert<db::SubSpan>("sub_spans", std::span(&sub, 1)));
  auto sub_back =
      ch.query("SELECT ?fields FROM sub_spans WHERE job_id = ?").bind(job).fetch_one<db::SubSpan>(*ch.runtime());
  ASSERT_OK(sub_back);
  EXPECT_EQ(*sub_back, sub);

  db::Log log;
  log.job_id = job;
  log.span_id = 1001;
  log.span_slug = "test_1";
  log.resource_id = random_uuid();
  log.system_name = "pytest";
  log.scope_name = "quon_api::db::ch_client";
  log.thread_id = 77;
  log.time = at(1'765'000'000'000'000'007);
  log.level = 40;
  log.msg = HOSTILE;
  log.attribs = {{"z", "1"}, {"a", "2"}, {"m", "3"}};  // insertion order, not sorted
  ASSERT_TRUE(ch.insert<db::Log>("logs", std::span(&log, 1)));
  auto log_back = ch.query("SELECT ?fields FROM logs WHERE job_id = ?").bind(job).fetch_one<db::Log>(*ch.runtime());
  ASSERT_OK(log_back);
  EXPECT_EQ(*log_back, log);

  db::Resource res;
  res.id = random_uuid();
  res.short_id = "master";
  res.hostname = "host";
  res.pid = 4242;
  res.framework = "pytest";
  res.app_name = "quon";
  res.ip_addr = "192.0.2.7";
  res.create_time = at(1'765'000'000'000'000'000);
  res.attribs = {{"python", "3.12"}};
  ASSERT_TRUE(ch.insert<db::Resource>("resources", std::span(&res, 1)));
  auto res_back =
      ch.query("SELECT ?fields FROM resources WHERE id = ?").bind(res.id).fetch_one<db::Resource>(*ch.runtime());
  ASSERT_OK(res_back);
  EXPECT_EQ(*res_back, res);

  // job_status keeps the latest row of a job: FINAL reads the row of the later `time`.
  db::JobStatus first;
  first.id = job;
  first.external_id = "gitlab:group/project:77";
  first.date = std::chrono::sys_days(std::chrono::year(2026) / 3 / 7);
  first.serial = 12;
  first.start_time = at(1'765'000'000'000'000'001);
  first.time = first.start_time;
  first.branch = HOSTILE;
  first.report = R"({"coverage": {"total_lines": 3}})";
  db::JobStatus later = first;
  later.time = at(1'765'000'009'000'000'000);
  later.num_ok = 41;
  later.num_failures = 1;
  later.result = 2;
  later.master_baseline_id = random_uuid();
  const db::JobStatus rows[] = {first, later};
  ASSERT_TRUE(ch.insert<db::JobStatus>("job_status", rows));
  auto job_back = ch.query("SELECT ?fields FROM job_status FINAL WHERE id = ? AND branch = ?")
                      .bind(job)
                      .bind(HOSTILE)
                      .fetch_one<db::JobStatus>(*ch.runtime());
  ASSERT_OK(job_back);
  EXPECT_EQ(*job_back, later);
  EXPECT_EQ(job_back->pretty(), "j0307.12");
}

TEST_P(ChClientModes, BadQueryGivesTheEnginesExceptionText) {
  auto ch = make();
  auto r = ch.query("SELECT 1 +").execute(*ch.runtime());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().db(), nullptr);
  EXPECT_EQ(r.error().db()->kind(), ChError::Kind::BadResponse);
  EXPECT_THAT(r.error().to_string(), HasSubstr("Database error: bad response: Code: 62. DB::Exception: Syntax error"));
  EXPECT_THAT(r.error().to_string(), HasSubstr("(SYNTAX_ERROR)"));

  auto missing = ch.query("SELECT ?fields FROM no_such_table").fetch_all<db::Span>(*ch.runtime());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), HasSubstr("Code: 60."));
}

TEST_P(ChClientModes, TextListIsOneArrayParameter) {
  auto ch = make();
  const std::vector<std::string> texts = {"a'b", "c\\d", "e", ""};
  auto n = ch.query("SELECT length(?)").bind(std::span<const std::string>(texts)).fetch_one<uint64_t>(*ch.runtime());
  ASSERT_OK(n);
  EXPECT_EQ(*n, 4u);
  for (const std::string& t : texts) {
    auto has = ch.query("SELECT toUInt64(has(?, ?))")
                   .bind(std::span<const std::string>(texts))
                   .bind(t)
                   .fetch_one<uint64_t>(*ch.runtime());
    ASSERT_OK(has) << t;
    EXPECT_EQ(*has, 1u) << t;
  }
}

// Rows that must not be lost wait for the server's write; others are
// acknowledged once buffered. The setting travels once, replacing the client's.
TEST_P(ChClientModes, StoredInsertsWaitForTheServer) {
  auto ch = make();
  db::JobStatus row;
  row.id = random_uuid();
  row.time = at(1'765'000'000'000'000'000);
  for (const auto& [ack, wait] : {std::pair{InsertAck::Stored, "1"}, std::pair{InsertAck::Buffered, "0"}}) {
    ASSERT_TRUE(ch.insert<db::JobStatus>("job_status", std::span(&row, 1), ack));
    const auto last = requests().back();
    int seen = 0;
    for (const auto& kv : last["params"]) seen += kv[0] == "wait_for_async_insert";
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(param(last, "wait_for_async_insert"), wait);
  }
  ASSERT_TRUE(ch.query("SELECT ?").bind(uint64_t{1}).wait_for_insert().execute(*ch.runtime()));
  EXPECT_EQ(param(requests().back(), "wait_for_async_insert"), "1");
}

TEST_P(ChClientModes, RequestsCarryUserSettingsAndProtocol) {
  auto ch = make();
  ASSERT_TRUE(ch.query("SELECT ?").bind(uint64_t{123456789}).fetch_one<uint64_t>(*ch.runtime()));
  const auto reqs = requests();
  ASSERT_FALSE(reqs.empty());
  const auto& last = reqs.back();
  EXPECT_EQ(last["header_user"], testing::ROLE_NAME);
  EXPECT_EQ(param(last, "database"), testing::DATABASE);
  EXPECT_EQ(param(last, "async_insert"), "1");
  EXPECT_EQ(param(last, "wait_for_async_insert"), "0");
  EXPECT_EQ(param(last, "output_format_arrow_compression_method"), "zstd");
  EXPECT_EQ(param(last, "param_p0"), "123456789");
  EXPECT_EQ(param(last, "compress"), GetParam().compressed ? "1" : "<absent>");
  const bool local = GetParam().typ == env::EnvType::Local;
  EXPECT_EQ(param(last, "log_comment"), local ? fmt::format("pid={}", ::getpid()) : "<absent>");
  if (GetParam().via) {
    EXPECT_THAT(last["via"].get<std::string>(), HasSubstr(GetParam().via));
  } else {
    EXPECT_TRUE(last["via"].is_null());
  }
  const bool https = GetParam().typ == env::EnvType::Kubernetes;
  EXPECT_EQ(last["cert_auth"], https ? nlohmann::json("on") : nlohmann::json());
}

TEST_P(ChClientModes, ClientsOfAProcessShareOneConnection) {
  // Queries and an insert from two clients, one of them after its runtime
  // was dropped, reach the server on one connection.
  auto a = make();
  auto b = make();
  const size_t from = client_ports().size();
  for (int i = 0; i < 3; ++i) ASSERT_OK(a.query("SELECT 1").execute(*a.runtime()));
  ASSERT_TRUE(b.query("SELECT ?").bind(uint64_t{7}).fetch_one<uint64_t>(*b.runtime()));
  db::Resource r;
  ASSERT_TRUE(b.insert<db::Resource>("resources", std::span(&r, 1)));
  a.pre_fork();
  ASSERT_OK(a.query("SELECT 2").execute(*a.runtime()));

  const auto ports = client_ports();
  ASSERT_GE(ports.size(), from + 6);
  const std::vector<std::string> seen(ports.begin() + static_cast<long>(from), ports.end());
  EXPECT_THAT(seen, ::testing::Each(seen.front()));
}

TEST_P(ChClientModes, ForkedChildOpensItsOwnConnectionAndLeavesTheParents) {
  auto ch = make();
  ASSERT_OK(ch.query("SELECT 1").execute(*ch.runtime()));
  const size_t from = client_ports().size() - 1;
  ch.pre_fork();
  auto [rc, err] = in_child([&] {
    for (int i = 0; i < 2; ++i) {
      if (!ch.query("SELECT 2").execute(*ch.runtime())) return 1;
    }
    return 0;
  });
  ASSERT_EQ(rc, 0) << err;
  ASSERT_OK(ch.query("SELECT 3").execute(*ch.runtime()));

  const auto ports = client_ports();
  ASSERT_EQ(ports.size(), from + 4);
  const std::string parent = ports[from], child = ports[from + 1];
  EXPECT_NE(child, parent);
  EXPECT_EQ(ports[from + 2], child);
  EXPECT_EQ(ports[from + 3], parent);
}

INSTANTIATE_TEST_SUITE_P(Peer, ChClientModes, ::testing::ValuesIn(MODES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Queries and inserts over plain HTTP.

class ChClientPlain : public ::testing::Test {
 protected:
  ChClientSync ch =
      ChClientSync::create(peer().role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer().front_port)))
          .value();
};

TEST_F(ChClientPlain, JobInsertStatementAssignsTheNextSerialOfTheDay) {
  // The job record's first row: the server numbers the job within its day.
  const char* insert_job =
      "INSERT INTO job_status (date, serial, id, external_id, start_time, time, project_uri, branch, user_id, "
      "git_hash, quon_version)SELECT ?, (SELECT max(serial) FROM job_status FINAL WHERE date = ?) + 1, ?, ?, "
      "fromUnixTimestamp64Nano(?), fromUnixTimestamp64Nano(?), ?, ?, ?, ?, ?SETTINGS insert_deduplicate = 0";
  const db::Date day = std::chrono::sys_days(std::chrono::year(2031) / 1 / 9);
  std::vector<db::Uuid> ids;
  for (int i = 0; i < 2; ++i) {
    const db::Uuid id = random_uuid();
    ids.push_back(id);
    auto r = ch.query(insert_job)
                 .bind(day)
                 .bind(day)
                 .bind(id)
                 .bind(std::string("github:1"))
                 .bind(int64_t{1'900'000'000'000'000'000})
                 .bind(int64_t{1'900'000'000'000'000'001})
                 .bind("gitlab.example/group/project")
                 .bind(HOSTILE)
                 .bind("user")
                 .bind("abc123")
                 .bind("1.2.3")
                 .execute(*ch.runtime());
    ASSERT_OK(r);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto serial =
        ch.query("SELECT serial FROM job_status FINAL WHERE id = ?").bind(ids[i]).fetch_one<uint64_t>(*ch.runtime());
    ASSERT_OK(serial);
    EXPECT_EQ(*serial, i + 1);
  }
  auto job = ch.query("SELECT ?fields FROM job_status FINAL WHERE id = ?")
                 .bind(ids[1])
                 .fetch_one<db::JobStatus>(*ch.runtime());
  ASSERT_OK(job);
  EXPECT_EQ(job->branch, HOSTILE);
  EXPECT_EQ(job->pretty(), "j0109.2");
  EXPECT_EQ(job->start_time, at(1'900'000'000'000'000'000));
}

TEST_F(ChClientPlain, FetchOneTakesTheFirstRowAndReportsNoRowWithoutLogging) {
  log::Capture capture;
  auto first = ch.query("SELECT number FROM numbers(5) ORDER BY number DESC").fetch_one<uint64_t>(*ch.runtime());
  ASSERT_OK(first);
  EXPECT_EQ(*first, 4u);
  auto none = ch.query("SELECT ?fields FROM spans WHERE id = ?").bind(uint64_t{0}).fetch_one<db::Span>(*ch.runtime());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "Database error: no rows returned by a query that expected to return at least one row");
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(ChClientPlain, ResultThatDoesNotFitTheRowIsRefused) {
  auto wrong_type = ch.query("SELECT 'x' AS v").fetch_one<uint64_t>(*ch.runtime());
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().db()->kind(), ChError::Kind::SchemaMismatch);
  auto wrong_cols = ch.query("SELECT id, name FROM spans").fetch_all<db::Span>(*ch.runtime());
  ASSERT_FALSE(wrong_cols);
  EXPECT_EQ(wrong_cols.error().db()->kind(), ChError::Kind::SchemaMismatch);
  // Columns in another order are matched by name.
  auto reordered =
      ch.query("SELECT * EXCEPT (id, job_id), id, job_id FROM spans LIMIT 1").fetch_all<db::Span>(*ch.runtime());
  EXPECT_OK(reordered);
}

TEST_F(ChClientPlain, InsertIntoTableThatLacksAColumnFailsBeforeSendingAndLogs) {
  ASSERT_OK(ch.query("CREATE TABLE IF NOT EXISTS spans_narrow (job_id UUID, id UInt64) ENGINE = Memory")
                .execute(*ch.runtime()));
  // An address with user information is logged without it.
  auto secret = ChClientSync::create(
      peer().role(env::EnvType::DockerCompose, fmt::format("http://admin:s3cret@127.0.0.1:{}", peer().front_port)));
  ASSERT_OK(secret);
  const size_t before = requests().size();
  log::Capture capture;
  db::Span s;
  auto r = secret->insert<db::Span>("spans_narrow", std::span(&s, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().db()->kind(), ChError::Kind::SchemaMismatch);
  EXPECT_THAT(r.error().to_string(), HasSubstr("Database error: schema mismatch: row type Span does not fit table "
                                               "`spans_narrow` (fields without a column: resource_id, parent_id"));
  // Only the table's description was asked for; no insert went out.
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), before + 1);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = events[0];
  EXPECT_EQ(ev.level, log::ERROR);
  EXPECT_EQ(ev.target, "quon_api::db::ch_client");
  EXPECT_EQ(ev.message, fmt::format("DB insert failed on http://127.0.0.1:{} as collector: {}", peer().front_port,
                                    r.error().db()->to_string()));
}

TEST_F(ChClientPlain, InsertChecksColumnsAndTypesAgainstTheTable) {
  auto rt = ch.runtime();
  struct Case {
    const char* ddl;
    const char* expect;
  };
  const Case cases[] = {
      // A MATERIALIZED column among the fields cannot be written.
      {"CREATE TABLE IF NOT EXISTS res_mat (id UUID, short_id String, hostname String, pid UInt32, framework String, "
       "app_name String, ip_addr String MATERIALIZED 'x', create_time DateTime64(9), pod_name String, image_tag "
       "String, "
       "attribs Map(String, String)) ENGINE = Memory",
       "fields naming materialized or alias columns: ip_addr"},
      // A column without a default that the row does not fill.
      {"CREATE TABLE IF NOT EXISTS res_extra (id UUID, short_id String, hostname String, pid UInt32, framework String, "
       "app_name String, ip_addr String, create_time DateTime64(9), pod_name String, image_tag String, "
       "attribs Map(String, String), owner String) ENGINE = Memory",
       "columns without a default missing from the row: owner"},
      // A column type that does not take the field: refused while writing the row.
      {"CREATE TABLE IF NOT EXISTS res_type (id UUID, short_id String, hostname String, pid UInt64, framework String, "
       "app_name String, ip_addr String, create_time DateTime64(9), pod_name String, image_tag String, "
       "attribs Map(String, String)) ENGINE = Memory",
       "pid"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(ch.query(c.ddl).execute(*rt));
    const std::string table = std::string(c.ddl).substr(27, std::string(c.ddl).find(' ', 27) - 27);
    db::Resource r;
    auto res = ch.insert<db::Resource>(table, std::span(&r, 1));
    ASSERT_FALSE(res) << table;
    EXPECT_THAT(res.error().to_string(), HasSubstr(c.expect)) << table;
  }
  // An empty batch still checks the table and succeeds.
  EXPECT_TRUE(ch.insert<db::Resource>("resources", std::span<const db::Resource>()));
  // A table name that cannot be written.
  auto bad = ch.insert<db::Resource>(std::string_view("", 0), std::span<const db::Resource>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Database error: error escaping table name: empty identifier");
  // A date that a Date column cannot hold fails the insert.
  db::JobStatus old;
  old.date = std::chrono::sys_days(std::chrono::year(1969) / 12 / 31);
  auto early = ch.insert<db::JobStatus>("job_status", std::span(&old, 1));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().db()->kind(), ChError::Kind::RowBinary);
}

TEST_F(ChClientPlain, TableIsDescribedOncePerProcess) {
  const std::string table = fmt::format("resources_{}", ::getpid());
  ASSERT_OK(ch.query(fmt::format("CREATE TABLE {} AS resources", table)).execute(*ch.runtime()));
  auto other = ChClientSync::create(ch.client.config()).value();
  db::Resource r;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ch.insert<db::Resource>(table, std::span(&r, 1)));
  ASSERT_TRUE(other.insert<db::Resource>(table, std::span(&r, 1)));
  EXPECT_EQ(describes(table), 1);
}

// Described ahead, the table's first insert (here, in a child forked after)
// makes one request; a table that is not there is the description's error.
TEST_F(ChClientPlain, TableDescribedAheadIsNotDescribedAgainByItsInserts) {
  const std::string table = fmt::format("resources_ahead_{}", ::getpid());
  ASSERT_OK(ch.query(fmt::format("CREATE TABLE {} AS resources", table)).execute(*ch.runtime()));
  ASSERT_OK(ch.client.describe_for_insert(*ch.runtime(), table));
  EXPECT_EQ(describes(table), 1);
  auto [rc, err] = in_child([&] {
    auto child = ChClientSync::create(ch.client.config()).value();
    db::Resource r;
    return child.insert<db::Resource>(table, std::span(&r, 1)) ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << err;
  EXPECT_EQ(describes(table), 1);

  log::Capture quiet(log::CRITICAL);
  auto missing = ch.client.describe_for_insert(*ch.runtime(), fmt::format("no_such_table_{}", ::getpid()));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), HasSubstr("no_such_table_"));
}

TEST_F(ChClientPlain, LargeInsertSpansSeveralCompressedBlocks) {
  // About 2 MB of rows: the request body holds more than one 1 MiB block.
  const db::Uuid job = random_uuid();
  std::vector<db::Span> rows(10000);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].job_id = job;
    rows[i].id = i + 2;
    rows[i].name = fmt::format("{:0>180}", i);
  }
  ASSERT_TRUE(ch.insert<db::Span>("spans", rows));
  auto n = ch.query("SELECT count() FROM spans WHERE job_id = ? AND length(name) = 180")
               .bind(job)
               .fetch_one<uint64_t>(*ch.runtime());
  ASSERT_OK(n);
  EXPECT_EQ(*n, rows.size());
}

TEST_F(ChClientPlain, PlaceholderCountMustMatchTheValues) {
  auto rt = ch.runtime();
  auto few = ch.query("SELECT ?, ?").bind(uint8_t{1}).execute(*rt);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().db()->kind(), ChError::Kind::InvalidParams);
  auto many = ch.query("SELECT '?'").bind(uint8_t{1}).execute(*rt);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().db()->kind(), ChError::Kind::InvalidParams);
}

TEST(ChQueryText, PlaceholdersBecomeTypedParameters) {
  const BoundValue v[] = {bind_value(std::string_view("a")), bind_value(uint32_t{7})};
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT ?fields FROM t WHERE a = ? AND b = ?",
       "SELECT `x`,`y` FROM t WHERE a = {p0:String} AND b = {p1:UInt32}"},
      {"SELECT '?', \"?\", `?`, ? -- ?\n, ? /* ? */",
       "SELECT '?', \"?\", `?`, {p0:String} -- ?\n, {p1:UInt32} /* ? */"},
      {"SELECT 'it\\'s ?', ?, ?", "SELECT 'it\\'s ?', {p0:String}, {p1:UInt32}"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_query(c.sql, "`x`,`y`", v).value(), c.want) << c.sql;

  EXPECT_EQ(bind_value(std::string_view("a\\b\tc\nd'")).text, "a\\\\b\\tc\\nd'");
  EXPECT_EQ(bind_value(db::UtcTime(std::chrono::nanoseconds(-1))).text, "1969-12-31 23:59:59.999999999");
  EXPECT_EQ(bind_value(int64_t{-5}).type, "Int64");
  EXPECT_EQ(quote_identifier("we`ird\\name").value(), "`we\\`ird\\\\name`");
}

// ---------------------------------------------------------------------------
// Building the client for each environment.

TEST(ChClientBuild, EnvironmentsChooseTransportAndSettings) {
  const Peer& p = peer();
  struct Case {
    env::EnvType typ;
    std::string addr;
    std::string url;
    HttpVersion version;
    bool compression;
    bool keepalive;
  };
  const Case cases[] = {
      {env::EnvType::DockerCompose, "ch:8123", "http://ch:8123", HttpVersion::Auto, true, false},
      {env::EnvType::Kubernetes, "http://ch:8123", "http://ch:8123", HttpVersion::Auto, true, false},
      // An upper-case scheme is no https address: it goes unchanged to the plain transport.
      {env::EnvType::Kubernetes, "HTTPS://ch:8443", "HTTPS://ch:8443", HttpVersion::Auto, true, false},
      {env::EnvType::Kubernetes, "https://ch:8443", "https://ch:8443", HttpVersion::Http2OrHttp11, true, true},
      // The local environment does not look at the scheme.
      {env::EnvType::Local, "https://ch:8443", "https://ch:8443", HttpVersion::Http2Only, false, true},
      {env::EnvType::Local, "localhost:29111/clickhouse", "localhost:29111/clickhouse", HttpVersion::Http2Only, false,
       true},
  };
  for (const Case& c : cases) {
    auto ch = ChClient::create(p.role(c.typ, c.addr, ""));
    ASSERT_OK(ch) << c.addr;
    const auto hc = ch->client();
    EXPECT_EQ(hc->url, c.url);
    EXPECT_EQ(hc->http.version, c.version) << c.addr;
    EXPECT_EQ(hc->compression, c.compression) << c.addr;
    EXPECT_EQ(hc->http.tcp_keepalive.has_value(), c.keepalive) << c.addr;
    EXPECT_EQ(hc->http.max_idle, 5s);
    EXPECT_EQ(hc->user, "collector");
    EXPECT_EQ(hc->database, "");
    EXPECT_EQ(hc->validation, true);
    std::vector<std::pair<std::string, std::string>> settings = {
        {"async_insert", "1"}, {"wait_for_async_insert", "0"}, {"output_format_arrow_compression_method", "zstd"}};
    if (c.typ == env::EnvType::Local) settings.emplace_back("log_comment", fmt::format("pid={}", ::getpid()));
    EXPECT_EQ(hc->settings, settings) << c.addr;
    const bool https = c.version == HttpVersion::Http2OrHttp11;
    EXPECT_EQ(hc->http.headers,
              https ? std::vector<std::string>{"X-ClickHouse-SSL-Certificate-Auth: on"} : std::vector<std::string>{});
  }
  auto no_tls_role = p.role(env::EnvType::Kubernetes, "https://ch:8443");
  no_tls_role.tls = nullptr;
  auto no_tls = ChClientSync::create(no_tls_role);
  ASSERT_FALSE(no_tls);
  EXPECT_EQ(no_tls.error().to_string(), "IO error: TLS config required for secure mode");
}

TEST(ChClientBuild, StalledOrAbsentServerGivesAnError) {
  // A socket that listens and never answers: the kernel completes the
  // connection, the request goes out, no byte comes back.
  const Peer& p = peer();  // started first, so no child of it inherits the socket
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ChTimeouts quick;
  quick.stall = 1s;  // a stall is noticed only once earlier traffic has left libcurl's speed window
  quick.total = 1500ms;
  auto ch =
      ChClientSync::create(p.role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", ntohs(a.sin_port))), quick);
  ASSERT_OK(ch);
  auto r = ch->query("SELECT 1").execute(*ch->runtime());
  ::close(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database connection timed out: TimedOut");

  // Nothing listens there any more: the connection is refused.
  auto refused = ch->query("SELECT 1").execute(*ch->runtime());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("Database connection failed: "));
  EXPECT_THAT(refused.error().to_string(), HasSubstr("Couldn't connect to server"));
}

TEST(ChClientBuild, TlsServerFromAnotherAuthorityIsRefused) {
  // A role whose CA did not sign the server's certificate.
  const auto dir = testing::fs::temp_directory_path() / fmt::format("quon-ch-pki-{}", ::getpid());
  testing::make_pki(dir);
  auto role = peer().role(env::EnvType::Kubernetes, fmt::format("https://127.0.0.1:{}", peer().tls_port));
  role.tls = std::make_shared<const env::TlsClient>(env::TlsClient::load(dir / "client").value());
  testing::fs::remove_all(dir);
  auto ch = ChClientSync::create(role);
  ASSERT_OK(ch);
  auto r = ch->query("SELECT 1").execute(*ch->runtime());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), HasSubstr("Database connection failed: "));
  EXPECT_THAT(r.error().to_string(), HasSubstr("SSL"));
}

// ---------------------------------------------------------------------------
// Fork.

TEST(ChClientFork, ChildRebuildsOnceAndOldQueriesKeepTheirClient) {
  // The local environment stamps each request with the id of the process
  // that built the client ("log_comment"), which shows which client served it.
  auto ch = ChClientSync::create(peer().role(env::EnvType::Local, fmt::format("http://127.0.0.1:{}", peer().h2c_port)));
  ASSERT_OK(ch);
  ASSERT_OK(ch->query("SELECT 1").execute(*ch->runtime()));
  const pid_t parent = ::getpid();
  auto made_before = ch->query("SELECT ?").bind(uint8_t{1});
  const auto parent_client = ch->client.client();
  ch->pre_fork();

  auto [rc, err] = in_child([&] {
    auto before = std::move(made_before).execute(*ch->runtime());  // made before the fork: the parent's client
    const auto c1 = ch->client.client();
    const auto c2 = ch->client.client();
    auto after = ch->query("SELECT 2").execute(*ch->runtime());
    if (!before) std::fprintf(stderr, "before: %s\n", before.error().to_string().c_str());
    if (!after) std::fprintf(stderr, "after: %s\n", after.error().to_string().c_str());
    if (!before || !after) return 1;
    if (c1 != c2 || c1 == parent_client) return 2;
    if (ch->client.pid() != ::getpid() || ch->runtime()->pid() != ::getpid()) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0) << err;
  const std::string notice = fmt::format("[ChClient] fork detected: old_pid={} new_pid=", parent);
  EXPECT_EQ(err.find(notice), 0u) << err;
  EXPECT_EQ(err.find(notice, 1), std::string::npos) << "printed more than once: " << err;

  const auto reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  const auto& before = reqs[reqs.size() - 2];
  const auto& after = reqs[reqs.size() - 1];
  EXPECT_EQ(param(before, "log_comment"), fmt::format("pid={}", parent));
  EXPECT_NE(param(after, "log_comment"), fmt::format("pid={}", parent));
  EXPECT_THAT(err, HasSubstr(param(after, "log_comment").substr(4)));

  // The parent goes on with its own client and a fresh runtime.
  EXPECT_EQ(ch->client.client(), parent_client);
  EXPECT_OK(ch->query("SELECT 3").execute(*ch->runtime()));
}

TEST_F(ChClientPlain, ChildInsertsWithTheColumnsItsParentLearnt) {
  const std::string table = fmt::format("resources_fork_{}", ::getpid());
  ASSERT_OK(ch.query(fmt::format("CREATE TABLE {} AS resources", table)).execute(*ch.runtime()));
  db::Resource r;
  ASSERT_TRUE(ch.insert<db::Resource>(table, std::span(&r, 1)));
  ch.pre_fork();
  auto [rc, err] = in_child([&] {
    // The parent's client, and one made in the child.
    auto made = ChClientSync::create(ch.client.config());
    if (!made || !ch.insert<db::Resource>(table, std::span(&r, 1))) return 1;
    return made->insert<db::Resource>(table, std::span(&r, 1)) ? 0 : 2;
  });
  ASSERT_EQ(rc, 0) << err;
  EXPECT_EQ(describes(table), 1);
}

TEST_F(ChClientPlain, ChangedTableIsDescribedAgainAfterAFailedInsert) {
  const std::string table = fmt::format("resources_renamed_{}", ::getpid());
  auto exec = [&](const std::string& sql) { ASSERT_OK(ch.query(sql).execute(*ch.runtime())) << sql; };
  exec(fmt::format("CREATE TABLE {} AS resources", table));
  db::Resource r;
  ASSERT_TRUE(ch.insert<db::Resource>(table, std::span(&r, 1)));
  ASSERT_EQ(describes(table), 1);

  // The server refuses the insert that names the old column; the next one
  // learns the table anew and fails before sending, as the row does not fit.
  exec(fmt::format("ALTER TABLE {} RENAME COLUMN pod_name TO pod", table));
  auto refused = ch.insert<db::Resource>(table, std::span(&r, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().db()->kind(), ChError::Kind::BadResponse);
  EXPECT_EQ(describes(table), 1);
  auto misfit = ch.insert<db::Resource>(table, std::span(&r, 1));
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error().db()->kind(), ChError::Kind::SchemaMismatch);
  EXPECT_EQ(describes(table), 2);

  exec(fmt::format("ALTER TABLE {} RENAME COLUMN pod TO pod_name", table));
  EXPECT_TRUE(ch.insert<db::Resource>(table, std::span(&r, 1)));
  EXPECT_EQ(describes(table), 3);
}

TEST(ChClientFork, PreForkDropsTheRuntimeAndTheNextUseBuildsAnother) {
  auto ch =
      ChClientSync::create(peer().role(env::EnvType::DockerCompose, fmt::format("127.0.0.1:{}", peer().front_port)));
  ASSERT_OK(ch);
  const auto first = ch->runtime();
  EXPECT_EQ(ch->runtime(), first);
  ASSERT_OK(ch->query("SELECT 1").execute(*first));
  ch->pre_fork();
  const auto second = ch->runtime();
  EXPECT_NE(second, first);
  // A caller still holding the old runtime may finish with it.
  EXPECT_OK(ch->query("SELECT 1").execute(*first));
  EXPECT_OK(ch->query("SELECT 1").execute(*second));

  ch->pre_fork();
  auto [rc, err] = in_child([&] {
    const auto rt = ch->runtime();
    if (rt->pid() != ::getpid()) return 1;
    return ch->query("SELECT 1").execute(*rt) ? 0 : 2;
  });
  EXPECT_EQ(rc, 0) << err;
}

}  // namespace
}  // namespace quon::api

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quon::api::PeerEnvironment);
  return RUN_ALL_TESTS();
}
