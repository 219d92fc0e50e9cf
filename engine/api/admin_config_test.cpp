// Admin configuration documents, and the `configs` rows they come in, read
// from a real ClickHouse engine (libchdb behind the test front).
#include "api/admin_config.hpp"

#include <chrono>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing/ch_peer.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/small_stack.hpp"

namespace quon::api {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using testing::Peer;

// The least a selector can be in object form: all three sections present, none setting anything.
const char* const EMPTY_SELECTOR = R"({"pre_merge": {}, "post_merge": {}, "canary": {}})";

// Both arguments are inserted as raw JSON, so a test can put a wrong type in either place: "[]" as
// projects gives {"global": ..., "projects": []}. Doubled braces are literal ones for fmt.
std::string doc_with_global(std::string_view global, std::string_view projects = "{}") {
  return fmt::format(R"({{"global": {}, "projects": {}}})", global, projects);
}

// Only global.pre_merge varies, which leaves the rest of the document valid and lets a fault come
// from `admin` alone.
std::string doc_with_pre_merge(std::string_view admin) {
  return doc_with_global(fmt::format(R"({{"pre_merge": {}, "post_merge": {{}}, "canary": {{}}}})", admin));
}

// Each result is compared as a whole map, so a value that lands in the wrong section or field
// fails the case just as a lost one does.
TEST(AdminConfigDocument, ValidDocumentsAndWhatTheySet) {
  struct Case {
    std::string name;
    std::string json;
    AdminConfigMap expected;
  };
  // Every optional is empty here, which is what empty sections and null values must both produce.
  AdminConfigMap none;
  auto pre = [](AdminConfig c) {
    AdminConfigMap m;
    m.global.pre_merge = c;
    return m;
  };
  // All eight fields are set, and the bools alternate between true and false, so two neighbouring
  // fields exchanged by the reader would show.
  AdminConfig all;
  all.skip_redundant = true;
  all.optimize_registries = false;
  all.adaptive_parallelization = true;
  all.work_stealing = false;
  // The largest uint64_t, 2^64 - 1. One more is among the refused documents of the next test.
  all.processes_per_node = 18446744073709551615ull;
  all.track_caches = true;
  all.track_mutable_globals = false;
  all.always_coverage = true;
  AdminConfigMap projects;
  projects.global.canary.work_stealing = false;
  projects.projects["gitlab.example/a"].post_merge.track_caches = true;
  // A project whose sections are all empty still gets its own entry in the map, so the expected
  // map needs one as well.
  projects.projects["gitlab.example/b"] = {};

  // The unknown members stand at document, selector and section level. In the array case, position
  // 0 sets skip_redundant, position 4 sets processes_per_node to 8 and position 7 sets
  // always_coverage to false; its three sections also mix the array and object forms, which the
  // reader decides for each record separately.
  const Case cases[] = {
      {"empty sections change nothing", doc_with_global(EMPTY_SELECTOR), none},
      {"every key", doc_with_pre_merge(R"({"skip_redundant": true, "optimize_registries": false,
           "adaptive_parallelization": true, "work_stealing": false, "processes_per_node": 18446744073709551615,
           "track_caches": true, "track_mutable_globals": false, "always_coverage": true})"),
       pre(all)},
      {"exclude_redundant sets skip_redundant", doc_with_pre_merge(R"({"exclude_redundant": true})"),
       pre(AdminConfig{.skip_redundant = true})},
      {"null is not set", doc_with_pre_merge(R"({"always_coverage": null, "processes_per_node": null})"), none},
      {"processes_per_node is kept", doc_with_pre_merge(R"({"processes_per_node": 8})"),
       pre(AdminConfig{.processes_per_node = 8})},
      {"minus zero is zero", doc_with_pre_merge(R"({"processes_per_node": -0})"),
       pre(AdminConfig{.processes_per_node = 0})},
      {"unknown members are skipped",
       R"({"version": [1, {"x": {}}], "global": {"pre_merge": {"future": {"a": [true]}, "track_caches": false},
           "post_merge": {}, "canary": {}, "note": "x"}, "projects": {}})",
       pre(AdminConfig{.track_caches = false})},
      {"records as arrays",
       R"([[[true, null, null, null, 8, null, null, false], {}, [null, null, null, null, null, null, null, null]],
           {}])",
       pre(AdminConfig{.skip_redundant = true, .processes_per_node = 8, .always_coverage = false})},
      {"projects by URI",
       doc_with_global(R"({"pre_merge": {}, "post_merge": {}, "canary": {"work_stealing": false}})",
                       fmt::format(R"({{"gitlab.example/a": {{"pre_merge": {{}}, "post_merge": {{"track_caches": true}},
                           "canary": {{}}}}, "gitlab.example/b": {}}})",
                                   EMPTY_SELECTOR)),
       projects},
  };
  // The trace names the failing case. ASSERT_OK leaves the test at once, because dereferencing a
  // failed result on the next line would be invalid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_admin_config(c.json);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.expected);
  }
}

