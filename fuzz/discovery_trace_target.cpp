// Discovery traces: a job's stored trace as read back from the KV store (an
// input whose first byte is even), or its content, which the target
// compresses first (odd). A trace that reads must write and read back equal.
#include <string>
#include <vector>

#include "core/compress.hpp"
#include "driver.hpp"
#include "run/discovery_trace.hpp"

namespace quon::fuzz {
namespace {

std::vector<std::string> seeds() {
  run::DiscoveryTrace trace;
  trace.groups = {{"tests/test_a.py", 3, true, run::DepGroupClassification::InProcDeps},
                  {"tests/test_b.py", 1, false, run::DepGroupClassification::Broken},
                  {"tests/test_a.py", 2, false, run::DepGroupClassification::ExternalDeps}};
  auto stored = trace.encode();
  if (!stored) return {};
  auto content = core::decompress_bytes(core::CompressType::Zstd, *stored, run::DISCOVERY_TRACE_MAX_BYTES);
  if (!content) return {};
  return {'\0' + to_seed(*stored), '\1' + to_seed(*content)};
}

void run(Input in) {
  if (in.empty()) return;
  std::vector<uint8_t> stored(in.begin() + 1, in.end());
  if (in[0] % 2 == 1) {
    auto framed = core::compress_bytes(core::CompressType::Zstd, in.subspan(1));
    if (!framed) return;
    stored = std::move(*framed);
  }
  auto trace = run::DiscoveryTrace::decode(stored);
  if (!trace) return;
  auto again = trace->encode();
  if (!again) fuzz_fail("a trace that was read does not write: " + again.error().to_string());
  auto back = run::DiscoveryTrace::decode(*again);
  if (!back || back->groups != trace->groups) fuzz_fail("a trace does not read back as it was written");
}

const Register reg({"discovery_trace", seeds, run});

}  // namespace
}  // namespace quon::fuzz
