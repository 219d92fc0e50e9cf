/*
 * Pins down the load estimates, the planned directories and the exact bytes of a plan. The
 * estimate test sums a small import graph that holds a cycle. The encoding test compares the bytes
 * first, decodes them back, then runs a table of broken inputs, each with the error kind it must
 * give.
 */
#include "live/load_plan.hpp"

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"
#include "live/testing/live_fixture.hpp"

namespace quon::live {
namespace {

using namespace std::chrono_literals;

TEST(LoadEtaTest, CountsEveryModuleOncePerEstimate) {
  testing::LiveFixture f;
  auto mod = [&](std::string_view name, std::chrono::nanoseconds t) {
    core::ModuleCore* m = f.session->add_ext_module(f.record(name, std::string(name) + ".py"));
    m->load_time = t;
    return m;
  };
  core::ModuleCore* test_a = mod("test_a", 1s);
  core::ModuleCore* test_b = mod("test_b", 2s);
  core::ModuleCore* shared = mod("shared", 100ms);
  core::ModuleCore* a = mod("a", 10ms);
  core::ModuleCore* b = mod("b", 20ms);
  test_a->imported_mods.insert(shared);
  test_b->imported_mods.insert(shared);
  shared->imported_mods.insert(a);
  a->imported_mods.insert(b);  // a and b import each other
  b->imported_mods.insert(a);

  LoadEta all;
  core::AddrSet<core::ModuleCore> visited;
  all.add_module_deps(test_a, visited);
  // test_a, shared, a and b: 1000 + 100 + 10 + 20 ms.
  EXPECT_EQ(all, (LoadEta{4, 1130ms}));
  all.add_module_deps(test_b, visited);
  // Only test_b is new, as `visited` already holds the other three: 1130 + 2000 ms.
  EXPECT_EQ(all, (LoadEta{5, 3130ms}));

  // Another estimate with its own visited set counts them again.
  LoadEta planned;
  core::AddrSet<core::ModuleCore> visited_planned;
  planned.add_module_deps(test_b, visited_planned);
  EXPECT_EQ(planned, (LoadEta{4, 2130ms}));
  planned.add_module_deps(a, visited_planned);  // already counted through test_b
  EXPECT_EQ(planned, (LoadEta{4, 2130ms}));
}

TEST(LoadPlanTest, PlannedModulesGiveFilesAndDirectories) {
  LoadPlan p;
  const std::vector<std::string> rel = {"a/b/c.py", "a/b/d.py", "e.py"};
  p.add_planned_modules(rel, "/w");
  EXPECT_EQ(p.files, (std::set<std::string>{"a/b/c.py", "a/b/d.py", "e.py"}));
  // In order of first sight, each file before its parents. a/b/d.py adds only itself, since /w/a/b
  // and /w/a are there already, and e.py has no parent below the root.
  EXPECT_EQ(p.dirs, (std::vector<std::string>{"/w/a/b/c.py", "/w/a/b", "/w/a", "/w/a/b/d.py", "/w/e.py"}));
}

TEST(LoadPlanTest, Encoding) {
  // The empty plan: the bool, two counts, two estimates of three zeros, two
  // counts.
  EXPECT_EQ(infra::encode(LoadPlan{}), std::vector<uint8_t>(11, 0));

  LoadPlan p;
  p.filtered = true;
  p.dirs = {"/w/a"};
  // Given out of order: the set writes a before b.
  p.files = {"b", "a"};
  // 300 takes two varint bytes: its low seven bits, 2C, with the continuation bit make AC, and 300
  // / 128 gives 02. The time splits into 2 seconds and 5 nanoseconds.
  p.all_eta = {300, std::chrono::nanoseconds(2'000'000'005)};
  p.planned_eta = {1, 0s};
  p.unaffected = {"/w/c"};
  p.import_checks = {{"pkg.c", "/w/c"}};
  const std::vector<uint8_t> bytes = infra::encode(p);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1,    1,   4,   '/', 'w', '/', 'a', 2,   1,   'a', 1,   'b', 0xAC,
                                         0x02, 2,   5,   1,   0,   0,   1,   4,   '/', 'w', '/', 'c', 1,
                                         5,    'p', 'k', 'g', '.', 'c', 4,   '/', 'w', '/', 'c'}));
  auto back = infra::decode<LoadPlan>(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, p);

  struct Bad {
    std::string what;
    std::vector<uint8_t> bytes;
    infra::ErrorKind kind;
  };
  // The all-zero rows cut the eleven-byte empty plan short: ten bytes lack the last count, nine
  // the unaffected count as well, eight also the nanoseconds of the second estimate. The long
  // varint has eleven bytes where 64 bits need at most ten, and the seconds row encodes 2^64 - 1.
  const std::vector<Bad> bad = {
      {"filtered byte 2", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, infra::ErrorKind::InvalidData},
      {"ends before the modules to import", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, infra::ErrorKind::UnexpectedEof},
      {"ends inside an estimate", {0, 0, 0, 0, 0, 0, 0, 0}, infra::ErrorKind::UnexpectedEof},
      {"ends before the unaffected modules", {0, 0, 0, 0, 0, 0, 0, 0, 0}, infra::ErrorKind::UnexpectedEof},
      {"ends inside a text", {0, 1, 3, 'a'}, infra::ErrorKind::UnexpectedEof},
      {"text not UTF-8", {0, 1, 1, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, infra::ErrorKind::InvalidData},
      {"varint too long",
       {0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       infra::ErrorKind::InvalidData},
      {"seconds beyond the clock",
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0},
       infra::ErrorKind::InvalidData},
  };
  for (const Bad& b : bad) {
    auto r = infra::decode<LoadPlan>(b.bytes);
    // Must stop the test here, because `r.error()` below may only be called on a failed result.
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(r.error().kind(), b.kind) << b.what << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace quon::live
