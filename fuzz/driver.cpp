// The driver of quon_fuzz (see driver.hpp): options, the mutation loop, the
// coverage map when the build is instrumented, and the crash files.
#include "driver.hpp"

#include "infra/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace quon::fuzz {
namespace {

using Clock = std::chrono::steady_clock;

// A static inside a function is built on the first call, so Register objects in other source files
// can add to it during static initialisation, whatever order those files are initialised in.
// find_target and main keep pointers into this vector, so nothing may be added once main has
// sorted it.
std::vector<Target>& targets() {
  static std::vector<Target> all;
  return all;
}

// ---- Coverage: with -fsanitize-coverage=trace-pc every basic block of the
// instrumented code calls the hook below with its address as the return
// address. Edges (a block and the one before it on this thread) are counted
// in a fixed map, which the loop compares, in buckets of hit counts, with
// what earlier inputs reached.

constexpr size_t MAP_SIZE = size_t{1} << 16;
// One map serves the whole process while previous_block is kept per thread, so blocks run on a
// target's helper threads are counted too, but never paired with a block of another thread.
uint8_t edge_hits[MAP_SIZE];
thread_local uintptr_t previous_block = 0;

#if defined(QUON_FUZZ_COVERAGE)
constexpr bool COVERAGE = true;
#else
constexpr bool COVERAGE = false;
#endif

}  // namespace
}  // namespace quon::fuzz

#if defined(QUON_FUZZ_COVERAGE)
// The hook must not be instrumented itself: with coverage on, it would call itself without end.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // Multiplying spreads nearby addresses and the shift keeps the top 16 bits, so a block number is
  // 0 to 65535, the index range of the map.
  const uintptr_t block = (pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull >> 48;
  uint8_t& hits = quon::fuzz::edge_hits[(block ^ quon::fuzz::previous_block) & (quon::fuzz::MAP_SIZE - 1)];
  // The count stops at 255. Wrapping to 0 would make a very hot edge look as if it had not been
  // reached.
  hits = static_cast<uint8_t>(hits + (hits != 0xFF));
  // The shift gives an edge a direction: for blocks 6 and 4, going 6 to 4 lands on 4 ^ 3 = 7, and
  // 4 to 6 on 6 ^ 2 = 4. Without it both would share a slot, and a block following itself would
  // always hit slot 0.
  quon::fuzz::previous_block = block >> 1;
}
#endif

namespace quon::fuzz {
namespace {

// The bucket of a hit count: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
uint8_t bucket(uint8_t hits) {
  // Each bucket is a single bit of its own, so CoverageMap can keep all the buckets an edge has
  // reached in one byte.
  if (hits == 0) return 0;
  if (hits <= 3) return static_cast<uint8_t>(1u << (hits - 1));
  if (hits <= 7) return 8;
  if (hits <= 15) return 16;
  if (hits <= 31) return 32;
  if (hits <= 127) return 64;
  return 128;
}

// Calls go in the order reset_run, the run, take_new: the hits live in the global edge_hits, and
// this class adds only the memory of earlier runs.
class CoverageMap {
 public:
  void reset_run() { std::memset(edge_hits, 0, sizeof edge_hits); }
  // Whether the last run reached an edge or a bucket no earlier run did; it
  // is remembered either way.
  bool take_new() {
    bool fresh = false;
    // A run reaches few edges: most of the map is skipped a word at a time.
    for (size_t w = 0; w < MAP_SIZE; w += sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, edge_hits + w, sizeof word);
      if (word == 0) continue;
      for (size_t i = w; i < w + sizeof(uint64_t); ++i) {
        const uint8_t b = bucket(edge_hits[i]);
        // An edge seen with 1 and 2 hits has the bits 1 | 2 = 3. Five hits give bucket 8, and 8 &
        // ~3 is not zero, so the run is new; two hits again give 2 & ~3 = 0 and are not.
        if ((b & ~seen_[i]) != 0) {
          seen_[i] |= b;
          fresh = true;
        }
      }
    }
    return fresh;
  }
  size_t edges() const {
    return static_cast<size_t>(std::count_if(seen_, seen_ + MAP_SIZE, [](uint8_t b) { return b != 0; }));
  }

