// The master's messages to a vassal, in the compact message encoding:
// `VassalInit`, the hello reply that starts a vassal, and `Sched2VassalMsg`:
// the word to start the workers, which the master sends its own vassal once
// it has tests to hand out, and the close request at the end of the run that
// carries the session report the vassal prints on its node.
//
//   auto bytes = encode_vassal_init(VassalInit{{0, 4}, plan, run_config, false});
//   auto init = decode_vassal_init(bytes);   // the whole input, or an error
//
// Readers take bytes from another process: they refuse a bool other than 0 or
// 1, a span result above 12, a run start time that is not RFC 3339 text,
// counts past the remaining input and trailing bytes.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "infra/codec.hpp"
#include "live/load_plan.hpp"
#include "live/session_config.hpp"
#include "scheduler/reports.hpp"

namespace quon::run {

struct VassalInit {
  uint64_t worker_start = 0;  // the worker numbers this vassal runs: start..end,
  uint64_t worker_end = 0;    // end exclusive
  live::LoadPlan load_plan;
  live::RunConfig run_config;
  bool closing = false;  // the master is already past its run and draining
  bool operator==(const VassalInit&) const = default;
};

std::vector<uint8_t> encode_vassal_init(const VassalInit& m);
infra::Result<VassalInit> decode_vassal_init(std::span<const uint8_t> bytes);

// Variant index 0 `Close` carries the master's session report; index 1
// `StartWorkers` carries nothing. A vassal that sent a collection without
// tests starts no worker before `StartWorkers` (none at all when `Close`
// comes first, a run with no test to run); one that has started its workers
// ignores it.
struct Sched2VassalMsg {
  enum class Kind : uint8_t { Close = 0, StartWorkers = 1 };
  scheduler::SessionReport report;  // of `Close` only
  Kind kind = Kind::Close;
  static Sched2VassalMsg start_workers() { return Sched2VassalMsg{{}, Kind::StartWorkers}; }
  bool operator==(const Sched2VassalMsg&) const = default;
};

std::vector<uint8_t> encode_sched2vassal(const Sched2VassalMsg& m);
infra::Result<Sched2VassalMsg> decode_sched2vassal(std::span<const uint8_t> bytes);

// The session report alone, field by field (the job report inside it in its
// own field order, the run start time as RFC 3339 text).
void write_session_report(const scheduler::SessionReport& r, infra::CodecWriter& w);
infra::Result<scheduler::SessionReport> read_session_report(infra::CodecReader& r);

}  // namespace quon::run
