#include "infra/resource_monitor.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "infra/command.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "infra/testing/support.hpp"

namespace quon::infra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto HOUR = std::chrono::duration_cast<std::chrono::steady_clock::duration>(1h);

// A fixture tree with proc/self/cgroup and files under cgroup/.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "proc" / "self");
    fs::create_directories(root_ / "cgroup");
  }

  void write(const fs::path& rel, std::string_view content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  Result<void> update(ResourceMonitor& m) {
    return m.update_cgroup_peak_mem((root_ / "proc").string(), (root_ / "cgroup").string());
  }
  std::string cg() const { return (root_ / "cgroup").string(); }

  quon::testing::TempDir tmp_{"quon-cg"};
  fs::path root_;
};

TEST_F(CgroupTree, ReadsThePeakFileOfTheOwnCgroup) {
  struct Case {
    const char* cgroup;
    std::vector<std::pair<const char*, const char*>> files;
    uint64_t peak;
    std::string read;  // the file named in the log line, after the cgroup root
  };
  const Case cases[] = {
      {"0::/a/b\n", {{"a/b/memory.peak", "3145728\n"}, {"a/b/memory.current", "1"}}, 3145728, "/a/b/memory.peak"},
      {"0::/\n", {{"memory.peak", "1048576"}}, 1048576, "//memory.peak"},
      {"0::/a\r\n", {{"a/memory.current", "2097152\n"}}, 2097152, "/a/memory.current"},
      // A line whose files are missing gives way to the next one.
      {"0::/gone\n1:name=systemd:/x\n0::/b\n", {{"b/memory.peak", "7"}}, 7, "/b/memory.peak"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "cgroup");
    write("proc/self/cgroup", c.cgroup);
    for (auto [path, content] : c.files) write(fs::path("cgroup") / path, content);
    log::Capture cap(log::INFO);
    ResourceMonitor m(HOUR);
    auto r = update(m);
    ASSERT_OK(r) << c.cgroup;
    EXPECT_EQ(m.peak_mem(), c.peak) << c.cgroup;
    auto ev = cap.events();
    ASSERT_EQ(ev.size(), 1u) << c.cgroup;
    EXPECT_EQ(ev[0].target, "quon_infra::resource_monitor");
    EXPECT_TRUE(ev[0].message.ends_with(fmt::format("(read: {}{})", cg(), c.read))) << ev[0].message;
  }
}