 private:
  uint8_t seen_[MAP_SIZE] = {};
};

// ---- The input being run, for the crash file. Written only by the main
// thread between runs; read by signal handlers and the watchdog.

const uint8_t* current_data = nullptr;
size_t current_size = 0;
// A fixed buffer filled ahead of the runs, because a signal handler may not allocate memory to
// build a path.
char crash_path[4096] = {};
std::atomic<int64_t> run_started_ns{0};  // 0: no run in progress

// Repeats after a short write and gives up on an error, so that a process already ending cannot
// loop here.
void write_all(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w <= 0) return;
    b += w;
    n -= static_cast<size_t>(w);
  }
}

void say(const char* text) { write_all(2, text, std::strlen(text)); }

// Async-signal-safe: open, write and close only.
void dump_current_input() {
  // Nothing is written between runs or without a path. main sets no path when it replays saved
  // files, so a replay that crashes leaves no second copy.
  if (current_data == nullptr || crash_path[0] == '\0') return;
  const int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  write_all(fd, current_data, current_size);
  ::close(fd);
  say("quon_fuzz: input written to ");
  say(crash_path);
  say("\n");
  current_data = nullptr;  // once
}

// Restoring the default action and raising again lets the process still die from the same signal,
// so its parent sees the real cause.
void on_fatal_signal(int sig) {
  dump_current_input();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// With AddressSanitizer the memory fault signals stay with the sanitizer, whose report would be
// lost if on_fatal_signal replaced its handlers. SIGABRT is hooked in both builds.
void install_crash_hooks() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers report first, then call this as they end the process.
  __sanitizer_set_death_callback(dump_current_input);
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_fatal_signal);
#endif
  ::signal(SIGABRT, on_fatal_signal);
}

// Taken from the steady clock, so a change of the system time cannot trip the watchdog.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Ends the process when one input runs longer than `limit`.
void start_watchdog(std::chrono::seconds limit) {
  std::thread([limit] {
    for (;;) {
      // With the default limit of 20 s, an overrun is noticed roughly 0.2 s late at most.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const int64_t started = run_started_ns.load();
      if (started != 0 && now_ns() - started > std::chrono::nanoseconds(limit).count()) {
        say("quon_fuzz: an input ran past the time-out\n");
        dump_current_input();
        // The main thread is still inside the run, so the process ends without destructors or exit
        // handlers, which could wait on it. Status 70 tells a time-out from the 71 of fuzz_fail.
        std::_Exit(70);
      }
    }
  }).detach();
}

// ---- Mutations.

class Rng {
 public:
  // Adding 1 lets seed 0 work: a xorshift state of zero would stay zero for ever.
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // Uniform enough in [0, n), n > 0.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }

 private:
  uint64_t s_;
};

constexpr uint64_t INTERESTING[] = {0,      1,      0x7F,       0x80,       0xFF,       0x100,        0x7FFF,
                                    0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, ~uint64_t{0}, 1ull << 63};