// Each document has one fault at some level: a missing or repeated name, a wrong type, a number
// out of range, a wrong array length or broken JSON text.
TEST(AdminConfigDocument, AnyFaultRejectsTheWholeDocument) {
  // Messages are matched in part because syntax errors carry the parser's own wording. The number
  // 18446744073709551616 is one past the largest u64 and arrives as floating point, so its case
  // pins only the expected type and not how the number is printed.
  const struct {
    std::string json;
    const char* message;  // part of the error's text
  } cases[] = {
      {R"({"global": {"pre_merge": {}, "post_merge": {}}, "projects": {}})", "missing field `canary`"},
      {doc_with_global(EMPTY_SELECTOR, fmt::format(R"({{"p": {{"pre_merge": {{}}, "canary": {{}}}}}})")),
       "missing field `post_merge`"},
      {fmt::format(R"({{"global": {}}})", EMPTY_SELECTOR), "missing field `projects`"},
      {R"({"projects": {}})", "missing field `global`"},
      {doc_with_pre_merge(R"({"skip_redundant": true, "exclude_redundant": true})"),
       "duplicate field `skip_redundant`"},
      {doc_with_pre_merge(R"({"work_stealing": true, "work_stealing": true})"), "duplicate field `work_stealing`"},
      {R"({"global": {"pre_merge": {}, "post_merge": {}, "canary": {}}, "global": {"pre_merge": {}, "post_merge": {},
          "canary": {}}, "projects": {}})",
       "duplicate field `global`"},
      {doc_with_pre_merge(R"({"processes_per_node": -1})"), "invalid value: integer `-1`, expected u64"},
      {doc_with_pre_merge(R"({"processes_per_node": 1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {doc_with_pre_merge(R"({"processes_per_node": 18446744073709551616})"), "expected u64"},
      {doc_with_pre_merge(R"({"processes_per_node": "8"})"), "invalid type: string \"8\", expected u64"},
      {doc_with_pre_merge(R"({"skip_redundant": "yes"})"), "invalid type: string \"yes\", expected a boolean"},
      {doc_with_pre_merge(R"({"track_caches": 1})"), "invalid type: integer `1`, expected a boolean"},
      {doc_with_pre_merge(R"([true, null, null, null, 8, null, null])"),
       "invalid length 7, expected struct AdminConfig with 8 elements"},
      {doc_with_pre_merge(R"([true, null, null, null, 8, null, null, null, null])"), "struct AdminConfig"},
      {doc_with_pre_merge(R"([true, null, null, null, true, null, null, null])"), "expected u64"},
      {doc_with_global(R"([{}, {}])"), "invalid length 2, expected struct ConfigSelector with 3 elements"},
      {fmt::format("[{}]", EMPTY_SELECTOR), "invalid length 1, expected struct AdminConfigMap with 2 elements"},
      {doc_with_global(R"("pre_merge")"), "expected struct ConfigSelector"},
      {doc_with_global(EMPTY_SELECTOR, "[]"), "invalid type: sequence, expected a map"},
      {doc_with_global(EMPTY_SELECTOR, R"({"p": null})"), "invalid type: null, expected struct ConfigSelector"},
      {"null", "expected struct AdminConfigMap"},
      {"", "parse error"},
      {doc_with_global(EMPTY_SELECTOR) + " x", "parse error"},
      {R"({"global": {"pre_merge": {)", "parse error"},
  };
  // The document itself serves as the trace, since these cases have no names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = parse_admin_config(c.json);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.message));
  }
}

TEST(AdminConfigDocument, DeeplyNestedUnknownValueIsSkippedWithoutExhaustingTheStack) {
  // Read on a small stack: recursion once per level would overflow it.
  const size_t depth = 20'000;
  // Depth 2 would give [[]], with the innermost array empty.
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  std::string nested_objects;
  // Each round opens one more object, so depth 2 gives {"a":{"a":1}} once the value and the
  // closing braces follow. The same name at every level is no duplicate, since each object has its
  // own set of names.
  for (size_t i = 0; i < depth; ++i) nested_objects += R"({"a":)";
  nested_objects += "1" + std::string(depth, '}');
  const std::string doc =
      fmt::format(R"({{"x": {}, "y": {}, "global": {}, "projects": {{}}}})", deep, nested_objects, EMPTY_SELECTOR);
  // The text is built outside; parsing it, walking the tree and destroying the tree all happen
  // within the call and so on the small stack.
  quon::testing::run_on_small_stack([&] {
    auto got = parse_admin_config(doc);
    ASSERT_OK(got);
    // Equality with an empty map shows that neither deep member left a trace in the result.
    EXPECT_EQ(*got, AdminConfigMap{});
  });
}

