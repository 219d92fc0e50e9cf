/*
 * Creates spans with random ids and converts them to and from the compact message encoding. An id
 * comes either from a per-thread random stream or from a source set for tests, and both pass
 * through the same mask and rejection loop in Span::generate_id. One pair of templates encodes
 * both Span and SpanView, with overloads only for the attributes, where the two types differ. The
 * writer and the reader must list the fields in the same order, since the encoding holds no field
 * names or tags.
 */
#include "db/span.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "infra/process_id.hpp"

namespace quon::db {

namespace {

// Null selects the system stream. It is atomic because any thread may be creating a span while the
// source is changed.
std::atomic<EntropySource> entropy_for_tests{nullptr};

// Leaves ids up to 2^53 - 1, the range in which a double represents each integer exactly.
constexpr uint64_t SPAN_ID_MASK = (uint64_t{1} << 53) - 1;

// getentropy refuses requests above 256 bytes; the seed needs only 8.
bool system_entropy(void* buf, size_t len) { return getentropy(buf, len) == 0; }

[[noreturn]] void no_span_id() {
  std::fputs("Cannot get random span id\n", stderr);
  std::abort();
}

// Span ids of the system source: a SplitMix64 stream per thread, seeded from
// the kernel's entropy on the thread's first span and again in a forked
// child (whose copy of the parent's stream would repeat the parent's ids), so
// that a span costs no system call for its id.
struct IdStream {
  uint64_t state = 0;
  uint32_t pid = 0;  // the process that seeded the stream; 0: not seeded
};
// One stream per thread needs no lock. A new thread starts with pid 0 and therefore seeds itself
// on its first id.
thread_local IdStream t_ids;

uint64_t next_system_random() {
  IdStream& s = t_ids;
  const uint32_t pid = infra::current_pid();
  // True on a thread's first draw and after a fork, where the copied pid is still the parent's.
  // The pid is stored only once seeding has succeeded, as no_span_id does not return.
  if (s.pid != pid) [[unlikely]] {
    if (!system_entropy(&s.state, sizeof s.state)) no_span_id();
    s.pid = pid;
  }
  // Only this addition changes the stored state; the steps below scramble a copy. The constant is
  // odd, so the state passes through all 2^64 values before it repeats.
  uint64_t z = (s.state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The UUID's bytes 0-7 and 8-15 read as big-endian numbers.
std::pair<uint64_t, uint64_t> uuid_halves(const Uuid& u) {
  uint64_t hi = 0;
  uint64_t lo = 0;
  for (size_t i = 0; i < 8; ++i) {
    hi = (hi << 8) | u.bytes[i];
    lo = (lo << 8) | u.bytes[8 + i];
  }
  return {hi, lo};
}

// Inverse of uuid_halves: the lowest byte of each number goes to the last byte of its half, index
// 7 or 15.
Uuid uuid_from_halves(uint64_t hi, uint64_t lo) {
  Uuid u;
  for (size_t i = 0; i < 8; ++i) {
    u.bytes[7 - i] = static_cast<uint8_t>(hi >> (8 * i));
    u.bytes[15 - i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  return u;
}

}  // namespace

// Applies to all threads from their next id on; null restores the system stream.
void set_entropy_source_for_tests(EntropySource source) { entropy_for_tests.store(source); }

uint64_t Span::generate_id() {
  // Loaded once, so redraws within one call stay with the same source.
  const EntropySource source = entropy_for_tests.load();
  for (;;) {
    uint64_t v = 0;
    if (source == nullptr) {
      v = next_system_random();
    } else {
      uint8_t b[8];
      if (!source(b, sizeof b)) no_span_id();
      for (size_t i = 0; i < 8; ++i) v |= uint64_t{b[i]} << (8 * i);
    }
    v &= SPAN_ID_MASK;
    // Zero and one are drawn again, after masking, so a value with only its top 11 bits set is
    // rejected too. A test source must at some point give a larger value, or the loop does not
    // end.
    if (v > 1) return v;
  }
}

Span Span::create(std::string type, std::string name) {
  Span s;
  s.id = generate_id();
  // The system clock's tick differs between platforms, so it is converted to the nanoseconds that
  // the row stores. end_time stays at its default, the epoch.
  s.start_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  s.type = std::move(type);
  s.name = std::move(name);
  return s;
}

// Copies field by field, so a field added to the row must be added here as well or it silently
// keeps its default.
Span SpanView::to_owned() const {
  Span s;
  s.resource_id = resource_id;
  s.job_id = job_id;
  s.parent_id = parent_id;
  s.type = type;
  s.id = id;
  s.name = name;
  s.flags = flags;
  s.result = result;
  s.attempt = attempt;
  s.error = error;
  s.start_time = start_time;
  s.end_time = end_time;
  s.elapsed = elapsed;
  s.self_elapsed = self_elapsed;
  s.cpu = cpu;
  s.self_cpu = self_cpu;
  s.kcpu = kcpu;
  s.self_kcpu = self_kcpu;
  s.iops = iops;
  s.self_iops = self_iops;
  s.rss_private_delta = rss_private_delta;
  s.rss_shared_delta = rss_shared_delta;
  s.rss_peak_delta = rss_peak_delta;
  s.attribs.reserve(attribs.size());
  // If a key occurs twice in the view, the later value wins, as it does in read_attribs for an
  // owned span.
  for (const auto& [k, v] : attribs) s.attribs.insert_or_assign(std::string(k), std::string(v));
  return s;
}

}  // namespace quon::db

namespace quon::infra {

using db::Span;
using db::SpanView;

namespace {

void write_attribs(CodecWriter& w, const db::StringMap& attribs) {
  w.len(attribs.size());
  for (const auto& [k, v] : attribs) {
    w.str(k);
    w.str(v);
  }
}
void write_attribs(CodecWriter& w, const SpanView::Attribs& attribs) { w.put(attribs); }

Result<void> read_attribs(CodecReader& r, db::StringMap& attribs) {
  auto n = QUON_TRY(r.len(2));
  // The target may already hold attributes, which must not mix with the decoded ones.
  attribs.clear();
  for (uint64_t i = 0; i < n; ++i) {
    auto k = QUON_TRY(r.str());
    auto v = QUON_TRY(r.str());
    attribs.insert_or_assign(std::string(k), std::string(v));
  }
  return {};
}
Result<void> read_attribs(CodecReader& r, SpanView::Attribs& attribs) { return r.get(attribs); }

// Both forms of a row, owned and read in place.
template <class Row>
void write_span(CodecWriter& w, const Row& s) {
  // The order of the writes from here on is the format itself; read_span has to follow any change
  // to it.
  for (const db::Uuid* u : {&s.resource_id, &s.job_id}) {
    auto [hi, lo] = db::uuid_halves(*u);
    w.varint(hi);
    w.varint(lo);
  }
  w.varint(s.parent_id);
  w.str(s.type);
  w.varint(s.id);
  w.str(s.name);
  w.varint(s.flags);
  w.u8(s.result);
  w.u8(s.attempt);
  w.str(s.error);
  // Zig-zag keeps times before 1970 short: -1 ns is the single byte 01, where a plain varint of
  // the same bits would take ten.
  w.zigzag(static_cast<int64_t>(s.start_time.time_since_epoch().count()));
  w.zigzag(static_cast<int64_t>(s.end_time.time_since_epoch().count()));
  for (uint64_t v : {s.elapsed, s.self_elapsed, s.cpu, s.self_cpu, s.kcpu, s.self_kcpu}) w.varint(v);
  w.varint(uint64_t{s.iops});
  w.varint(uint64_t{s.self_iops});
  for (int32_t v : {s.rss_private_delta, s.rss_shared_delta, s.rss_peak_delta}) w.zigzag(int64_t{v});
  write_attribs(w, s.attribs);
}

// Fills the row in place and returns at the first error. Fields read before that are already
// overwritten, so the row is usable only on success.
template <class Row>
Result<void> read_span(CodecReader& r, Row& s) {
  for (db::Uuid* u : {&s.resource_id, &s.job_id}) {
    auto hi = QUON_TRY(r.varint<uint64_t>());
    auto lo = QUON_TRY(r.varint<uint64_t>());
    *u = db::uuid_from_halves(hi, lo);
  }
  // std::tie holds references, so reading the tuple stores straight into the row. Its order must
  // match the writes in write_span.
  auto fields = std::tie(s.parent_id, s.type, s.id, s.name, s.flags, s.result, s.attempt, s.error);
  QUON_TRY(Codec<decltype(fields)>::read(r, fields));
  for (db::UtcTime* t : {&s.start_time, &s.end_time}) {
    auto ns = QUON_TRY(r.zigzag<int64_t>());
    *t = db::UtcTime(std::chrono::nanoseconds(ns));
  }
  auto rest = std::tie(s.elapsed, s.self_elapsed, s.cpu, s.self_cpu, s.kcpu, s.self_kcpu, s.iops, s.self_iops,
                       s.rss_private_delta, s.rss_shared_delta, s.rss_peak_delta);
  QUON_TRY(Codec<decltype(rest)>::read(r, rest));
  return read_attribs(r, s.attribs);
}

}  // namespace

void Codec<Span>::write(CodecWriter& w, const Span& s) { write_span(w, s); }
Result<void> Codec<Span>::read(CodecReader& r, Span& s) { return read_span(r, s); }
void Codec<SpanView>::write(CodecWriter& w, const SpanView& s) { write_span(w, s); }
Result<void> Codec<SpanView>::read(CodecReader& r, SpanView& s) { return read_span(r, s); }

}  // namespace quon::infra