// Applies a few random edits in place, each on the result of the one before. On an empty input
// only the insert and splice cases can do anything. The corpus must not be empty, since
// rng.below(0) would divide by zero; fuzz_target makes sure of that.
void mutate(std::string& s, const std::vector<std::string>& corpus, Rng& rng, size_t max_len) {
  // Half the time this is 1 or 2 steps, otherwise 1 to 8, so that small changes are the more
  // frequent.
  const size_t steps = 1 + rng.below(rng.below(2) ? 2 : 8);
  for (size_t step = 0; step < steps; ++step) {
    switch (rng.below(9)) {
      case 0:  // flip a bit
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 1:  // a random byte
        if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.next());
        break;
      case 2: {  // an interesting value, 1 to 8 bytes, little- or big-endian
        const uint64_t v = INTERESTING[rng.below(std::size(INTERESTING))];
        const size_t width = size_t{1} << rng.below(4);
        if (s.size() < width) break;
        const size_t at = rng.below(s.size() - width + 1);
        const bool big = rng.below(2) == 0;
        // For 0x7FFF at width 2, big-endian writes 7F FF and little-endian FF 7F. A value wider
        // than the field loses its high bytes: 0x100 at width 1 writes 0.
        for (size_t i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * (big ? width - 1 - i : i)));
        break;
      }
      case 3: {  // insert random bytes
        const size_t n = 1 + rng.below(8);
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rng.next());
        s.insert(rng.below(s.size() + 1), bytes);
        break;
      }
      case 4: {  // delete a range
        if (s.empty()) break;
        const size_t at = rng.below(s.size());
        s.erase(at, 1 + rng.below(std::min<size_t>(s.size() - at, 32)));
        break;
      }
      case 5: {  // repeat a range
        if (s.empty()) break;
        const size_t at = rng.below(s.size());
        const size_t n = 1 + rng.below(std::min<size_t>(s.size() - at, 64));
        const std::string piece = s.substr(at, n);
        const size_t times = 1 + rng.below(rng.below(4) == 0 ? 64 : 4);
        // The piece was copied first because inserting shifts the string. All copies go in at the
        // same place, and the loop stops before one would pass max_len.
        for (size_t i = 0; i < times && s.size() + n <= max_len; ++i) s.insert(at, piece);
        break;
      }
      case 6: {  // splice a range of another input
        const std::string& other = corpus[rng.below(corpus.size())];
        if (other.empty()) break;
        const size_t from = rng.below(other.size());
        const size_t n = 1 + rng.below(std::min<size_t>(other.size() - from, 64));
        s.insert(rng.below(s.size() + 1), other, from, n);
        break;
      }
      case 7:  // cut the end
        if (!s.empty()) s.resize(rng.below(s.size()));
        break;
      case 8: {  // copy a range within the input over another place
        if (s.size() < 2) break;
        const size_t from = rng.below(s.size());
        const size_t n = 1 + rng.below(std::min<size_t>(s.size() - from, 32));
        const size_t to = rng.below(s.size() - n + 1);
        // Source and destination may overlap, hence the copy. The length of the input does not
        // change.
        const std::string piece = s.substr(from, n);
        s.replace(to, n, piece);
        break;
      }
    }
  }
  // The insert and splice cases do not look at max_len, so the result is trimmed once here.
  if (s.size() > max_len) s.resize(max_len);
}

// ---- Running.

struct Options {
  std::vector<std::string> names;
  std::vector<std::string> files;
  bool all = false;
  bool list = false;
  double seconds = 10;
  uint64_t runs = 0;  // 0: bounded by time only
  uint64_t seed = 1;
  std::chrono::seconds timeout{20};
  std::string artifacts = ".";
};

const Target* find_target(std::string_view name) {
  for (const Target& t : targets())
    if (t.name == name) return &t;
  return nullptr;
}

void run_one(const Target& t, const std::string& input) {
  // The data is published before the start time and withdrawn after it, so a watchdog that sees a
  // run in progress finds its input in place. Only a pointer is kept: the string must stay
  // unchanged until the run returns.
  current_data = reinterpret_cast<const uint8_t*>(input.data());
  current_size = input.size();
  // Otherwise the first edge would depend on the block that ended the previous input.
  previous_block = 0;
  run_started_ns.store(now_ns());
  t.run(Input(current_data, current_size));
  run_started_ns.store(0);
  current_data = nullptr;
}

void set_crash_path(const Options& o, const Target& t) {
  std::snprintf(crash_path, sizeof crash_path, "%s/crash-%.*s", o.artifacts.c_str(), static_cast<int>(t.name.size()),
                t.name.data());
}

void fuzz_target(const Target& t, const Options& o, double seconds) {
  set_crash_path(o, t);
  std::vector<std::string> corpus = t.seeds();
  // The loop below picks from the corpus by rng.below, which needs at least one entry.
  if (corpus.empty()) corpus.emplace_back();
  size_t max_len = 4096;
  // A longest seed of 3,000 bytes gives a limit of 6,000; one of 600,000 would give 1,200,000 and
  // is held to 1,048,576.
  for (const std::string& s : corpus) max_len = std::max(max_len, 2 * s.size());
  max_len = std::min<size_t>(max_len, size_t{1} << 20);

  CoverageMap map;
  // The seeds' own coverage is recorded first, so a mutated input joins the corpus only for
  // reaching something beyond them.
  for (const std::string& s : corpus) {
    map.reset_run();
    run_one(t, s);
    (void)map.take_new();
  }
  // Mixing in the name gives each target its own sequence, which does not depend on the other
  // targets chosen.
  Rng rng(o.seed ^ std::hash<std::string_view>{}(t.name));
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t runs = 0;
  std::string input;
  // A run count, when given, replaces the time limit altogether.
  while ((o.runs == 0 || runs < o.runs) && (o.runs != 0 || Clock::now() < until)) {
    input = corpus[rng.below(corpus.size())];
    mutate(input, corpus, rng, max_len);
    map.reset_run();
    run_one(t, input);
    ++runs;
    // take_new comes before the size check, so coverage is still remembered when the corpus is
    // full.
    if (COVERAGE && map.take_new() && corpus.size() < 65536) corpus.push_back(input);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "quon_fuzz: %-16.*s %8llu runs in %.1f s, corpus %zu", static_cast<int>(t.name.size()),
               t.name.data(), static_cast<unsigned long long>(runs), took, corpus.size());
  if (COVERAGE) std::fprintf(stderr, ", %zu edges", map.edges());
  std::fprintf(stderr, "\n");
}

