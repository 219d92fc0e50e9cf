// Placing probe calls into CPython bytecode (3.10 to 3.12), without the
// interpreter.
//
// `Opcodes` is what the rewriter must know of the running interpreter: the
// jump kind and inline-cache count of every opcode and the numbers of the few
// opcodes it writes or looks for. The extension fills it from the `dis` module
// (nothing here is compiled in but NOP 9 and JUMP_FORWARD 110, the two bytes a
// probe flips between).
//
// `find_inject_locations` picks the first instruction of every source line;
// `rewrite_code` puts a probe sequence in front of each chosen instruction.
// The sequence calls the callback, a builtin the sensor sets, with the probe's
// key, an int, but finds it without a name lookup that could fail: it reads
// the builtins the frame would use from a throwaway function made in the frame
// (`MAKE_FUNCTION` of a code object among the constants, then its
// `__builtins__`), and calls the callback only when it is there. So a copy of
// the code (`marshal`, pickling by value) runs unchanged where the sensor is
// not installed, and the constants stay of the core types `marshal` and
// pickling accept. In Python terms, with `name` the callback's name:
//
//   b = <function>.__builtins__
//   if name in b: b[name](key)
//
//   3.10  NOP n; LOAD_CONST code; LOAD_CONST name; MAKE_FUNCTION 0;
//         LOAD_ATTR __builtins__; DUP_TOP; LOAD_CONST name; ROT_TWO;
//         CONTAINS_OP 0; LOAD_CONST name; BUILD_TUPLE 1; BINARY_MULTIPLY;
//         GET_ITER; FOR_ITER drop; ROT_TWO; POP_TOP; BINARY_SUBSCR;
//         LOAD_CONST key; CALL_FUNCTION 1; drop: POP_TOP
//   3.11  NOP n; LOAD_CONST code; MAKE_FUNCTION 0; LOAD_ATTR __builtins__;
//         LOAD_CONST name; COPY 2; CONTAINS_OP 0; POP_JUMP_FORWARD_IF_FALSE
//         drop; LOAD_CONST name; BINARY_SUBSCR; PUSH_NULL; SWAP 2;
//         LOAD_CONST key; PRECALL 1; CALL 1; drop: POP_TOP
//   3.12  LOAD_CONST f; POP_JUMP_IF_FALSE end; then as 3.11 without the NOP
//         and PRECALL
//
// On 3.12, where the sensor can watch functions being made, the sequence
// reads no name at all (so `co_names` stays the compiled one):
//
//   3.12  LOAD_CONST f; POP_JUMP_IF_FALSE end; LOAD_CONST code;
//         MAKE_FUNCTION 0; POP_TOP
//
// and the watcher, seeing a function of the throwaway code made, finds the
// probe from the making frame's instruction (the key follows the flag).
//
// (3.10 has no relative conditional jump: the test makes a tuple of zero or
// one item and FOR_ITER skips the call over an empty one.) Nothing in it is a
// call but the callback's own, so a profiler sees what it saw before. On 3.10
// and 3.11 `n` is the number of code units after the NOP, so a JUMP_FORWARD n
// in the NOP's place skips the whole sequence. CPython 3.12 hashes and
// compares a code object's instructions, so there the instructions never
// change: the constant `f` (the probe's flag, the constant before its key) is
// an int while armed and False once disarmed, two values of the same hash, and
// the jump skips the sequence on False. The rewriter recomputes every jump
// (growing or shrinking EXTENDED_ARG prefixes until the code is consistent: a
// jump to an instruction with a probe lands on the probe) and maps the line
// table (a probe belongs to the line of the instruction it precedes) and the
// exception table (a protected range starts after the probe in front of its
// first instruction; a handler is entered at the handler itself, not its
// probe).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bytecode/line_tables.hpp"
#include "infra/error.hpp"

