/*
 * Gathers facts about the host and turns them into one indented text report, which is then logged.
 * The read_* functions fill a shared SystemFacts from system calls and files in /etc and /proc,
 * while the small parsers work on text passed to them. build_system_info runs the readers supplied
 * in its inputs, reads some further files below a given root, and appends lines as it goes, so a
 * reader has to run before the lines that print its facts. A source that cannot be read does not
 * stop the report: its value shows as unknown, "?" or zero, or its line is left out.
 */
#include "scheduler/sysinfo.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::scheduler::system_info {

using jobs::ParallelConfig;

namespace {

constexpr std::string_view SYSINFO_LOG_TARGET = "quon_scheduler::system_info";
// Files read here are small text files; anything larger is not what we expect.
constexpr std::streamsize kMaxFile = 4 << 20;

// Gives nothing when the file cannot be opened, fails while reading or exceeds the limit; an empty
// file gives an empty string. It reads in chunks until the end because files in /proc do not
// report a usable size.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[4096];
  // The last short read sets the fail state but still delivers bytes, hence the gcount test. For
  // 5000 bytes the first read yields 4096, the second fails with 904, and the third yields 0 and
  // ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    // An oversized file is rejected as a whole, not cut, so the parsers do not see half a line.
    if (static_cast<std::streamsize>(out.size()) > kMaxFile) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return out;
}

// Returns a view into the argument, which must outlive it; text of only whitespace gives an empty
// view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Runs of whitespace count as one separator, so no field is empty. The fields are views into `s`.
// The casts are needed because isspace is undefined for negative char values.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Splits into views without the line ending, dropping a trailing '\r' as well. Empty lines in the
// middle are kept, but nothing is added after a final newline: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t b = 0;
  while (b <= s.size()) {
    size_t e = s.find('\n', b);
    std::string_view line = s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (e == std::string_view::npos) {
      if (!line.empty()) out.push_back(line);
      break;
    }
    out.push_back(line);
    b = e + 1;
  }
  return out;
}

// Unsigned decimal with an optional leading '+', digits only, no overflow.
std::optional<uint64_t> parse_u64(std::string_view s) {
  // from_chars does not accept a plus sign, so one is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requires the whole text to be used up, which rejects "12kB" as well as a value too large for
  // 64 bits.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An unset variable and one that is not valid UTF-8 are treated alike, which keeps broken bytes
// out of the report. The value is copied because a later change of the environment may invalidate
// getenv's pointer.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !infra::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string or_unknown(const std::optional<std::string>& v) { return v ? *v : "unknown"; }

// Joining a path with an absolute one would discard `root`, so the leading slash is dropped first:
// "/tmp/r" and "/proc/cpuinfo" give "/tmp/r/proc/cpuinfo".
std::filesystem::path under(const std::filesystem::path& root, std::string_view abs) {
  return root / std::filesystem::path(abs).relative_path();
}

}  // namespace

// The kernel's system name serves as a fallback and is replaced when os-release has a NAME, so
// uname must come first. If either source fails, the fields it would set stay as they were.
void read_os_facts(SystemFacts& f) {
  struct utsname u{};
  if (::uname(&u) == 0) {
    f.kernel_version = u.release;
    f.host_name = u.nodename;
    f.arch = u.machine;
    f.os_name = u.sysname;
  }
  if (auto text = read_file("/etc/os-release")) {
    for (auto line : lines(*text)) {
      auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = line.substr(0, eq);
      auto val = line.substr(eq + 1);
      // Removes one pair of matching quotes. The size test keeps a lone quote, which is both front
      // and back, from being cut to a negative length.
      if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front())
        val = val.substr(1, val.size() - 2);
      if (key == "NAME") f.os_name = std::string(val);
      if (key == "VERSION_ID") f.os_version = std::string(val);
    }
  }
}

