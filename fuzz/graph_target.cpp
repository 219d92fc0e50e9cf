// Graph streams and payloads: a program graph or a graph delta read from its
// stream (the input's first byte picks how), either from a compressed payload
// as a peer sends it or from the bare stream, which the target compresses
// first so that mutations reach the records rather than the frame. A value
// that reads must write again.
#include <string>
#include <vector>

#include "core/compress.hpp"
#include "core/pgraph.hpp"
#include "core/pgraph_delta.hpp"
#include "core/pgraph_serde.hpp"
#include "core/testing/serde_fixture.hpp"
#include "driver.hpp"

namespace quon::fuzz {
namespace {

enum Mode : uint8_t { BareGraph, BareDelta, ZstdGraph, Lz4Graph, ZstdDelta, MODES };

std::vector<std::string> seeds() {
  core::testing::GraphBuilder b;
  core::testing::sample_graph(b);
  graph_serde::SerializeSession ws;
  auto zstd = core::compress(b.graph, ws, core::CompressType::Zstd);
  graph_serde::SerializeSession ws2;
  auto lz4 = core::compress(b.graph, ws2, core::CompressType::Lz4);
  if (!zstd || !lz4) return {};
  auto bare = core::decompress_bytes(core::CompressType::Zstd, *zstd, core::MAX_GRAPH_STREAM_BYTES);
  if (!bare) return {};
  auto with_mode = [](Mode m, const std::vector<uint8_t>& bytes) { return char(m) + to_seed(bytes); };
  return {with_mode(BareGraph, *bare), with_mode(ZstdGraph, *zstd), with_mode(Lz4Graph, *lz4),
          with_mode(BareDelta, *bare)};
}

template <class T>
void read_and_write_back(std::span<const uint8_t> payload, core::CompressType type) {
  graph_serde::DeserializeSession rs(infra::StableAlloc::create());
  {
    auto value = core::decompress<T>(rs, payload, type);
    if (value) {
      graph_serde::SerializeSession ws;
      if (auto again = core::compress(*value, ws, core::CompressType::Lz4); !again)
        fuzz_fail("a value that was read does not write: " + again.error().to_string());
    }
  }
  core::drop_pgraph_records(rs);
}

void run(Input in) {
  if (in.empty()) return;
  const auto mode = static_cast<Mode>(in[0] % MODES);
  const auto rest = in.subspan(1);
  switch (mode) {
    case BareGraph:
    case BareDelta: {
      auto payload = core::compress_bytes(core::CompressType::Lz4, rest);
      if (!payload) return;
      if (mode == BareGraph) {
        read_and_write_back<core::PGraph>(*payload, core::CompressType::Lz4);
      } else {
        read_and_write_back<core::PGraphDelta>(*payload, core::CompressType::Lz4);
      }
      return;
    }
    case ZstdGraph: return read_and_write_back<core::PGraph>(rest, core::CompressType::Zstd);
    case Lz4Graph: return read_and_write_back<core::PGraph>(rest, core::CompressType::Lz4);
    case ZstdDelta: return read_and_write_back<core::PGraphDelta>(rest, core::CompressType::Zstd);
    case MODES: return;
  }
}

const Register reg({"graph", seeds, run});

}  // namespace
}  // namespace quon::fuzz
