// Span: a row of the result store's table `spans`, one finished (or open)
// span of a process with its measurements.
//
// The trace context fills the measurements: times in nanoseconds (CPU times
// with microsecond resolution), block operations, memory deltas in KB (the
// peak in the platform's unit). A `self_` field counts only the time during
// which the span was the innermost open span of its thread; the plain field
// adds what its finished child spans passed up.
//
// Span rows also travel from workers to the scheduler inside messages, in the
// compact message encoding (infra/codec.hpp), fields in column order:
// the two UUIDs each as two varints (bytes 0-7 and 8-15 read as big-endian
// numbers), ids, flags and 64-bit measurements as varints, texts as length and
// bytes, `result` and `attempt` as one byte each, times as zig-zag varints of
// signed nanoseconds since the epoch, `iops` as varints, the memory deltas as
// zig-zag varints, and `attribs` as a count and each key and value.
// `SpanView` is the decode-side form of that encoding: texts and attributes
// left in the received bytes (which must outlive it); `to_owned` copies it out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/row_codec.hpp"
#include "infra/codec.hpp"
#include "infra/codec_view.hpp"

namespace quon::db {

struct Span {
  static constexpr std::string_view NAME = "Span";
  static constexpr std::array<std::string_view, 24> COLUMNS = {
      "resource_id",
      "job_id",
      "parent_id",
      "type",
      "id",
      "name",
      "flags",
      "result",
      "attempt",
      "error",
      "start_time",
      "end_time",
      "elapsed",
      "self_elapsed",
      "cpu",
      "self_cpu",
      "kcpu",
      "self_kcpu",
      "iops",
      "self_iops",
      "rss_private_delta",
      "rss_shared_delta",
      "rss_peak_delta",
      "attribs",
  };

  Uuid resource_id;  // the `id` of the process's `resources` row
  Uuid job_id;
  uint64_t parent_id = 0;  // the enclosing span's id, 0 when none
  std::string type;        // such as "test"
  uint64_t id = 0;
  std::string name;
  uint64_t flags = 0;   // the span's SpanFlags word
  uint8_t result = 0;   // a SpanResult number
  uint8_t attempt = 0;  // set by the span's owner
  std::string error;
  UtcTime start_time{};
  UtcTime end_time{};    // the epoch until the span finishes
  uint64_t elapsed = 0;  // monotonic nanoseconds
  uint64_t self_elapsed = 0;
  uint64_t cpu = 0;  // user CPU nanoseconds
  uint64_t self_cpu = 0;
  uint64_t kcpu = 0;  // system CPU nanoseconds
  uint64_t self_kcpu = 0;
  uint32_t iops = 0;  // block input plus output operations
  uint32_t self_iops = 0;
  int32_t rss_private_delta = 0;  // KB
  int32_t rss_shared_delta = 0;   // KB
  int32_t rss_peak_delta = 0;     // the platform's unit of the maximum RSS
  StringMap attribs;

  QUON_ROW_FIELDS(resource_id, job_id, parent_id, type, id, name, flags, result, attempt, error, start_time, end_time,
                  elapsed, self_elapsed, cpu, self_cpu, kcpu, self_kcpu, iops, self_iops, rss_private_delta,
                  rss_shared_delta, rss_peak_delta, attribs)

  // A new span of the given type and name: a fresh id from generate_id(),
  // then `start_time` now; every other field zero or empty (`end_time` the
  // epoch, `result` NOT_SET).
  static Span create(std::string type, std::string name);

  // A random span id in 2 .. 2^53 - 1: from a per-thread stream seeded by the
  // system's entropy source (once per thread and process); stops the process
  // with "Cannot get random span id" when that source fails.
  static uint64_t generate_id();

  bool operator==(const Span&) const = default;
};

// A process-wide span-id source for tests: when set, generate_id() takes its
// 8 random bytes from it instead of the system; it returns false for a
// failure. Pass nullptr to restore the system source.
using EntropySource = bool (*)(void* buf, size_t len);
void set_entropy_source_for_tests(EntropySource source);

// A Span row read in place from the compact encoding: the same fields, texts
// pointing into the input, the attributes as they were sent (a repeated key
// counts once, its last value, when the row is copied out).
struct SpanView {
  using Attribs = infra::SeqView<std::pair<std::string_view, std::string_view>>;

  Uuid resource_id;
  Uuid job_id;
  uint64_t parent_id = 0;
  std::string_view type;
  uint64_t id = 0;
  std::string_view name;
  uint64_t flags = 0;
  uint8_t result = 0;
  uint8_t attempt = 0;
  std::string_view error;
  UtcTime start_time{};
  UtcTime end_time{};
  uint64_t elapsed = 0;
  uint64_t self_elapsed = 0;
  uint64_t cpu = 0;
  uint64_t self_cpu = 0;
  uint64_t kcpu = 0;
  uint64_t self_kcpu = 0;
  uint32_t iops = 0;
  uint32_t self_iops = 0;
  int32_t rss_private_delta = 0;
  int32_t rss_shared_delta = 0;
  int32_t rss_peak_delta = 0;
  Attribs attribs;

  Span to_owned() const;
};

}  // namespace quon::db

// The compact message encoding of a Span.
template <>
struct quon::infra::Codec<quon::db::Span> {
  // Two UUIDs of two varints, 17 more one-byte minimums, and the attribute count.
  static constexpr size_t min_size = 24 + 2;
  static void write(CodecWriter& w, const quon::db::Span& s);
  static Result<void> read(CodecReader& r, quon::db::Span& s);
};

template <>
struct quon::infra::Codec<quon::db::SpanView> {
  static constexpr size_t min_size = Codec<quon::db::Span>::min_size;
  static void write(CodecWriter& w, const quon::db::SpanView& s);
  static Result<void> read(CodecReader& r, quon::db::SpanView& s);
};