// Logical CPUs are counted by "processor" lines, physical cores by distinct pairs of socket and
// core id, since core ids repeat from socket to socket. Two sockets with four cores of two threads
// each give 16 entries and 8 pairs.
void read_cpu_memory_facts(SystemFacts& f) {
  if (auto text = read_file("/proc/cpuinfo")) {
    std::set<std::pair<std::string, std::string>> cores;
    std::string phys, core;
    bool have_core_ids = false;
    for (auto line : lines(*text)) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto key = trim(line.substr(0, colon));
      auto val = trim(line.substr(colon + 1));
      if (key == "processor") {
        // Opens a new record; the keys that follow apply to it until the next "processor" line.
        f.cpus.emplace_back();
      } else if (f.cpus.empty()) {
        // A key before the first record has nowhere to go, and back() on an empty vector is
        // undefined.
        continue;
      } else if (key == "model name") {
        f.cpus.back().brand = std::string(val);
      } else if (key == "cpu MHz") {
        double mhz = std::strtod(std::string(val).c_str(), nullptr);
        // Text that is not a number parses as 0, and the test keeps negative values from the
        // unsigned cast. Fractions are cut: 2394.5 becomes 2394.
        f.cpus.back().freq_mhz = mhz > 0 ? static_cast<uint64_t>(mhz) : 0;
      } else if (key == "physical id") {
        phys = std::string(val);
      } else if (key == "core id") {
        core = std::string(val);
        have_core_ids = true;
        // The pair uses the socket seen last, so "physical id" has to come before "core id" within
        // a block, as it does in Linux's cpuinfo.
        cores.emplace(phys, core);
      }
    }
    // Without core ids the count stays unset, and the report says "unknown" instead of 0.
    if (have_core_ids) f.physical_cores = cores.size();
  }
  if (auto text = read_file("/proc/meminfo")) {
    for (auto line : lines(*text)) {
      auto fields = split_ws(line);
      if (fields.size() < 2) continue;
      auto kb = parse_u64(fields[1]);
      // Skips a value whose conversion from kB to bytes would overflow.
      if (!kb || *kb > UINT64_MAX / 1024) continue;
      if (fields[0] == "MemTotal:") f.total_memory = *kb * 1024;
      if (fields[0] == "SwapTotal:") f.total_swap = *kb * 1024;
    }
  }
}

// getifaddrs returns one node per address, so an interface appears several times. The nodes are
// merged by name into one NetFacts each, in order of first appearance.
void read_network_facts(SystemFacts& f) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  std::map<std::string, size_t> pos;
  // Finds or adds the entry for a name. The map stores positions because push_back may move the
  // elements; for the same reason the returned reference is good only until the next new name.
  auto entry = [&](const char* name) -> NetFacts& {
    auto [it, fresh] = pos.emplace(name, f.interfaces.size());
    if (fresh) {
      NetFacts n;
      n.name = name;
      f.interfaces.push_back(std::move(n));
    }
    return f.interfaces[it->second];
  };
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetFacts& n = entry(a->ifa_name);
    // Tested after the entry is made, so an interface without an address is still recorded.
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    switch (a->ifa_addr->sa_family) {
      case AF_INET: {
        auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) n.ips.emplace_back(buf);
        break;
      }
      case AF_INET6: {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) n.ips.emplace_back(buf);
        break;
      }
      case AF_PACKET: {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // Only six-byte hardware addresses fit the MAC field; for other lengths it keeps its
        // initial value.
        if (ll->sll_halen == 6) std::copy_n(ll->sll_addr, 6, n.mac.begin());
        break;
      }
      default: break;
    }
  }
  ::freeifaddrs(list);
}

void read_disk_facts(SystemFacts& f) {
  auto text = read_file("/proc/mounts");
  if (!text) return;
  for (auto line : lines(*text)) {
    auto fields = split_ws(line);
    // Keeps mounts whose source is a device node, which leaves out proc, tmpfs and the like.
    if (fields.size() < 3 || !fields[0].starts_with("/dev/")) continue;
    DiskFacts d{
        .name = std::string(fields[0]), .mount_point = std::string(fields[1]), .file_system = std::string(fields[2])};
    struct statvfs st{};
    // f_blocks is counted in units of f_frsize, and the cast makes the product 64 bits wide. If
    // the call fails, the disk is still listed with its initial size.
    if (::statvfs(d.mount_point.c_str(), &st) == 0) d.total_bytes = uint64_t(st.f_blocks) * st.f_frsize;
    f.disks.push_back(std::move(d));
  }
}

// Returns the wanted flags in the order the CPU lists them, matching whole names: "flags : fpu
// sse4_2 avx2" gives sse4_2 and avx2.
std::vector<std::string> cpu_features(std::string_view cpuinfo) {
  static constexpr std::string_view kWanted[] = {"avx",    "aes",    "fma",     "cqm",      "tsx",     "smx",
                                                 "avx2",   "bmi1",   "bmi2",    "sse4_2",   "sha_ni",  "popcnt",
                                                 "rdrand", "rdseed", "avx512f", "avx512bw", "avx512vl"};
  std::vector<std::string> out;
  for (auto line : lines(cpuinfo)) {
    if (!line.starts_with("flags")) continue;
    std::string_view rest;
    if (auto c = line.find(':'); c != std::string_view::npos) {
      rest = line.substr(c + 1);
      if (auto c2 = rest.find(':'); c2 != std::string_view::npos) rest = rest.substr(0, c2);
    }
    for (auto name : split_ws(rest))
      if (std::ranges::find(kWanted, name) != std::end(kWanted)) out.emplace_back(name);
    // The flags are repeated for each CPU, so the first such line is enough.
    break;
  }
  return out;
}

