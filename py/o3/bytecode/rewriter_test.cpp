#include "bytecode/rewriter.hpp"

#include <gtest/gtest.h>

namespace quon::o3 {
namespace {

// Opcode numbers as the 3.10 and 3.12 `dis` modules give them.
constexpr uint8_t LOAD_CONST = 100, LOAD_GLOBAL = 116, POP_TOP = 1, EXTENDED_ARG = 144, OP_JUMP_ABSOLUTE = 113, CALL_FUNCTION = 131,
                  STORE_FAST = 125, RETURN_VALUE = 83;
constexpr uint8_t POP_JUMP_IF_FALSE = 114, FOR_ITER = 93, JUMP_BACKWARD = 140, CALL = 171, PUSH_NULL = 2, RESUME = 151, END_FOR = 4,
                  KW_NAMES = 172;

Opcodes py310() {
  Opcodes o;
  o.python_minor = 10;
  o.extended_arg = EXTENDED_ARG;
  o.load_const = LOAD_CONST;
  o.load_global = LOAD_GLOBAL;
  o.pop_top = POP_TOP;
  o.call_function = CALL_FUNCTION;
  o.jump_kind[OP_JUMP_FORWARD] = JUMP_REL_FORWARD;
  o.jump_kind[OP_JUMP_ABSOLUTE] = JUMP_ABSOLUTE;
  return o;
}

Opcodes py312() {
  Opcodes o;
  o.python_minor = 12;
  o.extended_arg = EXTENDED_ARG;
  o.load_const = LOAD_CONST;
  o.load_global = LOAD_GLOBAL;
  o.pop_top = POP_TOP;
  o.call = CALL;
  o.push_null = PUSH_NULL;
  o.resume = RESUME;
  o.end_for = END_FOR;
  o.kw_names = KW_NAMES;
  o.cache_entries[CALL] = 3;
  o.cache_entries[LOAD_GLOBAL] = 4;
  o.pop_jump_if_false = POP_JUMP_IF_FALSE;
  o.cache_entries[FOR_ITER] = 1;
  o.jump_kind[OP_JUMP_FORWARD] = JUMP_REL_FORWARD;
  o.jump_kind[FOR_ITER] = JUMP_REL_FORWARD;
  o.jump_kind[JUMP_BACKWARD] = JUMP_REL_BACKWARD;
  return o;
}

std::string code(std::initializer_list<std::pair<int, int>> instrs) {
  std::string s;
  for (auto [op, arg] : instrs) {
    s.push_back(static_cast<char>(op));
    s.push_back(static_cast<char>(arg));
  }
  return s;
}

uint8_t at(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

TEST(ProbeSequence, LengthsAndSkipArgument) {
  struct Case {
    const char* name;
    Opcodes ops;
    uint32_t probe_const;
    size_t units;
    size_t skip_at;  // byte offset of the instruction whose argument skips the call
  };
  std::vector<Case> cases = {
      {"3.10", py310(), 2, 5, 0},
      {"3.10, probe constant 300", py310(), 300, 6, 0},
      {"3.12, four LOAD_GLOBAL and three CALL caches", py312(), 2, 13, 2},
      {"3.12, probe constants 70000 and 70001", py312(), 70000, 17, 6},
  };
  for (const Case& c : cases) {
    std::string s = probe_sequence(c.ops, 1, c.probe_const);
    EXPECT_EQ(s.size(), 2 * c.units) << c.name;
    EXPECT_EQ(at(s, c.skip_at), c.ops.python_minor == 10 ? OP_NOP : POP_JUMP_IF_FALSE) << c.name;
    // Skipping lands just after the sequence.
    EXPECT_EQ(at(s, c.skip_at + 1), c.units - c.skip_at / 2 - 1) << c.name;
    EXPECT_EQ(at(s, s.size() - 2), POP_TOP) << c.name;
  }
  EXPECT_EQ(probe_sequence(py310(), 1, 300),
            code({{OP_NOP, 5}, {LOAD_GLOBAL, 1}, {EXTENDED_ARG, 1}, {LOAD_CONST, 44}, {CALL_FUNCTION, 1}, {POP_TOP, 0}}));
  // The flag (constant 2) and the key (constant 3); the global's low bit
  // pushes the NULL of the call.
  EXPECT_EQ(probe_sequence(py312(), 1, 2),
            code({{LOAD_CONST, 2}, {POP_JUMP_IF_FALSE, 11}, {LOAD_GLOBAL, 3}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
                  {LOAD_CONST, 3}, {CALL, 1}, {0, 0}, {0, 0}, {0, 0}, {POP_TOP, 0}}));
  // A frame in the callback stands on the call: 3.10 at unit 4 (with the
  // key's prefix), 3.12 at unit 8.
  EXPECT_EQ(probe_call_delta(py310(), 1, 300), 8u);
  EXPECT_EQ(probe_call_delta(py312(), 1, 2), 16u);
}

TEST(Rewrite, ForwardJumpOverProbesAndOntoProbe) {
  // 0 JUMP_FORWARD 1 -> 4; 2 LOAD_CONST; 4 POP_TOP; 6 RETURN_VALUE
  std::string c = code({{OP_JUMP_FORWARD, 1}, {LOAD_CONST, 0}, {POP_TOP, 0}, {RETURN_VALUE, 0}});
  std::vector<LineEntry> lines = {{0, 2, 1}, {2, 4, 2}, {4, 8, 3}};
  auto r = rewrite_code(py310(), c, lines, {}, {2, 4}, 1, 2);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->probe_offsets, (std::vector<uint32_t>{2, 14}));
  // The jump lands on the probe in front of POP_TOP.
  EXPECT_EQ(at(r->code, 1), (14 - 2) / 2);
  EXPECT_EQ(r->code.substr(2, 10), probe_sequence(py310(), 1, 2));
  EXPECT_EQ(r->code.substr(14, 10), probe_sequence(py310(), 1, 3));
  EXPECT_EQ(r->code.substr(24), code({{POP_TOP, 0}, {RETURN_VALUE, 0}}));
  EXPECT_EQ(r->lines, (std::vector<LineEntry>{{0, 2, 1}, {2, 14, 2}, {14, 28, 3}}));
}

TEST(Rewrite, AbsoluteJumpFollowsItsTarget) {
  // 0 LOAD_CONST; 2 POP_TOP; 4 JUMP_ABSOLUTE 1 -> 2
  std::string c = code({{LOAD_CONST, 0}, {POP_TOP, 0}, {OP_JUMP_ABSOLUTE, 1}});
  auto r = rewrite_code(py310(), c, {{0, 6, 1}}, {}, {0}, 1, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(at(r->code, 14), OP_JUMP_ABSOLUTE);
  EXPECT_EQ(at(r->code, 15), 6);  // POP_TOP moved from 2 to 12
}

TEST(Rewrite, JumpGrowsAnExtendedArgPrefix) {
  // 0 JUMP_FORWARD 250 over 250 NOPs to POP_TOP at 502.
  std::string c = code({{OP_JUMP_FORWARD, 250}});
  for (int i = 0; i < 250; ++i) c += code({{OP_NOP, 0}});
  c += code({{POP_TOP, 0}});
  auto one = rewrite_code(py310(), c, {}, {}, {2}, 1, 2);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(at(one->code, 1), 255);
  auto two = rewrite_code(py310(), c, {}, {}, {2, 4}, 1, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->code.substr(0, 4), code({{EXTENDED_ARG, 1}, {OP_JUMP_FORWARD, 4}}));
  EXPECT_EQ(two->probe_offsets, (std::vector<uint32_t>{4, 16}));
  EXPECT_EQ(two->code.size(), c.size() + 20 + 2);
  EXPECT_EQ(at(two->code, 4 + 0x104 * 2), POP_TOP);
}

TEST(Rewrite, Py312CachesCountInJumpsAndTablesFollow) {
  // 0 FOR_ITER 2 (cache at 2) -> 8; 4 STORE_FAST; 6 JUMP_BACKWARD 4 -> 0; 8 END_FOR
  std::string c = code({{FOR_ITER, 2}, {0, 0}, {STORE_FAST, 0}, {JUMP_BACKWARD, 4}, {END_FOR, 0}});
  std::vector<LineEntry> lines = {{0, 4, 1}, {4, 8, 2}, {8, 10, 1}};
  std::vector<ExceptionTableEntry> exc = {{4, 8, 8, 2}};
  auto r = rewrite_code(py312(), c, lines, exc, {4}, 1, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code.substr(0, 4), code({{FOR_ITER, 15}, {0, 0}}));
  EXPECT_EQ(r->code.substr(30), code({{STORE_FAST, 0}, {JUMP_BACKWARD, 17}, {END_FOR, 0}}));
  EXPECT_EQ(r->lines, (std::vector<LineEntry>{{0, 4, 1}, {4, 34, 2}, {34, 36, 1}}));
  // The protected range starts at STORE_FAST itself, after its probe.
  EXPECT_EQ(r->exceptions, (std::vector<ExceptionTableEntry>{{30, 34, 34, 2}}));
}

TEST(Rewrite, HandlerIsEnteredPastItsProbe) {
  // 0 LOAD_CONST (protected); 2 RETURN_VALUE; 4 POP_TOP (handler)
  std::string c = code({{LOAD_CONST, 0}, {RETURN_VALUE, 0}, {POP_TOP, 0}, {RETURN_VALUE, 0}});
  auto r = rewrite_code(py312(), c, {}, {{0, 4, 4, 0}}, {0, 4}, 1, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->probe_offsets, (std::vector<uint32_t>{0, 30}));
  EXPECT_EQ(r->exceptions, (std::vector<ExceptionTableEntry>{{26, 30, 56, 0}}));
}

TEST(Rewrite, LineBoundInsidePrefixChainMovesToItsStart) {
  std::string c = code({{EXTENDED_ARG, 1}, {LOAD_CONST, 0}, {POP_TOP, 0}});
  auto r = rewrite_code(py310(), c, {{2, 6, 5}}, {}, {}, 1, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->lines, (std::vector<LineEntry>{{0, 6, 5}}));
}

TEST(Rewrite, Refusals) {
  struct Case {
    const char* name;
    std::string code;
    std::vector<uint32_t> at;
    std::string error;
  };
  std::vector<Case> cases = {
      {"jump past the end", code({{OP_JUMP_FORWARD, 5}, {POP_TOP, 0}}), {},
       "Jump target offset 12 is out of bounds, cannot resolve jump"},
      {"jump into a prefix chain", code({{OP_JUMP_ABSOLUTE, 2}, {EXTENDED_ARG, 1}, {LOAD_CONST, 0}}), {},
       "Jump target offset 4 is in the middle of an instruction at 0, cannot resolve jump"},
      {"injection inside a prefix chain", code({{EXTENDED_ARG, 1}, {LOAD_CONST, 0}}), {2},
       "Injection offset 2 is beyond instruction offset 2 after shift, cannot inject"},
  };
  for (const Case& c : cases) {
    auto r = rewrite_code(py310(), c.code, {}, {}, c.at, 1, 2);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(InjectLocations, FirstInstructionOfEachLine) {
  struct Case {
    const char* name;
    Opcodes ops;
    std::string code;
    std::vector<LineEntry> lines;
    std::vector<uint32_t> want;
  };
  std::string c312 = code({{RESUME, 0}, {LOAD_CONST, 0}, {EXTENDED_ARG, 1}, {LOAD_CONST, 0}, {POP_TOP, 0},
                           {END_FOR, 0}, {POP_TOP, 0}, {KW_NAMES, 0}, {CALL, 1}, {0, 0}, {0, 0}, {0, 0}});
  std::vector<Case> cases = {
      {"one probe per line, none on RESUME or line 0",
       py312(),
       c312,
       {{0, 2, 1}, {2, 4, 2}, {4, 6, 0}, {10, 12, 2}},
       {2}},
      {"a line starting inside a prefix chain goes to the next instruction", py312(), c312, {{6, 10, 3}}, {8}},
      {"END_FOR leaves the line free for its next entry", py312(), c312, {{10, 12, 4}, {12, 14, 4}}, {12}},
      {"never between KW_NAMES and its call", py312(), c312, {{16, 24, 5}}, {}},
      {"two lines on one instruction: one probe", py312(), c312, {{2, 2, 6}, {2, 4, 7}}, {2}},
      {"offset past the code is skipped", py312(), c312, {{400, 402, 8}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> got;
    for (const LineEntry& e : find_inject_locations(c.ops, c.code, c.lines, "t.py")) got.push_back(e.start);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quon::o3
