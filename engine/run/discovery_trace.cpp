/*
 * Turns a list of discovery group results into a compressed byte form and back, and puts that form
 * into the KV store under a key made from the job id. Encoding streams from the session through a
 * sink into the zstd writer, so these are flushed and finished in that order. Decoding first
 * decompresses everything under a size bound, then walks the bytes with a cursor that refuses to
 * read past the end. Saving by role opens a client and hands over to the save that takes one.
 */
#include "run/discovery_trace.hpp"

#include <cstring>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "core/compress.hpp"
#include "graph_serde/serde_session.hpp"
#include "graph_serde/stream_io.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "kv/connect.hpp"

namespace quon::run {
namespace {

constexpr std::string_view DISCOVERY_TRACE_LOG_TARGET = "quon_run::discovery";

// Keeps the error's kind, so a caller can still tell failures apart by it; only the message gains
// the step.
infra::Error io_error(std::string_view step, const infra::Error& e) {
  return infra::Error(e.kind(), fmt::format("Io error when {}: {}", step, e.message()));
}

infra::Error damaged(std::string_view what) {
  return infra::Error::invalid_data(fmt::format("damaged discovery trace: {}", what));
}

// A bounds-checked cursor over the decompressed trace.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> in) : in_(in) {}
  size_t remaining() const { return in_.size() - pos_; }
  Result<std::span<const uint8_t>> take(size_t n, std::string_view what) {
    // `n` can be a huge length taken from the input; comparing it with what remains, rather than
    // adding it to `pos_`, cannot overflow.
    if (n > remaining()) return std::unexpected(damaged(fmt::format("input ends inside {}", what)));
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <class T>
  Result<T> le(std::string_view what) {
    auto s = QUON_TRY(take(sizeof(T), what));
    T v;
    std::memcpy(&v, s.data(), sizeof(T));  // the format is little-endian, as is every supported host
    return v;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// The fewest bytes one record takes: a reference (9), u32, two bytes.
constexpr size_t MIN_RECORD_BYTES = 9 + 4 + 1 + 1;

}  // namespace

std::string discovery_trace_key(const jobs::Uuid& id) { return "discovery_" + id.to_string(); }

Result<Bytes> DiscoveryTrace::encode() const {
  Bytes out;
  auto zw = core::ZstdWriter::create(out, DISCOVERY_TRACE_ZSTD_LEVEL);
  if (!zw) return std::unexpected(io_error("creating zstd encoder", zw.error()));
  graph_serde::SerializeSession session;
  graph_serde::Sink sink(**zw);
  if (auto r = sink.write(DISCOVERY_TRACE_MAGIC.data(), DISCOVERY_TRACE_MAGIC.size()); !r) {
    return std::unexpected(io_error("writing discovery header", r.error()));
  }
  // The session's string table keys on a text's address; equal names of
  // different groups are written through the first group's copy so that the
  // text goes out once.
  std::unordered_map<std::string_view, std::string_view> first;
  auto body = [&]() -> Result<void> {
    if (auto r = sink.write_u64(groups.size()); !r) return r;
    for (const auto& g : groups) {
      // For a repeated name `try_emplace` inserts nothing and returns the entry already there, so
      // two groups named "m" both write the first one's text. The views stay valid because
      // `groups` does not change here.
      std::string_view name = first.try_emplace(g.group_name, g.group_name).first->second;
      if (auto r = session.write_str(sink, name); !r) return r;
      if (auto r = sink.write_u32(g.test_count); !r) return r;
      if (auto r = sink.write_u8(g.allow_split ? 1 : 0); !r) return r;
      if (auto r = sink.write_u8(static_cast<uint8_t>(g.classification)); !r) return r;
    }
    return {};
  };
  if (auto r = body(); !r) return std::unexpected(io_error("serializing discovery trace", r.error()));
  // What the sink still holds must reach the compressor before the frame is closed.
  if (auto r = sink.flush(); !r) return std::unexpected(io_error("flushing discovery trace", r.error()));
  if (auto r = (*zw)->finish(); !r) return std::unexpected(io_error("finishing zstd encoder", r.error()));
  // Ends the writer while `out` is still in place, before the return moves it away.
  zw->reset();
  return out;
}

Result<DiscoveryTrace> DiscoveryTrace::decode(std::span<const uint8_t> stored) {
  auto raw = QUON_TRY_CTX(core::decompress_bytes(core::CompressType::Zstd, stored, DISCOVERY_TRACE_MAX_BYTES),
                          "decompressing discovery trace");
  Cursor c(raw);
  auto magic = c.take(DISCOVERY_TRACE_MAGIC.size(), "the header");
  // Input shorter than the header gets the same answer as a wrong header.
  if (!magic || std::memcmp(magic->data(), DISCOVERY_TRACE_MAGIC.data(), DISCOVERY_TRACE_MAGIC.size()) != 0) {
    return std::unexpected(infra::Error::invalid_data("not a discovery trace: header \"QUON_DISCOVERY_V1\" missing"));
  }
  auto count = QUON_TRY(c.le<uint64_t>("the record count"));
  // Bounds the `reserve` below. Dividing avoids the overflow that `count * 15` could have: one
  // 16-byte record gives 16 / 15 = 1, so a claim of 2 is refused.
  if (count > c.remaining() / MIN_RECORD_BYTES) {
    return std::unexpected(damaged(fmt::format("{} records claimed in {} bytes", count, c.remaining())));
  }
  DiscoveryTrace trace;
  trace.groups.reserve(count);
  std::vector<std::string> table;
  uint64_t name_bytes = 0;
  for (uint64_t i = 0; i < count; ++i) {
    DiscoveryGroupResult g;
    auto mark = QUON_TRY(c.le<uint8_t>("a group name"));
    // `k` is a table index after mark 1 and a byte length after mark 2.
    auto k = QUON_TRY(c.le<uint64_t>("a group name"));
    if (mark == 1) {
      if (k >= table.size()) {
        return std::unexpected(damaged(fmt::format("text reference {} with {} texts read", k, table.size())));
      }
      g.group_name = table[k];
    } else if (mark == 2) {
      auto text = QUON_TRY(c.take(k, "a group name"));
      g.group_name.assign(reinterpret_cast<const char*>(text.data()), text.size());
      if (!infra::is_valid_utf8(g.group_name))
        return std::unexpected(damaged(fmt::format("group name {} is not UTF-8", i)));
      // An index counts the texts written out in full, not the records, so references add nothing
      // here.
      table.push_back(g.group_name);
    } else {
      return std::unexpected(damaged(fmt::format("bad text mark {}", mark)));
    }
    name_bytes += g.group_name.size();
    // A reference takes nine bytes but copies a whole name: 65 records sharing a 1 MiB name come
    // to 65 MiB and are refused, though the input holds the name once.
    if (name_bytes > DISCOVERY_TRACE_MAX_BYTES) {
      return std::unexpected(damaged(fmt::format("group names past {} bytes", DISCOVERY_TRACE_MAX_BYTES)));
    }
    auto n = QUON_TRY(c.le<uint32_t>("a test count"));
    g.test_count = n;
    auto split = QUON_TRY(c.le<uint8_t>("allow_split"));
    if (split > 1) return std::unexpected(damaged(fmt::format("bool byte {}", split)));
    g.allow_split = split == 1;
    auto cls = QUON_TRY(c.le<uint8_t>("a classification"));
    if (cls > 3) return std::unexpected(damaged(fmt::format("classification {}", cls)));
    g.classification = static_cast<DepGroupClassification>(cls);
    trace.groups.push_back(std::move(g));
  }
  if (c.remaining() != 0) return std::unexpected(damaged(fmt::format("{} trailing bytes", c.remaining())));
  return trace;
}

Result<void> DiscoveryTrace::save(kv::KvProvider* kv, const jobs::Uuid& job_id) const {
  if (groups.empty()) return {};
  // Encoded even when `kv` is null, since the log line reports the size.
  auto bytes = QUON_TRY(encode());
  std::string key = discovery_trace_key(job_id);
  if (kv != nullptr) {
    const kv::Bytes key_bytes(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    if (auto r = kv->put(kv::NS_PROGRAM_GRAPHS, key_bytes, bytes, {}); !r) {
      return std::unexpected(r.error().to_infra().context("saving discovery trace to kv store"));
    }
  }
  // Reached only after a successful put or without a store; the key without its prefix is the job
  // id.
  QUON_LOG_INFO(DISCOVERY_TRACE_LOG_TARGET, "Discovery trace saved: job={} entries={} size={}",
                key.substr(std::string_view("discovery_").size()), groups.size(), bytes.size());
  return {};
}

Result<void> DiscoveryTrace::save(const env::RoleConfig& role, const jobs::Uuid& job_id) const {
  // Checked here too, so that an empty trace opens no connection.
  if (groups.empty()) return {};
  auto kv = kv::connect_unless_offline(role);
  if (!kv) return std::unexpected(kv.error().to_infra().context("creating kv client for discovery trace"));
  return save(kv->get(), job_id);
}

}  // namespace quon::run
