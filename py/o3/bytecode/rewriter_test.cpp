#include "bytecode/rewriter.hpp"
#include "bytecode/testing/opcodes.hpp"
#include "infra/testing/assert_ok.hpp"

#include <gtest/gtest.h>

namespace quon::o3 {
namespace {

using namespace testing;  // NOLINT: the opcode names and tables

// "__builtins__" is name 1, the callback's name constant 2, the code to make
// the throwaway function of constant 3.
constexpr ProbeRefs REFS{1, 2, 3};

std::string code(std::initializer_list<std::pair<int, int>> instrs) {
  std::string s;
  for (auto [op, arg] : instrs) {
    s.push_back(static_cast<char>(op));
    s.push_back(static_cast<char>(arg));
  }
  return s;
}

uint8_t at(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Bytes of a probe sequence without prefixes.
size_t seq_len(const Opcodes& ops) { return probe_sequence(ops, REFS, 4).size(); }

void expect_same_rewrite(const Rewrite& got, const Rewrite& want) {
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.lines, want.lines);
  EXPECT_EQ(got.probe_offsets, want.probe_offsets);
}

TEST(ProbeSequence, LengthsAndSkipArgument) {
  struct Case {
    const char* name;
    Opcodes ops;
    uint32_t probe_const;
    size_t units;
    size_t skip_at;  // byte offset of the instruction whose argument skips the sequence
  };
  std::vector<Case> cases = {
      {"3.10", py310(), 4, 20, 0},
      {"3.10, probe constant 300", py310(), 300, 21, 0},
      {"3.12, nine LOAD_ATTR, one BINARY_SUBSCR and three CALL caches", py312(), 4, 29, 2},
      {"3.12, probe constants 70000 and 70001", py312(), 70000, 33, 6},
  };
  for (const Case& c : cases) {
    std::string s = probe_sequence(c.ops, REFS, c.probe_const);
    EXPECT_EQ(s.size(), 2 * c.units) << c.name;
    EXPECT_EQ(at(s, c.skip_at), c.ops.python_minor == 10 ? OP_NOP : POP_JUMP_IF_FALSE) << c.name;
    // Skipping lands just after the sequence.
    EXPECT_EQ(at(s, c.skip_at + 1), c.units - c.skip_at / 2 - 1) << c.name;
    EXPECT_EQ(at(s, s.size() - 2), POP_TOP) << c.name;
  }
  // The function made of constant 3 (3.10: named by constant 2) gives the
  // builtins (name 1); the callback's name (constant 2) in them makes a tuple
  // of one item, over which FOR_ITER enters the call of the callback with the
  // key (constant 300); an empty one skips to the last POP_TOP.
  EXPECT_EQ(probe_sequence(py310(), REFS, 300),
            code({{OP_NOP, 20},     {LOAD_CONST, 3},      {LOAD_CONST, 2},   {MAKE_FUNCTION, 0}, {LOAD_ATTR, 1},
                  {DUP_TOP, 0},     {LOAD_CONST, 2},      {ROT_TWO, 0},      {CONTAINS_OP, 0},   {LOAD_CONST, 2},
                  {BUILD_TUPLE, 1}, {BINARY_MULTIPLY, 0}, {GET_ITER, 0},     {FOR_ITER, 6},      {ROT_TWO, 0},
                  {POP_TOP, 0},     {BINARY_SUBSCR, 0},   {EXTENDED_ARG, 1}, {LOAD_CONST, 44},   {CALL_FUNCTION, 1},
                  {POP_TOP, 0}}));
  // The flag (constant 4) skips everything; the test of the callback's
  // presence skips the call to the last POP_TOP; the key is constant 5.
  // LOAD_ATTR's low bit is clear: an attribute, not a method.
  EXPECT_EQ(probe_sequence(py312(), REFS, 4), code({{LOAD_CONST, 4},  {POP_JUMP_IF_FALSE, 27},
                                                    {LOAD_CONST, 3},  {MAKE_FUNCTION, 0},
                                                    {LOAD_ATTR, 2},   {0, 0},
                                                    {0, 0},           {0, 0},
                                                    {0, 0},           {0, 0},
                                                    {0, 0},           {0, 0},
                                                    {0, 0},           {0, 0},
                                                    {LOAD_CONST, 2},  {COPY, 2},
                                                    {CONTAINS_OP, 0}, {POP_JUMP_IF_FALSE, 10},
                                                    {LOAD_CONST, 2},  {BINARY_SUBSCR, 0},
                                                    {0, 0},           {PUSH_NULL, 0},
                                                    {SWAP, 2},        {LOAD_CONST, 5},
                                                    {CALL, 1},        {0, 0},
                                                    {0, 0},           {0, 0},
                                                    {POP_TOP, 0}}));
  // A frame in the callback stands on the call: 3.10 at unit 19 (with the
  // key's prefix), 3.12 at unit 24.
  EXPECT_EQ(probe_call_delta(py310(), REFS, 300), 38u);
  EXPECT_EQ(probe_call_delta(py312(), REFS, 4), 48u);
}

TEST(ProbeSequence, MadeFunctionFormReadsNoName) {
  // With a function watcher the flag guards only the making of a function of
  // constant 3, which is dropped: no name, no call. The watcher finds the
  // frame on MAKE_FUNCTION; with the flag past 255 both LOAD_CONSTs keep
  // their layout behind EXTENDED_ARG prefixes.
  Opcodes ops = py312();
  ops.made_function_probes = true;
  EXPECT_EQ(probe_sequence(ops, REFS, 4),
            code({{LOAD_CONST, 4}, {POP_JUMP_IF_FALSE, 3}, {LOAD_CONST, 3}, {MAKE_FUNCTION, 0}, {POP_TOP, 0}}));
  EXPECT_EQ(probe_call_delta(ops, REFS, 4), 6u);
  EXPECT_EQ(probe_sequence(ops, REFS, 300), code({{EXTENDED_ARG, 1},
                                                  {LOAD_CONST, 44},
                                                  {POP_JUMP_IF_FALSE, 3},
                                                  {LOAD_CONST, 3},
                                                  {MAKE_FUNCTION, 0},
                                                  {POP_TOP, 0}}));
  EXPECT_EQ(probe_call_delta(ops, REFS, 300), 8u);
}

TEST(Rewrite, ForwardJumpOverProbesAndOntoProbe) {
  // 0 JUMP_FORWARD 1 -> 4; 2 LOAD_CONST; 4 POP_TOP; 6 RETURN_VALUE
  std::string c = code({{OP_JUMP_FORWARD, 1}, {LOAD_CONST, 0}, {POP_TOP, 0}, {RETURN_VALUE, 0}});
  std::vector<LineEntry> lines = {{0, 2, 1}, {2, 4, 2}, {4, 8, 3}};
  auto r = rewrite_code(py310(), c, lines, {}, {2, 4}, REFS, 4);
  ASSERT_OK(r);
  const auto n = static_cast<uint32_t>(seq_len(py310()));
  EXPECT_EQ(r->probe_offsets, (std::vector<uint32_t>{2, 4 + n}));
  // The jump lands on the probe in front of POP_TOP.
  EXPECT_EQ(at(r->code, 1), (4 + n - 2) / 2);
  EXPECT_EQ(r->code.substr(2, n), probe_sequence(py310(), REFS, 4));
  EXPECT_EQ(r->code.substr(4 + n, n), probe_sequence(py310(), REFS, 5));
  EXPECT_EQ(r->code.substr(4 + 2 * n), code({{POP_TOP, 0}, {RETURN_VALUE, 0}}));
  EXPECT_EQ(r->lines, (std::vector<LineEntry>{{0, 2, 1}, {2, 4 + n, 2}, {4 + n, 8 + 2 * n, 3}}));
}

// Each probe's call lies where its own sequence puts it: the constants past
// 255 take an EXTENDED_ARG prefix and move the call.
TEST(Rewrite, CallDeltasAreThoseOfEachProbesSequence) {
  std::string c = code({{LOAD_CONST, 0}, {POP_TOP, 0}, {LOAD_CONST, 0}, {RETURN_VALUE, 0}});
  std::vector<LineEntry> lines = {{0, 4, 1}, {4, 8, 2}};
  for (const Opcodes& ops : {py310(), py312()}) {
    auto r = rewrite_code(ops, c, lines, {}, {0, 4}, REFS, 255);
    ASSERT_OK(r);
    const uint32_t second = 255 + consts_per_probe(ops);
    EXPECT_EQ(r->call_deltas,
              (std::vector<uint32_t>{probe_call_delta(ops, REFS, 255), probe_call_delta(ops, REFS, second)}));
    EXPECT_NE(r->call_deltas[0], r->call_deltas[1]);
  }
}

TEST(Rewrite, CodeAfterALargerOneIsReadAfresh) {
  // The parse's arrays are kept from one code object to the next: a small
  // code after a large one must see nothing of the large one's instructions.
  std::string small = code({{OP_JUMP_FORWARD, 1}, {LOAD_CONST, 0}, {POP_TOP, 0}, {RETURN_VALUE, 0}});
  std::vector<LineEntry> small_lines = {{0, 2, 1}, {2, 4, 2}, {4, 8, 3}};
  std::string large;
  std::vector<LineEntry> large_lines;
  std::vector<uint32_t> large_at;
  for (int i = 0; i < 600; ++i) {
    const auto start = static_cast<uint32_t>(large.size());
    large += code({{LOAD_CONST, i % 200}, {OP_JUMP_FORWARD, 0}, {POP_TOP, 0}});
    large_lines.push_back({start, start + 6, static_cast<uint32_t>(i + 1)});
    large_at.push_back(start);
  }
  auto first = rewrite_code(py310(), small, small_lines, {}, {2, 4}, REFS, 4);
  ASSERT_OK(first);
  const auto first_at = find_inject_locations(py310(), small, small_lines, "t.py");
  EXPECT_EQ(find_inject_locations(py310(), large, large_lines, "t.py").size(), 600u);
  ASSERT_OK(rewrite_code(py310(), large, large_lines, {}, large_at, REFS, 4));
  auto again = rewrite_code(py310(), small, small_lines, {}, {2, 4}, REFS, 4);
  ASSERT_OK(again);
  expect_same_rewrite(*again, *first);
  EXPECT_EQ(find_inject_locations(py310(), small, small_lines, "t.py"), first_at);
  // An offset inside the large code only is no instruction of the small one.
  auto beyond = rewrite_code(py310(), small, small_lines, {}, {40}, REFS, 4);
  EXPECT_FALSE(beyond.has_value());
}

TEST(Rewrite, AbsoluteJumpFollowsItsTarget) {
  // 0 LOAD_CONST; 2 POP_TOP; 4 JUMP_ABSOLUTE 1 -> 2
  std::string c = code({{LOAD_CONST, 0}, {POP_TOP, 0}, {OP_JUMP_ABSOLUTE, 1}});
  auto r = rewrite_code(py310(), c, {{0, 6, 1}}, {}, {0}, REFS, 4);
  ASSERT_OK(r);
  const size_t n = seq_len(py310());
  EXPECT_EQ(at(r->code, n + 4), OP_JUMP_ABSOLUTE);
  EXPECT_EQ(at(r->code, n + 5), (n + 2) / 2);  // POP_TOP moved from 2 to n + 2
}

// 0 JUMP_FORWARD k over k NOPs to POP_TOP, with k such that one 3.10 probe
// in between makes the jump's argument 255 and two make it need a prefix.
size_t nops_for_prefix() { return 255 - seq_len(py310()) / 2; }
std::string jump_over_nops() {
  const size_t k = nops_for_prefix();
  std::string c = code({{OP_JUMP_FORWARD, static_cast<int>(k)}});
  for (size_t i = 0; i < k; ++i) c += code({{OP_NOP, 0}});
  return c + code({{POP_TOP, 0}});
}

TEST(Rewrite, JumpGrowsAnExtendedArgPrefix) {
  const size_t n = seq_len(py310());
  const size_t k = nops_for_prefix();
  const std::string c = jump_over_nops();
  auto one = rewrite_code(py310(), c, {}, {}, {2}, REFS, 4);
  ASSERT_OK(one);
  EXPECT_EQ(at(one->code, 1), 255);
  auto two = rewrite_code(py310(), c, {}, {}, {2, 4}, REFS, 4);
  ASSERT_OK(two);
  const size_t arg = k + n;
  EXPECT_EQ(two->code.substr(0, 4),
            code({{EXTENDED_ARG, static_cast<int>(arg >> 8)}, {OP_JUMP_FORWARD, static_cast<int>(arg & 0xff)}}));
  EXPECT_EQ(two->probe_offsets, (std::vector<uint32_t>{4, static_cast<uint32_t>(6 + n)}));
  EXPECT_EQ(two->code.size(), c.size() + 2 * n + 2);
  EXPECT_EQ(at(two->code, 4 + arg * 2), POP_TOP);
}

TEST(Rewrite, PlacesAndRewritesOfTheSameBytesAgree) {
  // The probes' places and the rewrite that follows them read one parse of
  // the code. A rewrite lays the instructions out anew (here the jump gains
  // a prefix): whatever reads the same bytes after it reads them afresh.
  const std::string c = jump_over_nops();
  const std::vector<LineEntry> lines = {{0, 2, 1}, {2, 4, 2}, {4, static_cast<uint32_t>(c.size()), 3}};
  auto fresh = rewrite_code(py310(), c, lines, {}, {2, 4}, REFS, 4);
  ASSERT_OK(fresh);
  ASSERT_EQ(at(fresh->code, 0), EXTENDED_ARG);
  const auto places = find_inject_locations(py310(), c, lines, "t.py");
  EXPECT_EQ(places.size(), 3u);
  for (int round = 0; round < 2; ++round) {
    auto r = rewrite_code(py310(), c, lines, {}, {2, 4}, REFS, 4);
    ASSERT_OK(r);
    expect_same_rewrite(*r, *fresh);
  }
  EXPECT_EQ(find_inject_locations(py310(), c, lines, "t.py"), places);

  // The same bytes under another interpreter's opcodes are another parse
  // (3.12 counts inline caches).
  std::string loop = code({{FOR_ITER, 2}, {0, 0}, {STORE_FAST, 0}, {JUMP_BACKWARD, 4}, {END_FOR, 0}});
  const std::vector<LineEntry> loop_lines = {{0, 4, 1}, {4, 8, 2}, {8, 10, 1}};
  auto on_312 = rewrite_code(py312(), loop, loop_lines, {}, {4}, REFS, 4);
  ASSERT_OK(on_312);
  (void)find_inject_locations(py310(), loop, loop_lines, "t.py");
  auto after_310 = rewrite_code(py312(), loop, loop_lines, {}, {4}, REFS, 4);
  ASSERT_OK(after_310);
  EXPECT_EQ(after_310->code, on_312->code);
}

TEST(Rewrite, Py312CachesCountInJumpsAndTablesFollow) {
  // 0 FOR_ITER 2 (cache at 2) -> 8; 4 STORE_FAST; 6 JUMP_BACKWARD 4 -> 0; 8 END_FOR
  std::string c = code({{FOR_ITER, 2}, {0, 0}, {STORE_FAST, 0}, {JUMP_BACKWARD, 4}, {END_FOR, 0}});
  std::vector<LineEntry> lines = {{0, 4, 1}, {4, 8, 2}, {8, 10, 1}};
  std::vector<ExceptionTableEntry> exc = {{4, 8, 8, 2}};
  auto r = rewrite_code(py312(), c, lines, exc, {4}, REFS, 4);
  ASSERT_OK(r);
  const auto n = static_cast<uint32_t>(seq_len(py312()));
  EXPECT_EQ(r->code.substr(0, 4), code({{FOR_ITER, static_cast<int>((4 + n) / 2)}, {0, 0}}));
  EXPECT_EQ(r->code.substr(4 + n),
            code({{STORE_FAST, 0}, {JUMP_BACKWARD, static_cast<int>((8 + n) / 2)}, {END_FOR, 0}}));
  EXPECT_EQ(r->lines, (std::vector<LineEntry>{{0, 4, 1}, {4, 8 + n, 2}, {8 + n, 10 + n, 1}}));
  // The protected range starts at STORE_FAST itself, after its probe.
  EXPECT_EQ(r->exceptions, (std::vector<ExceptionTableEntry>{{4 + n, 8 + n, 8 + n, 2}}));
}

TEST(Rewrite, HandlerIsEnteredPastItsProbe) {
  // 0 LOAD_CONST (protected); 2 RETURN_VALUE; 4 POP_TOP (handler)
  std::string c = code({{LOAD_CONST, 0}, {RETURN_VALUE, 0}, {POP_TOP, 0}, {RETURN_VALUE, 0}});
  auto r = rewrite_code(py312(), c, {}, {{0, 4, 4, 0}}, {0, 4}, REFS, 4);
  ASSERT_OK(r);
  const auto n = static_cast<uint32_t>(seq_len(py312()));
  EXPECT_EQ(r->probe_offsets, (std::vector<uint32_t>{0, n + 4}));
  EXPECT_EQ(r->exceptions, (std::vector<ExceptionTableEntry>{{n, n + 4, 2 * n + 4, 0}}));
}

TEST(Rewrite, LineBoundInsidePrefixChainMovesToItsStart) {
  std::string c = code({{EXTENDED_ARG, 1}, {LOAD_CONST, 0}, {POP_TOP, 0}});
  auto r = rewrite_code(py310(), c, {{2, 6, 5}}, {}, {}, REFS, 4);
  ASSERT_OK(r);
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
      {"jump past the end",
       code({{OP_JUMP_FORWARD, 5}, {POP_TOP, 0}}),
       {},
       "Jump target offset 12 is out of bounds, cannot resolve jump"},
      {"jump into a prefix chain",
       code({{OP_JUMP_ABSOLUTE, 2}, {EXTENDED_ARG, 1}, {LOAD_CONST, 0}}),
       {},
       "Jump target offset 4 is in the middle of an instruction at 0, cannot resolve jump"},
      {"injection inside a prefix chain",
       code({{EXTENDED_ARG, 1}, {LOAD_CONST, 0}}),
       {2},
       "Injection offset 2 is beyond instruction offset 2 after shift, cannot inject"},
  };
  for (const Case& c : cases) {
    auto r = rewrite_code(py310(), c.code, {}, {}, c.at, REFS, 4);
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
  std::string c312 = code({{RESUME, 0},
                           {LOAD_CONST, 0},
                           {EXTENDED_ARG, 1},
                           {LOAD_CONST, 0},
                           {POP_TOP, 0},
                           {END_FOR, 0},
                           {POP_TOP, 0},
                           {KW_NAMES, 0},
                           {CALL, 1},
                           {0, 0},
                           {0, 0},
                           {0, 0}});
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
      {"a line met again after another keeps its first probe",
       py312(),
       c312,
       {{2, 4, 2}, {8, 10, 3}, {12, 14, 2}},
       {2, 8}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> got;
    for (const LineEntry& e : find_inject_locations(c.ops, c.code, c.lines, "t.py")) got.push_back(e.start);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quon::o3