TEST(AdminConfigDocument, RowWithoutValueEntryIsRefused) {
  Config row;
  row.type = "admin_config";
  // The document is valid but stored under another key, so the missing key is the only reason to
  // refuse the row.
  row.data = {{"other", doc_with_global(EMPTY_SELECTOR)}};
  auto missing = parse_admin_config_row(row);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing entry `value`");
  // The same row is accepted once the key exists, and the entry beside it has no influence.
  row.data["value"] = doc_with_pre_merge(R"({"always_coverage": true})");
  auto got = parse_admin_config_row(row);
  ASSERT_OK(got);
  EXPECT_EQ(got->global.pre_merge.always_coverage, true);
}

// ---------------------------------------------------------------------------
// Against the engine.

class AdminConfigStore : public testing::ChStoreTest {
 protected:
  static void SetUpTestSuite() {
    // The base class goes first because ch_ is used right after it.
    ChStoreTest::SetUpTestSuite();
    // As a deployment defines the table; this system only reads it.
    Peer::check(ch_->query("CREATE TABLE IF NOT EXISTS configs (type String, name String, "
                           "data Map(String, String), admin_id String, time DateTime64(9, 'UTC')) "
                           "ENGINE = MergeTree ORDER BY (type, time)")
                    .execute(*ch_->runtime()));
  }
  // at_s is an offset in seconds from a fixed instant, so a row with 20 is newer than one with 10
  // whatever the clock says.
  static Config row(std::string type, std::string value, int64_t at_s) {
    Config c;
    c.type = std::move(type);
    c.name = "written by a test";
    // A second entry makes the comparison of whole rows cover a map with more than one key.
    c.data = {{"value", std::move(value)}, {"comment", "x"}};
    c.admin_id = "admin";
    c.time = db::UtcTime(seconds(1'800'000'000 + at_s));
    return c;
  }

  static void insert(std::vector<Config> rows) { ChStoreTest::insert("configs", rows); }
};

TEST_F(AdminConfigStore, NewestRowOfTheTypeIsInForce) {
  const Config older = row("admin_config", doc_with_pre_merge(R"({"skip_redundant": false})"), 10);
  const Config newer = row("admin_config", doc_with_pre_merge(R"({"skip_redundant": true})"), 20);
  // Newest overall, but of another type.
  const Config other = row("admin_config_v2", "{}", 30);
  // The older row is written last, so a query that followed the order of insertion instead of
  // `time` would return the wrong one.
  insert({newer, other});
  insert({older});

  auto got = get_config(*ch_->runtime(), ch_->client, ADMIN_CONFIG_TYPE);
  ASSERT_OK(got);
  // Compares every column, which also checks that the row is decoded without loss.
  EXPECT_EQ(*got, newer);
  auto map = parse_admin_config_row(*got);
  ASSERT_OK(map);
  EXPECT_EQ(map->global.pre_merge.skip_redundant, true);
}

TEST_F(AdminConfigStore, TypeWithoutRowsIsNotFound) {
  insert({row("admin_config", "{}", 1)});
  // A longer name, a pattern, a text with quotes that would match everything if pasted into the
  // query, and the empty text: each must be compared literally and so miss the stored
  // "admin_config".
  for (const char* type : {"admin_configs", "admin%", "admin_config' OR '1'='1", ""}) {
    SCOPED_TRACE(type);
    auto got = get_config(*ch_->runtime(), ch_->client, type);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::not_found());
  }
}

// Two ways to fail that must not look like NotFound: a row that cannot be decoded, and a server
// that does not answer.
TEST_F(AdminConfigStore, TableThatDoesNotFitTheRowIsADbError) {
  Peer::check(ch_->query("CREATE TABLE IF NOT EXISTS configs_narrow (type String, time DateTime64(9, 'UTC')) "
                         "ENGINE = MergeTree ORDER BY time")
                  .execute(*ch_->runtime()));
  // With a matching row present, the failure below cannot come from an empty result.
  Peer::check(ch_->query("INSERT INTO configs_narrow VALUES ('admin_config', now64(9))").execute(*ch_->runtime()));
  // Queries directly because get_config names its table itself. The result lacks the columns name,
  // data and admin_id.
  auto got = ch_->query("SELECT * FROM configs_narrow WHERE type = ? ORDER BY time DESC LIMIT 1")
                 .bind("admin_config")
                 .fetch_one<Config>(*ch_->runtime());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Db);

  // Static because role.def below stores its address.
  static const env::RoleDef def{"collector", false, true};
  env::RoleConfig role;
  role.env.typ = env::EnvType::DockerCompose;
  role.env.db_addr = fmt::format("127.0.0.1:{}", testing::free_port());
  role.def = &def;
  // Creating the client must succeed with no server there; the failure is expected only from the
  // query.
  auto down = ChClientSync::create(role).value();
  auto unreachable = get_config(*down.runtime(), down.client, ADMIN_CONFIG_TYPE);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), Error::Kind::Db) << unreachable.error().to_string();
}

}  // namespace
}  // namespace quon::api
