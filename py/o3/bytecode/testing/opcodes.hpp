// The opcode tables of CPython 3.10 and 3.12 as their `dis` modules give
// them, for the rewriter's tests and benchmark (nothing here runs an
// interpreter).
#pragma once

#include <cstdint>

#include "bytecode/rewriter.hpp"

namespace quon::o3::testing {

// Opcode numbers as the 3.10 and 3.12 `dis` modules give them.
constexpr uint8_t LOAD_CONST = 100, POP_TOP = 1, EXTENDED_ARG = 144, OP_JUMP_ABSOLUTE = 113, CALL_FUNCTION = 131,
                  STORE_FAST = 125, RETURN_VALUE = 83, MAKE_FUNCTION = 132, LOAD_ATTR = 106, CONTAINS_OP = 118,
                  BINARY_SUBSCR = 25;
constexpr uint8_t DUP_TOP = 4, ROT_TWO = 2, BUILD_TUPLE = 102, BINARY_MULTIPLY = 20, GET_ITER = 68;  // 3.10
// Numbers are reused across versions: 4 is DUP_TOP in 3.10 and END_FOR in 3.12, so a number means
// something only with its own table. FOR_ITER serves both.
constexpr uint8_t POP_JUMP_IF_FALSE = 114, FOR_ITER = 93, JUMP_BACKWARD = 140, CALL = 171, PUSH_NULL = 2, RESUME = 151,
                  END_FOR = 4, KW_NAMES = 172, COPY = 120, SWAP = 99;

inline Opcodes py310() {
  Opcodes o;
  o.python_minor = 10;
  o.extended_arg = EXTENDED_ARG;
  o.load_const = LOAD_CONST;
  o.pop_top = POP_TOP;
  o.make_function = MAKE_FUNCTION;
  o.load_attr = LOAD_ATTR;
  o.contains_op = CONTAINS_OP;
  o.binary_subscr = BINARY_SUBSCR;
  o.call_function = CALL_FUNCTION;
  o.dup_top = DUP_TOP;
  o.rot_two = ROT_TWO;
  o.build_tuple = BUILD_TUPLE;
  o.binary_multiply = BINARY_MULTIPLY;
  o.get_iter = GET_ITER;
  o.for_iter = FOR_ITER;
  // Arguments count two-byte units from the next instruction: JUMP_FORWARD 1 at offset 0 lands on
  // 2 + 2 = 4.
  o.jump_kind[OP_JUMP_FORWARD] = JUMP_REL_FORWARD;
  // Counted from the start of the code instead: argument 1 is offset 2.
  o.jump_kind[OP_JUMP_ABSOLUTE] = JUMP_ABSOLUTE;
  o.jump_kind[FOR_ITER] = JUMP_REL_FORWARD;
  return o;
}

inline Opcodes py312() {
  Opcodes o;
  o.python_minor = 12;
  o.extended_arg = EXTENDED_ARG;
  o.load_const = LOAD_CONST;
  o.pop_top = POP_TOP;
  o.make_function = MAKE_FUNCTION;
  o.load_attr = LOAD_ATTR;
  o.contains_op = CONTAINS_OP;
  o.binary_subscr = BINARY_SUBSCR;
  o.call = CALL;
  o.push_null = PUSH_NULL;
  o.copy = COPY;
  o.swap = SWAP;
  // The next three steer where probes may go: none on RESUME or END_FOR, none between KW_NAMES and
  // its CALL.
  o.resume = RESUME;
  o.end_for = END_FOR;
  o.kw_names = KW_NAMES;
  // Cache units follow the instruction, so a CALL spans 1 + 3 units, 8 bytes.
  o.cache_entries[CALL] = 3;
  o.cache_entries[LOAD_ATTR] = 9;
  o.cache_entries[BINARY_SUBSCR] = 1;
  o.pop_jump_if_false = POP_JUMP_IF_FALSE;
  // Relative jumps count from past the cache: FOR_ITER 2 at offset 0 lands on 4 + 4 = 8.
  o.cache_entries[FOR_ITER] = 1;
  o.jump_kind[OP_JUMP_FORWARD] = JUMP_REL_FORWARD;
  o.jump_kind[FOR_ITER] = JUMP_REL_FORWARD;
  o.jump_kind[POP_JUMP_IF_FALSE] = JUMP_REL_FORWARD;
  // Subtracted from the following offset: JUMP_BACKWARD 4 at 6 goes to 8 - 8 = 0.
  o.jump_kind[JUMP_BACKWARD] = JUMP_REL_BACKWARD;
  return o;
}

}  // namespace quon::o3::testing
