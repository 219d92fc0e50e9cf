/*
 * Checks the order, the ties and the ten-line limit of the registry report. The tests place units
 * and registry elements in fixture modules by hand, then compare the sorted sizes and the captured
 * log lines.
 */
#include "live/registry_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/log.hpp"
#include "live/file_module.hpp"
#include "live/testing/live_fixture.hpp"

namespace quon::live {
namespace {

using testing::LiveFixture;

// A holder unit at `start` of `m` with `n` element units after it.
core::CodeUnit* registry(LiveFixture& fx, FileModule* m, uint32_t start, int n) {
  core::CodeUnit* holder = fx.unit(m, start);
  // Each element unit gets its own offset directly after the holder, so a registry takes up n + 1
  // offsets. Callers must space their registries so that these do not overlap.
  for (int i = 0; i < n; ++i) {
    const uint32_t at = start + 1 + static_cast<uint32_t>(i);
    m->registry_elements.push(RegistryElement{fx.unit(m, at), holder, at});
  }
  return holder;
}

TEST(RegistryReportTest, LargestRegistriesFirstTenAtMost) {
  LiveFixture fx;
  Session& s = *fx.session;
  FileModule* a = fx.file("a", std::string(40, '\n'));
  FileModule* b = fx.file("b", std::string(200, '\n'));
  FileModule* none = fx.file("c", "x = 1\n");
  // This module has a unit but no registry elements, so it must add nothing to the result.
  fx.unit(none, 0);
  core::CodeUnit* a1 = registry(fx, a, 0, 3);
  core::CodeUnit* a2 = registry(fx, a, 10, 5);
  core::CodeUnit* b1 = registry(fx, b, 0, 3);
  std::vector<core::CodeUnit*> ones;
  // Nine one-element registries at offsets 10, 20, up to 90 bring the number of holders to 3 + 9 =
  // 12, two more than the log shows.
  for (uint32_t i = 0; i < 9; ++i) ones.push_back(registry(fx, b, 10 + 10 * i, 1));

  const std::vector<RegistrySize> sizes = registry_sizes(s);
  ASSERT_EQ(sizes.size(), 12u);
  // Ties keep the order the holders were met in: a's before b's, in source order.
  EXPECT_EQ(sizes[0].holder, a2);
  EXPECT_EQ(sizes[0].elements, 5u);
  // `a1` and `b1` both have three elements, and `a1` comes first because its module was made
  // first. `a2` was met after `a1` but leads with five.
  EXPECT_EQ(sizes[1].holder, a1);
  EXPECT_EQ(sizes[2].holder, b1);
  EXPECT_EQ(sizes[2].elements, 3u);
  for (size_t i = 0; i < ones.size(); ++i) EXPECT_EQ(sizes[3 + i].holder, ones[i]) << i;

  log::Capture logs(log::INFO);
  log_registry_report(s);
  std::vector<std::string> lines;
  for (const auto& e : logs.events()) lines.push_back(e.message);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Hires registry (5 elements): " + a->format_range(10, 11));
  EXPECT_EQ(lines[1], "Hires registry (3 elements): " + a->format_range(0, 1));
  EXPECT_EQ(lines[2], "Hires registry (3 elements): " + b->format_range(0, 1));
  // The tenth line is `ones[6]`, since three larger registries come before the single ones; its
  // holder starts at 10 + 10 * 6 = 70. The last two holders get no line.
  EXPECT_EQ(lines[9], "Hires registry (1 elements): " + b->format_range(70, 71));
}

// A unit alone does not make a registry, so nothing is logged, not even a heading.
TEST(RegistryReportTest, NoRegistriesNoLines) {
  LiveFixture fx;
  FileModule* m = fx.file("m", "x = 1\n");
  fx.unit(m, 0);
  log::Capture logs(log::INFO);
  log_registry_report(*fx.session);
  EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace quon::live
