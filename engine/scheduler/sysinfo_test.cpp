// The system information report over fixture facts and a fixture /proc and
// /sys tree: line order and fallbacks, file-based lines, interface and disk
// filters, and the slow-section threshold.
#include "scheduler/sysinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "infra/log.hpp"
#include "infra/testing/support.hpp"

namespace quon::scheduler::system_info {

using jobs::ParallelConfig;

namespace {

using quon::testing::ScopedEnv;
using quon::testing::TempDir;
namespace fs = std::filesystem;

// Missing parent directories are made first, and an existing file is truncated, so a second `put`
// on the same path replaces its text; the cgroup checks rely on that. The temporary stream closes
// at the end of the statement, so the bytes are on disk before a report reads them.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Whatever follows the last newline is kept as a line of its own: "a\nb" gives {"a", "b"}, while
// "a\n" would give {"a", ""}. The tests that index lines or call `back()` depend on this.
std::vector<std::string> report_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) out.push_back(text.substr(b, e - b));
  out.push_back(text.substr(b));
  return out;
}

// Matches only the start of a line, so "  User: ci" would also accept a longer name. Tests that
// need the exact line compare it by index or as whole text.
bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}

// Baseline facts that a test changes before calling `run`. Interfaces and disks start empty and
// the temporary root holds no files, so their lines are absent until a test supplies the data.
struct Fixture {
  TempDir root{"quon-sysinfo"};
  SystemFacts facts;
  ScopedEnv env;

  Fixture() {
    facts.os_name = "Linux";
    facts.os_version = "12";
    facts.kernel_version = "6.1.0";
    facts.host_name = "node1";
    facts.arch = "x86_64";
    facts.cpus = {{"Test CPU", 2400}, {"Test CPU", 2400}};
    facts.physical_cores = 1;
    // Five bytes above 3 MiB and one byte below 1 MiB: the report divides and drops the remainder,
    // so these show as 3 MB and 0 MB.
    facts.total_memory = 3ull * 1048576 + 5;
    facts.total_swap = 1048575;
    // Clear the host's own values first; otherwise they would leak into the User and Env lines and
    // shift the line indexes that tests use.
    for (auto* v : {"USER", "LOGNAME", "VIRTUAL_ENV", "CONDA_DEFAULT_ENV", "DOCKER_HOST"}) env.unset(v);
    env.set("USER", "alice");
  }

  // Builds a report from the present `facts`, so a test may change them, the environment or the
  // tree between calls. Each reader fills only its own group of fields, as the real ones do. An
  // empty `clock` keeps the default steady clock.
  std::string run(const ParallelConfig& p = {}, MonoClock clock = {}) {
    ReportInputs in;
    SystemFacts f = facts;
    in.reader.os = [f](SystemFacts& out) {
      out.os_name = f.os_name, out.os_version = f.os_version, out.kernel_version = f.kernel_version;
      out.host_name = f.host_name, out.arch = f.arch;
    };
    in.reader.cpu_memory = [f](SystemFacts& out) {
      out.cpus = f.cpus, out.physical_cores = f.physical_cores;
      out.total_memory = f.total_memory, out.total_swap = f.total_swap;
    };
    in.reader.network = [f](SystemFacts& out) { out.interfaces = f.interfaces; };
    in.reader.disks = [f](SystemFacts& out) { out.disks = f.disks; };
    in.root = root.path();
    if (clock) in.clock = clock;
    return build_system_info(p, in);
  }
};

// Whole-text equality pins the line order, the missing trailing newline and the omission of lines
// without data. total_workers is 4 workers times 3 nodes, 12; the reset version becomes "unknown";
// one physical core against two logical ones gives hyperthreading=ON.
TEST(SystemInfo, LinesInOrderWithFallbacks) {
  Fixture fx;
  fx.facts.os_version.reset();
  fx.env.set("DOCKER_HOST", "unix:///run/docker.sock");
  ParallelConfig p;
  p.workers_per_node = 4, p.num_cores = 8, p.total_nodes = 3;
  auto text = fx.run(p);
  EXPECT_EQ(text,
            "=== Session System Info ===\n"
            "  workers_per_node=4, num_cores=8, total_nodes=3, total_workers=12\n"
            "  System: Linux unknown kernel=6.1.0 arch=x86_64 host=node1\n"
            "  User: alice\n"
            "  Env: DOCKER_HOST=unix:///run/docker.sock\n"
            "  CPU: Test CPU | physical_cores=1, logical_cores=2, freq=2400 MHz, hyperthreading=ON\n"
            "  Memory: total=3 MB, swap=0 MB");
}

