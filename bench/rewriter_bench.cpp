// Placing line probes into one code object the size of a large module body
// (CPython 3.12 opcodes, as `dis` numbers them): `find_inject_locations` and
// `rewrite_code` over N lines of four instructions each (a LOAD_CONST with
// its argument past 255 on every fourth line, a CALL with its caches, a
// POP_JUMP_IF_FALSE over the next line, a POP_TOP), a probe at each line, a
// backward jump closing the body and one exception-table entry over it. The
// sensor does this for every function and module body it imports; a project
// of 500 modules makes tens of thousands of probes at start-up.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bytecode/rewriter.hpp"
#include "bytecode/testing/opcodes.hpp"
#include "infra/log.hpp"

namespace {

namespace o3 = quon::o3;

using namespace quon::o3::testing;  // NOLINT: the opcode names and tables

struct Body {
  std::string code;
  std::vector<o3::LineEntry> lines;
  std::vector<o3::ExceptionTableEntry> exceptions;
};

Body make_body(int n_lines) {
  Body b;
  auto put = [&](uint8_t op, uint8_t arg) {
    b.code.push_back(static_cast<char>(op));
    b.code.push_back(static_cast<char>(arg));
  };
  put(RESUME, 0);
  b.lines.push_back({0, 2, 1});
  for (int i = 0; i < n_lines; ++i) {
    const auto start = static_cast<uint32_t>(b.code.size());
    if (i % 4 == 0) put(EXTENDED_ARG, 1);
    put(LOAD_CONST, static_cast<uint8_t>(i));
    put(CALL, 0);
    for (int c = 0; c < 3; ++c) put(0, 0);
    // Over the next line: its 4 or 5 units, or nothing after the last.
    put(POP_JUMP_IF_FALSE, i + 1 == n_lines ? 0 : ((i + 1) % 4 == 0 ? 7 : 6));
    put(POP_TOP, 0);
    b.lines.push_back({start, static_cast<uint32_t>(b.code.size()), static_cast<uint32_t>(i + 2)});
  }
  const auto loop = static_cast<uint32_t>(b.code.size());
  const uint32_t back = loop / 2 + 1;  // to the first line, past RESUME
  put(EXTENDED_ARG, static_cast<uint8_t>(back >> 8));
  put(JUMP_BACKWARD, static_cast<uint8_t>(back & 0xff));
  b.lines.push_back({loop, static_cast<uint32_t>(b.code.size()), static_cast<uint32_t>(n_lines + 2)});
  b.exceptions.push_back({2, loop, loop, 0});
  return b;
}

void BM_RewriteBody(benchmark::State& state) {
  quon::log::set_threshold(quon::log::WARNING);
  const o3::Opcodes ops = py312();
  const Body body = make_body(static_cast<int>(state.range(0)));
  const o3::ProbeRefs refs{1, 2, 3};
  size_t probes = 0;
  for (auto _ : state) {
    std::vector<o3::LineEntry> at = o3::find_inject_locations(ops, body.code, body.lines, "bench");
    std::vector<uint32_t> offsets;
    offsets.reserve(at.size());
    for (const o3::LineEntry& e : at) offsets.push_back(e.start);
    auto r = o3::rewrite_code(ops, body.code, body.lines, body.exceptions, offsets, refs, 1000);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    probes = offsets.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["probes"] = static_cast<double>(probes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probes));
}
BENCHMARK(BM_RewriteBody)->Arg(100)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
