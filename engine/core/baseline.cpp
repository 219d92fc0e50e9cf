#include "core/baseline.hpp"

#include <chrono>
#include <thread>

#include "core/compress.hpp"
#include "core/pgraph_serde.hpp"
#include "core/read_ahead.hpp"
#include "infra/hex.hpp"
#include "infra/log.hpp"
#include "kv/provider/kv_provider.hpp"

namespace quon::core {

namespace {

constexpr std::string_view BASELINE_LOG_TARGET = "quon_engine::core::pgraph";

std::span<const uint8_t> key_of(const jobs::Uuid& job_id) { return job_id.bytes; }

// Fills `out` from `reader`; an early end of input is an error.
Result<void> read_exact(graph_serde::ByteReader& reader, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = QUON_TRY(reader.read(out.subspan(got)));
    if (n == 0) return std::unexpected(infra::Error::unexpected_eof("failed to fill whole buffer"));
    got += n;
  }
  return {};
}

// Compression threads beside the one that writes the stream: compressing
// takes about as long as writing, so with cores to spare the library's
// threads compress while this one writes (the frame is the same format at
// the same level).
int compress_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > unsigned{BASELINE_ZSTD_WORKERS} ? BASELINE_ZSTD_WORKERS : static_cast<int>(cores > 0 ? cores - 1 : 0);
}

// Compressed values from this size up are decompressed on a second thread.
constexpr size_t READ_AHEAD_MIN_BYTES = size_t{64} << 10;

}  // namespace

Result<void> PGraph::save(kv::KvProvider* kv, const jobs::Uuid& job_id) {
  normalize_coverage();
  const auto start = std::chrono::steady_clock::now();

  std::vector<uint8_t> value;
  auto zstd =
      QUON_TRY_CTX(ZstdWriter::create(value, BASELINE_ZSTD_LEVEL, compress_workers()), "Cannot create zstd encoder");
  {
    graph_serde::SerializeSession session;
    graph_serde::Sink sink(*zstd);
    QUON_TRY_CTX(zstd->write_all(PROGRAM_TYPE_HASH()), "cannot write program header");
    QUON_TRY_CTX(graph_serde::serialize(*this, session, sink), "Cannot serialize program");
    QUON_TRY_CTX(sink.flush(), "Cannot flush serializer");
  }
  QUON_TRY_CTX(zstd->finish(), "Cannot finish zstd encoder");

  if (kv != nullptr) {
    if (auto r = kv->put(kv::NS_PROGRAM_GRAPHS, key_of(job_id), value, {}); !r)
      return std::unexpected(r.error().to_infra().context("saving program to kv store"));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  QUON_LOG_INFO(BASELINE_LOG_TARGET, "Baseline saved, compressed={}kb time={:3}s", value.size() / 1024, secs);
  return {};
}

Result<PGraph> PGraph::load_by_job_id(infra::StableAllocHandle arena, kv::KvProvider& kv, const jobs::Uuid& job_id) {
  auto value = kv.get_owned(kv::NS_PROGRAM_GRAPHS, key_of(job_id));
  if (!value) return std::unexpected(value.error().to_infra().context("loading program from KV store"));
  return load_from_value(std::move(arena), *value);
}

Result<PGraph> PGraph::load_from_value(infra::StableAllocHandle arena, const std::vector<uint8_t>& value) {
  auto frames =
      QUON_TRY_CTX(FrameReader::create(CompressType::Zstd, value, MAX_GRAPH_STREAM_BYTES), "decompressing baseline");
  // A large value is decompressed a few pieces ahead on a second thread while
  // this one reads the graph; the thread ends before the load returns.
  std::unique_ptr<ReadAheadReader> ahead;
  if (value.size() >= READ_AHEAD_MIN_BYTES) ahead = std::make_unique<ReadAheadReader>(std::move(frames));
  graph_serde::ByteReader& reader = ahead ? static_cast<graph_serde::ByteReader&>(*ahead) : *frames;

  infra::Blake3Digest header;
  QUON_TRY_CTX(read_exact(reader, header), "reading program header");
  const infra::Blake3Digest& expected = PROGRAM_TYPE_HASH();
  if (header != expected)
    return std::unexpected(infra::Error::invalid_data(
        fmt::format("Program schema mismatch, expected={} actual={}", infra::to_hex(expected), infra::to_hex(header))));

  graph_serde::DeserializeSession session(std::move(arena));
  graph_serde::Source source(reader);
  auto graph = graph_serde::deserialize<PGraph>(session, source);
  if (!graph) {
    drop_pgraph_records(session);
    return std::unexpected(graph.error().context("deserializing baseline"));
  }
  if (ahead) {
    ahead->stop();
    QUON_LOG_DEBUG(BASELINE_LOG_TARGET, "Decompressed program: {} -> {}", ahead->inner().consumed(),
                   ahead->delivered());
  } else {
    QUON_LOG_DEBUG(BASELINE_LOG_TARGET, "Decompressed program: {} -> {}", frames->consumed(), frames->produced());
  }
  adopt_session_records(*graph, std::move(session));
  return graph;
}

}  // namespace quon::core
