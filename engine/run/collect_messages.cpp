/*
 * Turns a `Vassal2SchedMsg` into bytes and back. An outer index tells a collection result from the
 * text about dead workers, and an inner one tells collected tests from collection errors; the
 * fields then follow without names or tags. Encoder and decoder must therefore go through the
 * fields in the same order, and a field added to one has to be added at the same place in the
 * other. The decoder returns an error for an unknown index or for bytes left over.
 */
#include "run/collect_messages.hpp"

#include <fmt/format.h>

#include "infra/result.hpp"

namespace quon::run {
namespace {

using infra::Codec;
using infra::CodecReader;
using infra::CodecWriter;
using infra::Result;

Result<void> read_test(CodecReader& r, CollectedTest& t) {
  QUON_TRY(Codec<std::string>::read(r, t.nodeid));
  QUON_TRY(Codec<std::vector<std::string>>::read(r, t.info_keys));
  auto q = QUON_TRY(r.varint<uint64_t>());
  // The check comes before the cast, as a cast alone could make a `QueueId` that names no queue.
  if (q >= jobs::QUEUE_COUNT) {
    return std::unexpected(infra::Error::invalid_data(fmt::format("unknown QueueId index {}", q)));
  }
  t.queue = static_cast<jobs::QueueId>(q);
  return {};
}

}  // namespace

std::vector<uint8_t> encode_vassal2sched(const Vassal2SchedMsg& m) {
  std::vector<uint8_t> out;
  CodecWriter w(out);
  // A non-empty text decides the form, and `collected` is then not written: "dead" becomes 1, 4
  // and the four letters.
  if (!m.workers_died.empty()) {
    w.varint(uint64_t{1});
    w.str(m.workers_died);
    return out;
  }
  w.varint(uint64_t{0});
  // The variant's own index goes on the wire, so reordering the alternatives of
  // `CollectedTestsResult` would change the format.
  w.varint(static_cast<uint64_t>(m.collected.index()));
  if (const auto* ok = std::get_if<CollectedTestsMsg>(&m.collected)) {
    w.len(ok->tests.size());
    for (const auto& t : ok->tests) {
      w.str(t.nodeid);
      Codec<std::vector<std::string>>::write(w, t.info_keys);
      w.varint(static_cast<uint64_t>(t.queue));
    }
    w.len(ok->deselected.size());
    for (const auto& s : ok->deselected) w.str(s);
    w.bytes(ok->coverage);
    Codec<std::vector<std::string>>::write(w, ok->errors);
    w.bytes(ok->collect_reports);
    w.bytes(ok->collect_notes);
    Codec<std::vector<std::string>>::write(w, ok->unimportable);
  } else {
    const auto& e = std::get<CollectErrors>(m.collected);
    Codec<std::vector<std::string>>::write(w, e.errors);
    w.bytes(e.collect_reports);
    w.bytes(e.collect_notes);
  }
  return out;
}

Result<Vassal2SchedMsg> decode_vassal2sched(std::span<const uint8_t> bytes) {
  CodecReader r(bytes);
  auto outer = QUON_TRY(r.varint<uint64_t>());
  Vassal2SchedMsg m;
  if (outer == 1) {
    QUON_TRY(Codec<std::string>::read(r, m.workers_died));
    // Without this check the result would read as a collection of no tests, since an empty text is
    // what marks the other form.
    if (m.workers_died.empty()) return std::unexpected(infra::Error::invalid_data("WorkersDied without its text"));
    if (!r.at_end()) {
      return std::unexpected(infra::Error::invalid_data(fmt::format("{} trailing bytes after message", r.remaining())));
    }
    return m;
  }
  if (outer != 0)
    return std::unexpected(infra::Error::invalid_data(fmt::format("unknown Vassal2SchedMsg index {}", outer)));
  auto inner = QUON_TRY(r.varint<uint64_t>());
  if (inner == 0) {
    CollectedTestsMsg ok;
    // The three are the id's length, the key count and the queue, one byte each for an empty id
    // without keys.
    auto n = QUON_TRY(r.len(3));  // a test takes at least three bytes
    ok.tests.reserve(r.reservable(n, sizeof(CollectedTest)));
    for (uint64_t i = 0; i < n; ++i) {
      CollectedTest t;
      QUON_TRY(read_test(r, t));
      ok.tests.push_back(std::move(t));
    }
    // An empty id still takes its length byte, hence the minimum of one.
    auto d = QUON_TRY(r.len(1));
    ok.deselected.reserve(r.reservable(d, sizeof(std::string)));
    for (uint64_t i = 0; i < d; ++i) {
      std::string s;
      QUON_TRY(Codec<std::string>::read(r, s));
      ok.deselected.push_back(std::move(s));
    }
    QUON_TRY(Codec<std::vector<uint8_t>>::read(r, ok.coverage));
    QUON_TRY(Codec<std::vector<std::string>>::read(r, ok.errors));
    QUON_TRY(Codec<std::vector<uint8_t>>::read(r, ok.collect_reports));
    QUON_TRY(Codec<std::vector<uint8_t>>::read(r, ok.collect_notes));
    QUON_TRY(Codec<std::vector<std::string>>::read(r, ok.unimportable));
    m.collected = std::move(ok);
  } else if (inner == 1) {
    CollectErrors e;
    QUON_TRY(Codec<std::vector<std::string>>::read(r, e.errors));
    QUON_TRY(Codec<std::vector<uint8_t>>::read(r, e.collect_reports));
    QUON_TRY(Codec<std::vector<uint8_t>>::read(r, e.collect_notes));
    m.collected = std::move(e);
  } else {
    return std::unexpected(infra::Error::invalid_data(fmt::format("unknown CollectedTestsResult index {}", inner)));
  }
  if (!r.at_end()) {
    return std::unexpected(infra::Error::invalid_data(fmt::format("{} trailing bytes after message", r.remaining())));
  }
  return m;
}

}  // namespace quon::run
