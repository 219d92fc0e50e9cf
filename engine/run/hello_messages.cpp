/*
 * Encodes and decodes the hello replies field by field, with no field names or tags, so the reader
 * must take the fields in exactly the order the writer puts them. Decoding returns an error on
 * malformed input and never a partly filled reply.
 */
#include "run/hello_messages.hpp"

#include <fmt/format.h>

namespace quon::run {

std::vector<uint8_t> encode_worker_hello_reply(bool closing) { return infra::encode(closing); }

infra::Result<bool> decode_worker_hello_reply(std::span<const uint8_t> bytes) { return infra::decode<bool>(bytes); }

void write_app_hello_reply(const AppHelloReply& m, infra::CodecWriter& w) {
  w.boolean(m.closing);
  live::write_run_config(m.run_config, w);
  w.bytes(m.job_id.bytes);
  w.len(m.module_hashes.size());
  for (const auto& h : m.module_hashes) w.raw(h.hash.data(), h.hash.size());
}

infra::Result<AppHelloReply> decode_app_hello_reply(std::span<const uint8_t> bytes) {
  infra::CodecReader r(bytes);
  AppHelloReply m;
  auto closing = QUON_TRY(r.boolean());
  m.closing = closing;
  auto rc = QUON_TRY(live::read_run_config(r));
  m.run_config = std::move(rc);
  auto id = QUON_TRY(r.bytes());
  // Checked before the copy, because the id's array has a fixed size and a longer string would
  // write past it.
  if (id.size() != m.job_id.bytes.size()) {
    return std::unexpected(infra::Error::invalid_data(fmt::format("job id of {} bytes, expected 16", id.size())));
  }
  std::copy(id.begin(), id.end(), m.job_id.bytes.begin());
  auto n = QUON_TRY(r.len(16));  // fails before anything is read when the count outruns the input
  for (uint64_t i = 0; i < n; ++i) {
    auto raw = QUON_TRY(r.raw(16));
    graph_serde::ModuleHash h;
    std::copy(raw.begin(), raw.end(), h.hash.begin());
    // Repeated hashes collapse in the set, so it can end up smaller than n without an error.
    m.module_hashes.insert(h);
  }
  if (!r.at_end()) {
    return std::unexpected(infra::Error::invalid_data(fmt::format("{} trailing bytes after message", r.remaining())));
  }
  return m;
}

}  // namespace quon::run