// Expects the two fields of cpu.max, quota and period: "200000 100000" gives that pair, while "max
// 100000" means no limit and gives nothing. A period of zero is passed on, so the caller must test
// it before dividing.
std::optional<std::pair<uint64_t, uint64_t>> cgroup_cpu_limit(std::string_view cpu_max) {
  auto fields = split_ws(cpu_max);
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = parse_u64(fields[0]);
  auto period = parse_u64(fields[1]);
  if (!quota || !period) return std::nullopt;
  return std::pair{*quota, *period};
}

// The second column of the route table is the destination, and zeros there mark the default route.
// The heading row does not match, and the first matching row wins.
std::optional<std::string> default_route_interface(std::string_view route) {
  for (auto line : lines(route)) {
    auto fields = split_ws(line);
    if (fields.size() >= 2 && fields[1] == "00000000") return std::string(fields[0]);
  }
  return std::nullopt;
}

// The order of the sections is the order of the report. `facts` is filled step by step, and a
// later section may use what an earlier one stored.
std::string build_system_info(const ParallelConfig& parallel, const ReportInputs& in) {
  using namespace std::chrono;
  std::vector<std::string> slow;
  // Runs the body at once and notes its label if it took 100 ms or longer, so 340 ms in "disks" is
  // noted as "disks=0.3s".
  auto timed = [&](std::string_view label, auto&& body) {
    auto t0 = in.clock();
    body();
    auto took = in.clock() - t0;
    if (took >= milliseconds(100))
      slow.push_back(fmt::format("{}={:.1f}s", label, duration_cast<duration<double>>(took).count()));
  };
  // Only files read through this helper follow `in.root`; the read_* functions above open fixed
  // paths.
  auto file = [&](std::string_view abs) { return read_file(under(in.root, abs)); };

  std::string out = "=== Session System Info ===";
  auto line = [&out](std::string_view text) {
    out += "\n  ";
    out += text;
  };
  line(fmt::format("workers_per_node={}, num_cores={}, total_nodes={}, total_workers={}", parallel.workers_per_node,
                   parallel.num_cores, parallel.total_nodes, parallel.workers_per_node * parallel.total_nodes));

  SystemFacts facts;
  timed("os_info", [&] {
    if (in.reader.os) in.reader.os(facts);
    line(fmt::format("System: {} {} kernel={} arch={} host={}", or_unknown(facts.os_name), or_unknown(facts.os_version),
                     or_unknown(facts.kernel_version), facts.arch, or_unknown(facts.host_name)));
  });

  auto user = env_utf8("USER");
  if (!user) user = env_utf8("LOGNAME");
  line(fmt::format("User: {}", or_unknown(user)));
  for (const char* name : {"VIRTUAL_ENV", "CONDA_DEFAULT_ENV", "DOCKER_HOST"})
    if (auto v = env_utf8(name)) line(fmt::format("Env: {}={}", name, *v));

  // Prints nothing itself but must come before the CPU and Memory lines, which use its facts.
  timed("sys_init", [&] {
    if (in.reader.cpu_memory) in.reader.cpu_memory(facts);
  });
  {
    uint64_t logical = facts.cpus.size();
    std::string physical = facts.physical_cores ? fmt::format("{}", *facts.physical_cores) : "unknown";
    // More logical than physical cores means that cores run several threads, as with 16 against 8.
    std::string ht = !facts.physical_cores ? "unknown" : logical > *facts.physical_cores ? "ON" : "OFF";
    line(fmt::format("CPU: {} | physical_cores={}, logical_cores={}, freq={} MHz, hyperthreading={}",
                     facts.cpus.empty() ? std::string("unknown") : facts.cpus.front().brand, physical, logical,
                     facts.cpus.empty() ? 0 : facts.cpus.front().freq_mhz, ht));
  }

  timed("cpu_cache", [&] {
    std::vector<std::string> entries;
    for (int i = 0; i < 4; ++i) {
      std::string dir = fmt::format("/sys/devices/system/cpu/cpu0/cache/index{}", i);
      auto size = file(dir + "/size");
      auto level = file(dir + "/level");
      auto type = file(dir + "/type");
      // An index that is missing or incomplete is skipped without ending the loop, so later ones
      // are still tried.
      if (!size || !level || !type) continue;
      entries.push_back(fmt::format("L{}({})={}", trim(*level), trim(*type), trim(*size)));
    }
    if (!entries.empty()) line(fmt::format("CPU cache: {}", fmt::join(entries, ", ")));
  });

  timed("cpu_features", [&] {
    if (auto text = file("/proc/cpuinfo")) {
      auto names = cpu_features(*text);
      if (!names.empty()) line(fmt::format("CPU features: {}", fmt::join(names, " ")));
    }
  });

  if (auto text = file("/sys/fs/cgroup/cpu.max")) {
    // The zero test guards the division. A quota of 150000 over a period of 100000 prints as 1.5
    // cores.
    if (auto lim = cgroup_cpu_limit(*text); lim && lim->second != 0)
      line(fmt::format("cgroup CPU limit: {:.1f} cores (quota={}, period={})",
                       static_cast<double>(lim->first) / static_cast<double>(lim->second), lim->first, lim->second));
  }

  line(fmt::format("Memory: total={} MB, swap={} MB", facts.total_memory / 1048576, facts.total_swap / 1048576));

  std::optional<std::string> def;
  // Read before the network section, which uses it both to order the interfaces and to mark the
  // default one.
  if (auto text = file("/proc/net/route")) def = default_route_interface(*text);

  timed("network", [&] {
    if (in.reader.network) in.reader.network(facts);
    // Holds pointers into facts.interfaces, so that vector must not change until the lines are
    // written.
    std::vector<const NetFacts*> nets;
    for (const auto& n : facts.interfaces)
      if (n.name != "lo" && !n.name.starts_with("veth") && !n.name.starts_with("virbr")) nets.push_back(&n);
    // Moves the default interface to the front and keeps the others in their order; without a
    // known default nothing moves.
    std::ranges::stable_partition(nets, [&](const NetFacts* n) { return def && n->name == *def; });
    for (const NetFacts* n : nets) {
      if (n->ips.empty()) continue;
      // The name comes from the system, but keep it from walking out of /sys/class/net.
      bool plain = n->name.find('/') == std::string::npos && n->name != "." && n->name != "..";
      auto mtu = plain ? file(fmt::format("/sys/class/net/{}/mtu", n->name)) : std::nullopt;
      auto speed = plain ? file(fmt::format("/sys/class/net/{}/speed", n->name)) : std::nullopt;
      const auto& m = n->mac;
      line(fmt::format("Net: {} mac={:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} mtu={} speed={} ips=[{}]{}", n->name,
                       m[0], m[1], m[2], m[3], m[4], m[5], mtu ? std::string(trim(*mtu)) : "?",
                       speed ? fmt::format("{} Mbps", trim(*speed)) : "?", fmt::join(n->ips, ", "),
                       def && n->name == *def ? " [default]" : ""));
    }
  });

  timed("disks", [&] {
    if (in.reader.disks) in.reader.disks(facts);
    static constexpr std::string_view kSkipFs[] = {"proc",    "tmpfs",    "sysfs",   "overlay",
                                                   "cgroup2", "devtmpfs", "squashfs"};
    for (const auto& d : facts.disks) {
      // The mount table may hold bytes that are not UTF-8, so the text is converted before it is
      // compared and printed.
      std::string fs = infra::from_utf8_lossy(d.file_system);
      std::string name = infra::from_utf8_lossy(d.name);
      if (std::ranges::find(kSkipFs, fs) != std::end(kSkipFs) || name.starts_with("/dev/loop")) continue;
      // The division drops the fraction: 500107862016 bytes print as 465 GB.
      line(fmt::format("Disk: {} on {} ({}) total={} GB", name, d.mount_point, fs, d.total_bytes / 1073741824));
    }
  });

  // Has to come after the last timed section, or that section's time would be missing.
  if (!slow.empty()) line(fmt::format("Slow sections: {}", fmt::join(slow, ", ")));
  return out;
}

void log_system_info(const ParallelConfig& parallel) {
  std::string text = build_system_info(parallel);
  // The report goes in as an argument, not as the format string, so braces in a host or interface
  // name are printed as they are.
  QUON_LOG_INFO(SYSINFO_LOG_TARGET, "{}", text);
}

}  // namespace quon::scheduler::system_info
