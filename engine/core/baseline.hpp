// The saved baseline of a job: how the program graph is stored in and fetched
// from the KV service (`PGraph::save`, `PGraph::load_by_job_id`, declared with
// the graph).
//
// The value lives in namespace 1 under the job's 16-byte id (the UUID's bytes
// in the order of its text form), with empty metadata. It is one Zstandard
// frame (level 3) whose content is `PROGRAM_TYPE_HASH` (32 bytes) followed by
// the graph's stream, written by a fresh serialize session:
//
//   auto kv = quon::kv::connect(role);
//   if (auto r = graph.save(kv->get(), job.id); !r) QUON_LOG_ERROR(..., "Error saving session: {}", r.error());
//   auto base = PGraph::load_by_job_id(arena, **kv, job_id);
//
// The graph takes the KV service as a `kv::KvProvider` and never opens a
// connection itself; run/baseline_save.hpp saves for a role.
//
// Failures are context chains: the outer text names the step ("saving program
// to kv store", "loading program from KV store",
// "reading program header", "deserializing baseline", ...), the inner text is
// the compressor's, the KV client's or the stream's error. A schema mismatch
// is "Program schema mismatch, expected=<this build's> actual=<stored>", each
// fingerprint as 64 lower-case hexadecimal digits. Log target
// "quon_engine::core::pgraph".
#pragma once

#include <cstdint>

#include "core/pgraph.hpp"

namespace quon::core {

// Zstandard level of saved baselines.
inline constexpr int BASELINE_ZSTD_LEVEL = 3;
// Compression threads of a save (fewer on a machine with fewer cores): they
// live only while the value is compressed. A load decompresses a large value
// on one thread of its own, a few pieces ahead of the graph's reader
// (core/read_ahead.hpp); it ends before the load returns.
inline constexpr int BASELINE_ZSTD_WORKERS = 2;

}  // namespace quon::core