namespace quon::o3 {

inline constexpr uint8_t OP_NOP = 9;
inline constexpr uint8_t OP_JUMP_FORWARD = 110;

enum JumpKind : uint8_t { NOT_A_JUMP = 0, JUMP_REL_FORWARD = 1, JUMP_REL_BACKWARD = 2, JUMP_ABSOLUTE = 3 };

struct Opcodes {
  uint8_t python_minor = 0;
  std::array<uint8_t, 256> jump_kind{};
  std::array<uint8_t, 256> cache_entries{};
  // Required.
  uint8_t extended_arg = 0, nop = OP_NOP, load_const = 0, pop_top = 0, make_function = 0, load_attr = 0,
          contains_op = 0, binary_subscr = 0;
  // Optional: 0 when the interpreter has no such opcode. `pop_jump_if_false`
  // is the relative forward one (3.11: POP_JUMP_FORWARD_IF_FALSE).
  uint8_t call_function = 0, call = 0, precall = 0, cache = 0, push_null = 0, resume = 0, return_generator = 0,
          end_for = 0, end_send = 0, cleanup_throw = 0, kw_names = 0, pop_jump_if_false = 0, copy = 0, swap = 0,
          dup_top = 0, rot_two = 0, build_tuple = 0, binary_multiply = 0, get_iter = 0, for_iter = 0;
  // 3.12 with a function watcher: an armed probe only makes (and drops) a
  // function of the throwaway code, and the watcher reports it.
  bool made_function_probes = false;

  bool operator==(const Opcodes&) const = default;
};

// Whether probes are switched by a flag constant (3.12) rather than a byte.
inline bool flag_probes(const Opcodes& ops) { return ops.python_minor >= 12; }
// Constants each probe adds: its key, and on 3.12 its flag before it.
inline uint32_t consts_per_probe(const Opcodes& ops) { return flag_probes(ops) ? 2 : 1; }

// What a probe sequence refers to, by index into the code's names and
// constants.
struct ProbeRefs {
  uint32_t builtins_attr = 0;  // co_names: "__builtins__"
  uint32_t callback = 0;       // co_consts: the callback's builtin name (str; on 3.10 also the throwaway qualname)
  uint32_t function_code = 0;  // co_consts: a code object to make the throwaway function of
};

// The probe sequence with the probe's first constant `p` (its key, or its
// flag with the key at `p + 1`), jumps and `n` in place.
std::string probe_sequence(const Opcodes& ops, const ProbeRefs& refs, uint32_t p);

// Bytes from a probe sequence's start to its call instruction (CALL_FUNCTION,
// CALL), the instruction a frame executing the callback stands on.
uint32_t probe_call_delta(const Opcodes& ops, const ProbeRefs& refs, uint32_t p);

// Appends one instruction: EXTENDED_ARG prefixes for `arg` (highest byte
// first), the opcode with the low byte, then `caches` CACHE units on 3.11+.
void inject_instr(std::string& out, const Opcodes& ops, uint8_t opcode, uint32_t arg, uint32_t caches);

// The first instruction of each distinct source line, in line-table order, as
// entries with `lineno` set and `start` == `end` == the byte offset. Lines that
// begin with RESUME, RETURN_GENERATOR (3.11+), END_FOR or END_SEND take the
// next entry of the same line; a probe is never put between KW_NAMES and the
// call that consumes it. `where` names the code in log messages.
std::vector<LineEntry> find_inject_locations(const Opcodes& ops, std::string_view code,
                                             const std::vector<LineEntry>& lines, std::string_view where);

struct Rewrite {
  std::string code;
  std::vector<LineEntry> lines;
  std::vector<ExceptionTableEntry> exceptions;
  // New byte offset of each injected sequence (its NOP), in injection order.
  std::vector<uint32_t> probe_offsets;
  // Bytes from each sequence's start to its call (`probe_call_delta` of its
  // constant), in injection order.
  std::vector<uint32_t> call_deltas;
};

// Puts a probe sequence in front of the instruction at each byte offset of
// `inject_at` (instruction starts, in any order; the i-th gets the probe
// constants from `first_probe_const + i * consts_per_probe`, in order of the
// list), referring to `refs`. `exceptions` is remapped on 3.11+ and ignored
// on 3.10.
infra::Result<Rewrite> rewrite_code(const Opcodes& ops, std::string_view code, std::vector<LineEntry> lines,
                                    const std::vector<ExceptionTableEntry>& exceptions,
                                    const std::vector<uint32_t>& inject_at, const ProbeRefs& refs,
                                    uint32_t first_probe_const);

}  // namespace quon::o3
