// quon_fuzz: every decoder that reads bytes from outside the process (graph
// streams and payloads, YAML, KV frames, the compact codec's messages,
// RowBinary, WebSocket frames, discovery traces), fed mutated inputs under the
// sanitizers. A decoder must return a value or an error for any input: a
// crash, a sanitizer report, a hang or a broken round trip is a finding.
//
//   quon_fuzz --list
//   quon_fuzz --all --seconds 60              # the time shared by all targets
//   quon_fuzz yaml --runs 100000 --seed 7
//   quon_fuzz yaml crash-yaml                 # runs saved inputs once each
//
// Each target starts from seeds that the tests' own fixtures produce (a valid
// value of each kind, encoded) and mutates them: bit flips, interesting
// values, inserted, deleted, repeated and spliced ranges. The mutations follow
// a fixed seed (`--seed`), so a run is repeatable. Built with the option
// QUON_FUZZ the engine is instrumented (`-fsanitize-coverage=trace-pc`) and an
// input that reaches new code joins the corpus; without it the corpus stays
// the seeds.
//
// When an input crashes the process, hangs past `--timeout` or fails a
// target's check, it is written to "crash-<target>" in the current directory
// (or `--artifacts DIR`) before the process ends with a non-zero status.
//
// A target is a function over the input's bytes; it calls `fuzz_fail` when a
// check that must hold for every input does not.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon::fuzz {

using Input = std::span<const uint8_t>;

struct Target {
  std::string_view name;
  // The starting corpus.
  std::vector<std::string> (*seeds)();
  void (*run)(Input input);
};

// Registers a target at static initialisation.
struct Register {
  explicit Register(Target t);
};

// Reports a failed check of the current input and ends the process (after
// writing the input as a crash file).
[[noreturn]] void fuzz_fail(std::string_view what);

// The input's bytes as text, and text as bytes.
inline std::string_view as_text(Input in) { return {reinterpret_cast<const char*>(in.data()), in.size()}; }
inline Input as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string to_seed(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace quon::fuzz