TEST_F(CgroupTree, Errors) {
  ResourceMonitor m(HOUR);
  auto no_proc = update(m);
  ASSERT_FALSE(no_proc);
  EXPECT_EQ(no_proc.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(no_proc.error().to_string().starts_with("Reading self cgroup: ")) << no_proc.error().to_string();

  write("proc/self/cgroup", "12:memory:/x\n1:name=systemd:/y\n");  // cgroup v1 only
  auto v1 = update(m);
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().to_string(), "Cannot parse cgroup memory");

  write("proc/self/cgroup", "0::/a\n");
  auto no_files = update(m);
  ASSERT_FALSE(no_files);
  EXPECT_EQ(no_files.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(no_files.error().to_string().find("/a/memory.current"), std::string::npos);
  EXPECT_EQ(m.peak_mem(), 0u);
  // Missing files leave nothing to read; the others are faults.
  EXPECT_TRUE(ResourceMonitor::nothing_to_read(no_proc.error()));
  EXPECT_TRUE(ResourceMonitor::nothing_to_read(no_files.error()));
  EXPECT_FALSE(ResourceMonitor::nothing_to_read(v1.error()));
  fs::create_directories(root_ / "cgroup/a/memory.peak");  // a directory: unreadable as a file
  auto unreadable = update(m);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(ResourceMonitor::nothing_to_read(unreadable.error())) << unreadable.error().to_string();
}

TEST(ResourceMonitor, PeakOnlyGrowsAndLogsOncePerInterval) {
  log::Capture cap(log::INFO);
  ResourceMonitor m(HOUR);
  m.update_peak_mem("f", "1048576");  // the first update logs at once
  m.update_peak_mem("f", "524288");
  m.update_peak_mem("f", "3145728");
  EXPECT_EQ(m.peak_mem(), 3145728u);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Cgroup peak memory: 1.0 MB (read: f)"});
  m.log("g");
  m.update_peak_mem("f", "1");
  EXPECT_EQ(cap.messages().back(), "Cgroup peak memory: 3.0 MB (read: g)");
  EXPECT_EQ(cap.messages().size(), 2u);

  m.log_last_read();
  EXPECT_EQ(cap.messages().back(), "Cgroup peak memory: 3.0 MB (read: f)");

  // Nothing read, nothing to tell.
  ResourceMonitor unread(HOUR);
  unread.log_last_read();
  EXPECT_EQ(cap.messages().size(), 3u);

  // A zero interval logs every update.
  ResourceMonitor eager(std::chrono::steady_clock::duration::zero());
  eager.update_peak_mem("f", "1");
  eager.update_peak_mem("f", "1");
  EXPECT_EQ(cap.messages().size(), 5u);
}

TEST(ResourceMonitor, ContentParsing) {
  struct Case {
    const char* content;
    uint64_t value;
  };
  const Case cases[] = {
      {"42", 42},
      {" 42\n", 42},
      {"+42", 42},
      {"max", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {"-1", 0},
      {"4 2", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
  };
  log::Capture quiet(log::CRITICAL);
  for (const Case& c : cases) {
    ResourceMonitor m(HOUR);
    m.update_peak_mem("f", c.content);
    EXPECT_EQ(m.peak_mem(), c.value) << '"' << c.content << '"';
  }
}

TEST(ResourceMonitor, CombinesSelfAndChildren) {
  rusage self{}, children{};
  self.ru_utime = {1, 700000};
  children.ru_utime = {0, 600000};
  self.ru_stime = {2, 999999};
  children.ru_stime = {3, 1};
  self.ru_maxrss = 100;
  children.ru_maxrss = 300;
  self.ru_minflt = 5;
  children.ru_minflt = 6;
  self.ru_nivcsw = 1;
  children.ru_nivcsw = 2;
  self.ru_inblock = 10;
  children.ru_inblock = 20;  // not combined
  self.ru_nsignals = 3;
  children.ru_nsignals = 4;
  rusage r = combine_rusage(self, children);
  EXPECT_EQ(r.ru_utime.tv_sec, 2);
  EXPECT_EQ(r.ru_utime.tv_usec, 300000);
  EXPECT_EQ(r.ru_stime.tv_sec, 6);
  EXPECT_EQ(r.ru_stime.tv_usec, 0);
  EXPECT_EQ(r.ru_maxrss, 300);
  EXPECT_EQ(r.ru_minflt, 11);
  EXPECT_EQ(r.ru_nivcsw, 3);
  EXPECT_EQ(r.ru_inblock, 10);
  EXPECT_EQ(r.ru_nsignals, 3);
}

TEST(ResourceMonitor, SnapshotOfThisProcess) {
  ASSERT_OK(get_command_output("true", {}, "/"));  // a waited-for child
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto wall_before = std::chrono::system_clock::now();
  auto mono_before = std::chrono::steady_clock::now();
  ResourceSnapshot s = ResourceMonitor::snapshot();
  EXPECT_EQ(s.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_GE(s.wall_time, wall_before);
  EXPECT_LE(s.wall_time, std::chrono::system_clock::now());
  EXPECT_GE(s.instant, mono_before);
  EXPECT_EQ(s.counters, (std::array<uint32_t, 3>{0, 0, 0}));
  EXPECT_GE(s.usage.ru_minflt, children.ru_minflt);  // the child's faults are included
  EXPECT_GT(s.usage.ru_maxrss, 0);
  EXPECT_GT(ResourceMonitor(HOUR).page_size_kb(), 0);
}

}  // namespace
}  // namespace quon::infra
