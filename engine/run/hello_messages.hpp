// The master's hello replies to workers and app sessions, and the app
// session's coverage message, in the compact message encoding.
// (A vassal's hello reply, VassalInit, is in vassal_messages.hpp.)
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "graph_serde/identity_hashes.hpp"
#include "infra/codec.hpp"
#include "jobs/job_ref.hpp"
#include "live/session_config.hpp"

namespace quon::run {

// A worker's hello reply: one bool.
std::vector<uint8_t> encode_worker_hello_reply(bool closing);
infra::Result<bool> decode_worker_hello_reply(std::span<const uint8_t> bytes);

struct AppHelloReply {
  bool closing = false;
  live::RunConfig run_config;
  jobs::Uuid job_id;                                // on the wire a byte string of length 16
  std::set<graph_serde::ModuleHash> module_hashes;  // each as 16 raw bytes after a varint count

  bool operator==(const AppHelloReply&) const = default;
};

void write_app_hello_reply(const AppHelloReply& m, infra::CodecWriter& w);
// The whole input must be one reply; a UUID whose length is not 16 is refused.
infra::Result<AppHelloReply> decode_app_hello_reply(std::span<const uint8_t> bytes);

// App session to master: its coverage at close (the only variant, index 0).
struct AppCoverage {
  std::string span_key;            // "<span type>:<span name>"
  std::vector<uint8_t> collector;  // the fat collector, always zstd-compressed
  bool operator==(const AppCoverage&) const = default;
  QUON_CODEC_FIELDS(span_key, collector)
};
using App2MasterMsg = std::variant<AppCoverage>;

}  // namespace quon::run
