// System information report: one multi-line info event describing the node a
// run uses — the parallel layout, operating system, user, a few environment
// variables, CPU with caches, features and container limit, memory, network
// interfaces, disks, and which collection sections were slow.
//
//   system_info::log_system_info(parallel);
//
// The facts come from a `SystemFacts` snapshot (read from uname, /etc,
// /proc, getifaddrs and the mount table on Linux), from files under
// /proc and /sys, and from the environment. Nothing here fails: an absent
// fact is written "unknown" or "?", or its line is left out.
//
// `build_system_info` is the whole report with its inputs injectable (the
// facts reader, the root the /proc and /sys paths are read under, and the
// monotonic clock that times the sections), so it can run over fixtures.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/parallel_config.hpp"

namespace quon::scheduler::system_info {

struct CpuFacts {
  std::string brand;
  uint64_t freq_mhz = 0;
};

struct NetFacts {
  std::string name;
  std::array<uint8_t, 6> mac{};
  std::vector<std::string> ips;  // standard text form
};

struct DiskFacts {
  std::string name;  // raw bytes; decoded lossily when written
  std::string mount_point;
  std::string file_system;  // raw bytes; decoded lossily when written
  uint64_t total_bytes = 0;
};

// What the system-information reader gives.
struct SystemFacts {
  std::optional<std::string> os_name, os_version, kernel_version, host_name;
  std::string arch;
  std::vector<CpuFacts> cpus;  // one per logical CPU
  std::optional<uint64_t> physical_cores;
  uint64_t total_memory = 0, total_swap = 0;  // bytes
  std::vector<NetFacts> interfaces;
  std::vector<DiskFacts> disks;
};

// Reads the first group (os, host, arch): uname and /etc/os-release.
void read_os_facts(SystemFacts& facts);
// The CPU and memory data: /proc/cpuinfo and /proc/meminfo.
void read_cpu_memory_facts(SystemFacts& facts);
void read_network_facts(SystemFacts& facts);
void read_disk_facts(SystemFacts& facts);

// The facts reader the report uses, one call per section; tests replace it.
struct FactsReader {
  std::function<void(SystemFacts&)> os = read_os_facts;
  std::function<void(SystemFacts&)> cpu_memory = read_cpu_memory_facts;
  std::function<void(SystemFacts&)> network = read_network_facts;
  std::function<void(SystemFacts&)> disks = read_disk_facts;
};

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

struct ReportInputs {
  FactsReader reader;
  // Prefix of every /proc and /sys path ("/" on a real host).
  std::filesystem::path root = "/";
  MonoClock clock = [] { return std::chrono::steady_clock::now(); };
};

// The parsers of the report's file-based lines, exposed for tests.
// The listed CPU features of a /proc/cpuinfo text, in the file's order.
std::vector<std::string> cpu_features(std::string_view cpuinfo);
// quota and period of a cgroup cpu.max text, when limited and well formed.
std::optional<std::pair<uint64_t, uint64_t>> cgroup_cpu_limit(std::string_view cpu_max);
// The default-route interface of a /proc/net/route text.
std::optional<std::string> default_route_interface(std::string_view route);

// The report's text.
std::string build_system_info(const jobs::ParallelConfig& parallel, const ReportInputs& inputs = {});

// Logs the report at info from "quon_scheduler::system_info".
void log_system_info(const jobs::ParallelConfig& parallel);

}  // namespace quon::scheduler::system_info