int usage() {
  std::fprintf(stderr,
               "usage: quon_fuzz --list\n"
               "       quon_fuzz (--all | TARGET...) [--seconds S] [--runs N] [--seed N] [--timeout S]"
               " [--artifacts DIR]\n"
               "       quon_fuzz TARGET FILE...   (runs each file once)\n");
  return 2;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the next argument and moves i past it; null when the option is the last word.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--list") {
      o.list = true;
    } else if (a == "--all") {
      o.all = true;
    } else if (a == "--seconds" || a == "--runs" || a == "--seed" || a == "--timeout" || a == "--artifacts") {
      const char* v = value();
      if (v == nullptr) return std::nullopt;
      if (a == "--seconds") o.seconds = std::atof(v);
      if (a == "--runs") o.runs = std::strtoull(v, nullptr, 10);
      if (a == "--seed") o.seed = std::strtoull(v, nullptr, 10);
      // Text that is not a number reads as 0 and becomes 1 s.
      if (a == "--timeout") o.timeout = std::chrono::seconds(std::max(1, std::atoi(v)));
      if (a == "--artifacts") o.artifacts = v;
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else if (find_target(a) != nullptr && o.files.empty()) {
      o.names.emplace_back(a);
    } else {
      o.files.emplace_back(a);
    }
  }
  return o;
}

}  // namespace

Register::Register(Target t) { targets().push_back(t); }

void fuzz_fail(std::string_view what) {
  std::fprintf(stderr, "quon_fuzz: check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  // The input has to be saved before _Exit, which runs no exit handlers.
  dump_current_input();
  std::_Exit(71);
}

}  // namespace quon::fuzz

int main(int argc, char** argv) {
  using namespace quon::fuzz;
  // Registration order varies between source files, so sorting fixes the order of --list and
  // --all. It moves the elements and must come before any pointer to them is taken.
  std::sort(targets().begin(), targets().end(), [](const Target& a, const Target& b) { return a.name < b.name; });
  auto o = parse_options(argc, argv);
  if (!o) return usage();
  if (o->list) {
    for (const Target& t : targets()) std::printf("%.*s\n", static_cast<int>(t.name.size()), t.name.data());
    return 0;
  }
  std::vector<const Target*> chosen;
  if (o->all) {
    for (const Target& t : targets()) chosen.push_back(&t);
  } else {
    // Never null here: parse_options accepts a name only when find_target knows it.
    for (const std::string& n : o->names) chosen.push_back(find_target(n));
  }
  if (chosen.empty()) return usage();
  // The decoders log (and the graph stream prints) what they refuse; a run
  // refuses millions of inputs. The driver reports on standard error.
  (void)quon::log::set_sink([](const quon::log::Record&) {});
  // Flushed first, so text already buffered still reaches the real standard output.
  std::fflush(stdout);
  if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  install_crash_hooks();
  start_watchdog(o->timeout);

  if (!o->files.empty()) {
    if (chosen.size() != 1) return usage();
    for (const std::string& f : o->files) {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "quon_fuzz: cannot read %s\n", f.c_str());
        return 2;
      }
      const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that fails ends the process, so the files after it are not run.
      run_one(*chosen[0], input);
      std::fprintf(stderr, "quon_fuzz: %s ran without a finding\n", f.c_str());
    }
    return 0;
  }
  // With --all, 60 s over 6 targets is 10 s each; targets given by name each get the full time.
  const double each = o->all ? o->seconds / static_cast<double>(chosen.size()) : o->seconds;
  for (const Target* t : chosen) fuzz_target(*t, *o, each);
  return 0;
}