TEST(SystemInfo, UserFallsBackToLognameThenUnknown) {
  Fixture fx;
  fx.env.unset("USER");
  fx.env.set("LOGNAME", "ci");
  EXPECT_TRUE(has_line(report_lines(fx.run()), "  User: ci"));
  fx.env.unset("LOGNAME");
  EXPECT_TRUE(has_line(report_lines(fx.run()), "  User: unknown"));
  fx.env.set("USER", "");  // set but empty still counts
  // Index 3 follows the header, parallel layout and System lines. Exact equality is needed here
  // because the bare prefix would match every user name.
  EXPECT_EQ(report_lines(fx.run())[3], "  User: ");
}

// More logical than physical cores reads ON, equal counts read OFF, and a missing physical count
// makes both that field and the verdict "unknown".
TEST(SystemInfo, Hyperthreading) {
  struct Case {
    size_t logical;
    std::optional<uint64_t> physical;
    std::string expect;
  } cases[] = {
      {8, 4, "physical_cores=4, logical_cores=8, freq=1 MHz, hyperthreading=ON"},
      {4, 4, "physical_cores=4, logical_cores=4, freq=1 MHz, hyperthreading=OFF"},
      {4, std::nullopt, "physical_cores=unknown, logical_cores=4, freq=1 MHz, hyperthreading=unknown"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.facts.cpus.assign(c.logical, CpuFacts{"X", 1});
    fx.facts.physical_cores = c.physical;
    EXPECT_TRUE(has_line(report_lines(fx.run()), "  CPU: X | " + c.expect)) << c.expect;
  }
  // With no CPU entries there is no brand or frequency to take, so the line falls back to
  // "unknown" and 0 MHz instead of being left out.
  Fixture none;
  none.facts.cpus.clear();
  none.facts.physical_cores.reset();
  EXPECT_TRUE(has_line(report_lines(none.run()),
                       "  CPU: unknown | physical_cores=unknown, logical_cores=0, freq=0 MHz, hyperthreading=unknown"));
}

TEST(SystemInfo, CpuFeatures) {
  // Only the first flags line counts, so `fma` on the second is absent. Unlisted flags such as
  // `sse` are dropped, the carriage return does not stick to the last name, and the text's order
  // is kept.
  EXPECT_EQ(cpu_features("processor\t: 0\nflags\t\t: fpu sse sse2 avx aes avx2 bmi1 avx512f\r\nflags : fma\n"),
            (std::vector<std::string>{"avx", "aes", "avx2", "bmi1", "avx512f"}));
  EXPECT_TRUE(cpu_features("flags : fpu sse sse2\n").empty());
  EXPECT_TRUE(cpu_features("flags avx aes\n").empty());  // no colon: nothing after it
  // Only the text between the first and second colon is used, so `aes` is lost.
  EXPECT_EQ(cpu_features("flags : avx : aes\n"), std::vector<std::string>{"avx"});
  EXPECT_TRUE(cpu_features("").empty());
}

// Exactly two unsigned decimal numbers are accepted, with a leading plus allowed. "max", a missing
// or third field, a minus sign, trailing letters and a value beyond 64 bits each give no limit.
TEST(SystemInfo, CgroupLimit) {
  using P = std::optional<std::pair<uint64_t, uint64_t>>;
  struct Case {
    std::string_view text;
    P expect;
  } cases[] = {
      {"200000 100000\n", P{{200000, 100000}}},
      {"+5 10", P{{5, 10}}},
      {"max 100000\n", std::nullopt},
      {"200000\n", std::nullopt},
      {"1 2 3\n", std::nullopt},
      {"-1 100000", std::nullopt},
      {"12a 100000", std::nullopt},
      {"99999999999999999999999 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cgroup_cpu_limit(c.text), c.expect) << c.text;
}

TEST(SystemInfo, FileLinesFromTree) {
  Fixture fx;
  auto& r = fx.root;
  put(r / "sys/devices/system/cpu/cpu0/cache/index0/size", "32K\n");
  put(r / "sys/devices/system/cpu/cpu0/cache/index0/level", "1\n");
  // The padding checks that file contents are trimmed before they go into "L1(Data)".
  put(r / "sys/devices/system/cpu/cpu0/cache/index0/type", " Data \n");
  put(r / "sys/devices/system/cpu/cpu0/cache/index1/size", "1M\n");  // incomplete: skipped
  put(r / "sys/devices/system/cpu/cpu0/cache/index2/size", "2048K\n");
  put(r / "sys/devices/system/cpu/cpu0/cache/index2/level", "2\n");
  put(r / "sys/devices/system/cpu/cpu0/cache/index2/type", "Unified\n");
  put(r / "proc/cpuinfo", "flags\t: fpu avx sha_ni\n");
  put(r / "sys/fs/cgroup/cpu.max", "250000 100000\n");
  auto lines = report_lines(fx.run());
  // An assertion rather than an expectation, since the lines below index up to 8. The cache line
  // is at 5 because no Env line is written: header, layout, System, User and CPU take 0 to 4.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[5], "  CPU cache: L1(Data)=32K, L2(Unified)=2048K");
  EXPECT_EQ(lines[6], "  CPU features: avx sha_ni");
  // 250000 / 100000 gives 2.5 cores.
  EXPECT_EQ(lines[7], "  cgroup CPU limit: 2.5 cores (quota=250000, period=100000)");
  EXPECT_TRUE(lines[8].starts_with("  Memory: "));

  put(r / "sys/fs/cgroup/cpu.max", "max 100000\n");
  EXPECT_FALSE(has_line(report_lines(fx.run()), "  cgroup"));
  put(r / "sys/fs/cgroup/cpu.max", "100 0\n");  // a zero period is no limit we can show
  EXPECT_FALSE(has_line(report_lines(fx.run()), "  cgroup"));
}

// Loopback, veth and virbr interfaces are dropped, and so is `wlan0`, which has no address. That
// leaves `eth1` and `eth0`.
TEST(SystemInfo, NetworkFiltersAndDefaultFirst) {
  Fixture fx;
  fx.facts.interfaces = {
      {"lo", {}, {"127.0.0.1"}},
      {"eth1", {0xaa, 0xbb, 0xcc, 0x00, 0x01, 0x0f}, {"10.0.0.2"}},
      {"veth1a2b", {}, {"10.1.0.1"}},
      {"virbr0", {}, {"192.168.122.1"}},
      {"wlan0", {}, {}},
      {"eth0", {1, 2, 3, 4, 5, 6}, {"192.168.1.5", "fe80::1"}},
  };
  // Without a route file nothing is marked default, and missing mtu and speed files show as "?".
  auto no_proc = fx.run();
  EXPECT_NE(no_proc.find("\n  Net: eth1 mac=aa:bb:cc:00:01:0f mtu=? speed=? ips=[10.0.0.2]\n"), std::string::npos)
      << no_proc;
  EXPECT_EQ(no_proc.find("[default]"), std::string::npos);

  // The eth1 row has a zero gateway but a non-zero destination, so a parser that looked at the
  // wrong column would pick it. Only eth0 has the all-zero destination of a default route.
  put(fx.root / "proc/net/route", "Iface\tDestination\tGateway\n eth1\t0000A8C0\t00000000\neth0\t00000000\t0101A8C0\n");
  put(fx.root / "sys/class/net/eth0/mtu", "1500\n");
  put(fx.root / "sys/class/net/eth0/speed", "1000\n");
  std::vector<std::string> nets;
  for (auto& l : report_lines(fx.run()))
    if (l.starts_with("  Net: ")) nets.push_back(l);
  // The default interface moves to the front although the facts list it last.
  EXPECT_EQ(nets, (std::vector<std::string>{
                      "  Net: eth0 mac=01:02:03:04:05:06 mtu=1500 speed=1000 Mbps ips=[192.168.1.5, fe80::1] [default]",
                      "  Net: eth1 mac=aa:bb:cc:00:01:0f mtu=? speed=? ips=[10.0.0.2]",
                  }));
}

TEST(SystemInfo, DefaultRouteParse) {
  EXPECT_EQ(default_route_interface("Iface Destination\neth0 00000000 x\n"), "eth0");
  EXPECT_EQ(default_route_interface("Iface Destination\neth0 0000A8C0\n"), std::nullopt);
  EXPECT_EQ(default_route_interface(""), std::nullopt);
}

// Sizes are cut to whole GiB: 1073741823 is one byte short of one and shows as 0 GB. The tmpfs and
// loop entries are dropped, and the invalid byte 0xff becomes the UTF-8 replacement character.
TEST(SystemInfo, DiskFilters) {
  Fixture fx;
  fx.facts.disks = {
      {"/dev/sda1", "/", "ext4", 5ull * 1073741824 + 7},
      {"tmpfs", "/tmp", "tmpfs", 1ull << 31},
      {"/dev/loop3", "/snap/x", "ext4", 1ull << 30},
      {"/dev/nvme0n1p2", "/data", "xfs\xff", 1073741823},
  };
  std::vector<std::string> disks;
  for (auto& l : report_lines(fx.run()))
    if (l.starts_with("  Disk: ")) disks.push_back(l);
  EXPECT_EQ(disks, (std::vector<std::string>{
                       "  Disk: /dev/sda1 on / (ext4) total=5 GB",
                       "  Disk: /dev/nvme0n1p2 on /data (xfs\xEF\xBF\xBD) total=0 GB",
                   }));
}

TEST(SystemInfo, SlowSectionsAtOrAboveHundredMilliseconds) {
  Fixture fx;
  // Each clock read advances by a step chosen per read: the sections are
  // timed by two reads each, in the order os_info, sys_init, cpu_cache,
  // cpu_features, network, disks.
  using namespace std::chrono;
  std::vector<milliseconds> steps = {100ms, 99ms, 0ms, 1500ms, 0ms, 0ms};
  size_t reads = 0;
  steady_clock::time_point t{};
  // Only the second read of each pair moves time: read 3 adds steps[1], making sys_init last 99
  // ms. A further timed section needs its own entry in `steps`, or the index runs past the end.
  MonoClock clock = [&] {
    if (reads % 2 == 1) t += steps[reads / 2];
    ++reads;
    return t;
  };
  auto lines = report_lines(fx.run({}, clock));
  EXPECT_EQ(reads, 12u);
  // The threshold is inclusive: 100 ms is listed, 99 ms is not. Times are written in seconds with
  // one decimal.
  EXPECT_EQ(lines.back(), "  Slow sections: os_info=0.1s, cpu_features=1.5s");

  steps.assign(6, 99ms);
  // The read count must restart so that indexing begins at the first step again; `t` may keep its
  // value because only differences matter.
  reads = 0;
  EXPECT_FALSE(has_line(report_lines(fx.run({}, clock)), "  Slow sections"));
}

// Runs with the real readers, so it checks only text that holds on any host. The capture must
// exist before the logging call.
TEST(SystemInfo, LogsOneInfoEventOnThisHost) {
  log::Capture cap(log::INFO);
  ParallelConfig p;
  p.workers_per_node = 2;
  log_system_info(p);
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::INFO);
  EXPECT_EQ(events[0].target, "quon_scheduler::system_info");
  EXPECT_TRUE(events[0].message.starts_with("=== Session System Info ===\n  workers_per_node=2, num_cores=1,"));
  EXPECT_NE(events[0].message.find("\n  Memory: total="), std::string::npos);
}

}  // namespace
}  // namespace quon::scheduler::system_info
