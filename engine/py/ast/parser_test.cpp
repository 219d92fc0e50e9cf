/*
 * Checks how Python source text is decoded, parsed into a typed tree, refused with an error and
 * dumped as text or JSON. The tests of tree shape hand a short source to parse_ok, pick a node
 * through value_of or the module's body, and compare its fields or the source text under its
 * range. Ranges are half-open byte offsets. Tables of cases drive the tests of errors, depth and
 * decoding. One test installs a source decoder that stays in force between calls, so it has to
 * take the decoder out again for the tests that run after it.
 */
#include "py/ast/parser.hpp"

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"
#include "infra/testing/small_stack.hpp"
#include "py/ast/dump.hpp"
#include "py/ast/tokenizer.hpp"

namespace quon::py::ast {
namespace {

// Reports a failed parse through ADD_FAILURE, because the ASSERT macros return without a value and
// so do not compile in a function that returns a Tree. Node pointers taken from the result lead
// into that Tree, so tests keep it in a local variable for as long as they read nodes.
Tree parse_ok(std::string_view src) {
  auto t = parse_module(src);
  if (!t) ADD_FAILURE() << src << ": " << t.error().message << " at " << t.error().range.start;
  return std::move(t.value());
}

// Gives the right-hand side of an assignment or the expression of an expression statement, so a
// test can write whichever form suits it. The index counts top-level statements from 0 and is not
// checked. as<T>() yields null for a node of another kind, which is what lets the two forms be
// tried in turn.
const Expr* value_of(const Tree& t, size_t i = 0) {
  const Stmt* s = t.module().body[i];
  if (auto* e = s->as<ExprStmt>()) return e->value;
  if (auto* a = s->as<Assign>()) return a->value;
  ADD_FAILURE() << "not an expression statement";
  return nullptr;
}

// Kw::None means "not a keyword", while the Python word None maps to Kw::NoneKw; mixing up the two
// would turn the negative cases around. The words that are keywords only in some places (match,
// case, type and _) get their own values here too, so telling a name from a keyword by context is
// left to the caller.
TEST(PyAstTokenizer, KeywordsAndNamesThatAreNot) {
  const std::vector<std::pair<std::string_view, Kw>> cases = {
      {"False", Kw::False},
      {"None", Kw::NoneKw},
      {"True", Kw::True},
      {"and", Kw::And},
      {"as", Kw::As},
      {"assert", Kw::Assert},
      {"async", Kw::Async},
      {"await", Kw::Await},
      {"break", Kw::Break},
      {"class", Kw::Class},
      {"continue", Kw::Continue},
      {"def", Kw::Def},
      {"del", Kw::Del},
      {"elif", Kw::Elif},
      {"else", Kw::Else},
      {"except", Kw::Except},
      {"finally", Kw::Finally},
      {"for", Kw::For},
      {"from", Kw::From},
      {"global", Kw::Global},
      {"if", Kw::If},
      {"import", Kw::Import},
      {"in", Kw::In},
      {"is", Kw::Is},
      {"lambda", Kw::Lambda},
      {"nonlocal", Kw::Nonlocal},
      {"not", Kw::Not},
      {"or", Kw::Or},
      {"pass", Kw::Pass},
      {"raise", Kw::Raise},
      {"return", Kw::Return},
      {"try", Kw::Try},
      {"while", Kw::While},
      {"with", Kw::With},
      {"yield", Kw::Yield},
      {"match", Kw::Match},
      {"case", Kw::Case},
      {"type", Kw::Type},
      {"_", Kw::Underscore},
      // Not keywords: case, prefixes, extensions, other first letters.
      {"false", Kw::None},
      {"NONE", Kw::None},
      {"a", Kw::None},
      {"asyncs", Kw::None},
      {"assertion", Kw::None},
      {"el", Kw::None},
      {"__", Kw::None},
      {"_x", Kw::None},
      {"x", Kw::None},
      {"", Kw::None},
      {"\xc3\xa9", Kw::None},
      {"types", Kw::None},
  };
  for (const auto& [name, kw] : cases) EXPECT_EQ(keyword_of(name), kw) << name;
}

// Each source must fail with a syntax error whose message contains the given part. The start is
// the byte offset where the error range begins: in `x = f'a}'` the prefix is at 4, the quote at 5,
// the letter at 6 and the lone brace at 7.
TEST(PyAstParser, SyntaxErrors) {
  struct Case {
    std::string_view src;
    std::string_view message;  // a part of the message
    int start;                 // -1: not checked
  };
  const Case cases[] = {
      {"print 'x'\n", "Missing parentheses in call to 'print'", 0},
      {"exec 'x' in d\n", "Missing parentheses in call to 'exec'", 0},
      {"x = 'a' b'b'\n", "cannot mix bytes and nonbytes literals", 4},
      {"x = f'a' b'b'\n", "cannot mix bytes and nonbytes literals", 4},
      {"a <> b\n", "invalid syntax", 2},
      {"x = 10L\n", "invalid decimal literal", 4},
      {"x = 0777\n", "leading zeros in decimal integer literals", 4},
      {"x = `1`\n", "invalid syntax", 4},
      {"x = (1,\ny = 2\n", "'(' was never closed", 4},
      {"x = 1)\n", "unmatched ')'", 5},
      {"x = (1]\n", "closing parenthesis ']' does not match opening parenthesis '('", 6},
      {"x = 'abc\n", "unterminated string literal (detected at line 1)", 4},
      {"x = '''abc\n\n", "unterminated triple-quoted string literal (detected at line 3)", 4},
      {"x = f'{a'\n", "f-string: expecting '}'", -1},
      {"x = f'a}'\n", "f-string: single '}' is not allowed", 7},
      {"x = f'{a!z}'\n", "invalid conversion character", -1},
      {"x = '\\N{NO SUCH NAME}'\n", "unknown Unicode character name", 5},
      {"x = b'caf\xC3\xA9'\n", "bytes can only contain ASCII literal characters", 9},
      {"raise E, v\n", "invalid syntax", -1},
      {"try:\n    pass\nexcept A, e:\n    pass\n", "", -1},
      {"def f(:\n    pass\n", "", -1},
      {"if x\n    pass\n", "", -1},
      {"x = [y for y in 1, 2]\n", "", -1},
      {"x = 1 +\n", "", -1},
  };
  for (const Case& c : cases) {
    auto t = parse_module(c.src);
    // Has to be the fatal kind of check: the lines below read error(), which a successful parse
    // does not have.
    ASSERT_FALSE(t) << c.src;
    EXPECT_EQ(t.error().kind, ErrorKind::Syntax) << c.src;
    EXPECT_FALSE(t.error().message.empty()) << c.src;
    EXPECT_NE(t.error().message.find(c.message), std::string::npos) << c.src << " -> " << t.error().message;
    if (c.start >= 0) {
      EXPECT_EQ(t.error().range.start, static_cast<uint32_t>(c.start)) << c.src;
    }
    // Holds for rows with start -1 as well: whatever the position, the range must be in order and
    // lie within the source, so that a caller can slice the text with it.
    EXPECT_LE(t.error().range.start, t.error().range.end) << c.src;
    EXPECT_LE(t.error().range.end, c.src.size()) << c.src;
  }
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Input drives no recursion past the stack: deep nesting is refused with the
// interpreter's message, long chains become trees that the dumps walk too.
TEST(PyAstParser, DeepNestingIsAnErrorNotACrash) {
  // The cases carry a name because their sources run to megabytes; failures print the name in
  // place of the source.
  struct Case {
    std::string name;
    std::string src;
    std::string_view message;  // a part of the error message
  };
  // Each row nests through a different construct, since brackets, expressions, f-strings and
  // blocks are refused with different messages. The row of stars leaves its bracket open on
  // purpose: 65530 stars must be passed over without a crash for the unclosed bracket to be what
  // is reported.
  const Case cases[] = {
      {"parentheses", "x = " + repeat("(", 10000) + "1" + repeat(")", 10000) + "\n", "too many nested parentheses"},
      {"brackets", "x = " + repeat("[", 10000) + repeat("]", 10000) + "\n", "too many nested parentheses"},
      {"braces", "x = " + repeat("{", 10000) + repeat("}", 10000) + "\n", "too many nested parentheses"},
      {"list of stars", "x = [" + repeat("*", 65530) + "\n", "was never closed"},
      {"lambdas", "x = " + repeat("lambda: ", 10000) + "1\n", "too many nested expressions"},
      {"conditionals", "x = " + repeat("a if b else ", 10000) + "c\n", "too many nested expressions"},
      {"f-strings", "x = " + repeat("f'{", 10000) + "1" + repeat("}'", 10000) + "\n", "nested too deeply"},
      {"blocks",
       [] {
         // Line i is indented by i spaces, so each `if` sits in the block of the one before, and
         // the final `pass` needs 10000 spaces to be in the innermost. The indentation alone adds
         // up to 0 + 1 + ... + 9999 = 49,995,000 bytes.
         std::string s;
         for (int i = 0; i < 10000; ++i) s += std::string(static_cast<size_t>(i), ' ') + "if x:\n";
         return s + std::string(10000, ' ') + "pass\n";
       }(),
       "too many levels of indentation"},
  };
  for (const Case& c : cases) {
    auto t = parse_module(c.src);
    ASSERT_FALSE(t) << c.name;
    EXPECT_NE(t.error().message.find(c.message), std::string::npos) << c.name << ": " << t.error().message;
  }
}

TEST(PyAstParser, LongChainsBuildTreesWithoutRecursion) {
  // Parsed and dumped on a small stack: recursion once per link would
  // overflow it long before the chain's end.
  constexpr size_t N = 20000;
  struct Case {
    std::string name;
    std::string src;
  };
  // Chains grow to the left (sum, calls), to the right (power, negations), or lie flat in one node
  // (tuple, or). The mixed piece holds six operations, so N / 8 = 2500 copies still give 15000 of
  // them. An elif is an If inside the orelse of the one before, so the last row is 10000 levels
  // deep.
  const Case cases[] = {
      {"sum", "x = a" + repeat(" + a", N) + "\n"},
      {"power", "x = a" + repeat(" ** a", N) + "\n"},
      {"attributes", "x = a" + repeat(".b", N) + "\n"},
      {"calls", "x = f" + repeat("()", N) + "\n"},
      {"subscripts", "x = a" + repeat("[0]", N) + "\n"},
      {"comparisons", "x = a" + repeat(" < a", N) + "\n"},
      {"or", "x = a" + repeat(" or a", N) + "\n"},
      {"tuple", "x = a" + repeat(", a", N) + "\n"},
      {"targets", repeat("x = ", N) + "1\n"},
      {"negations", "x = " + repeat("-", N) + "a\n"},
      {"nots", "x = " + repeat("not ", N) + "a\n"},
      {"mixed", "x = a" + repeat(" + -a ** b.c(d)[e]", N / 8) + "\n"},
      {"elifs", "if a:\n  pass\n" + repeat("elif a:\n  pass\n", 10000)},
  };
  // The sources are built before this call, so the small stack has to carry just parsing and
  // dumping. A failing ASSERT_OK in the lambda leaves the lambda alone, and the checks after the
  // call still run.
  quon::testing::run_on_small_stack([&] {
    for (const Case& c : cases) {
      auto t = parse_module(c.src);
      ASSERT_OK(t) << c.name;
      // Bounds the tree's memory by the length of the source. A link of the sum is the 4 bytes ` +
      // a`, which allows about 160 arena bytes for its nodes; a minus sign is 1 byte and allows
      // about 40, which makes the chains of one-byte links the tightest. Larger node types can
      // break this limit first.
      EXPECT_LE(t->arena().bytes_used(), 40 * c.src.size()) << c.name;
      // (the text view of a 20,000-deep tree would be indented quadratically: JSON only)
      EXPECT_FALSE(dump_json(*t).empty()) << c.name;
    }
  });
  // The shape of the long sum: left-deep, each node starting at the chain's start.
  auto t = parse_module("a + b + c\n");
  // `a + b + c` must group as `(a + b) + c`. The inner sum covers bytes 0 to 4, hence the
  // half-open range 0 to 5.
  auto* top = t->module().body[0]->as<ExprStmt>()->value->as<BinOp>();
  ASSERT_TRUE(top && top->left->as<BinOp>());
  EXPECT_EQ(top->left->range, (Range{0, 5}));
}

// Both an `elif` and an `if` inside `else:` end up as an If in the orelse list, so is_elif is the
// field that tells them apart. The source has one of each, nested, and the outermost `if` must not
// carry the flag either.
TEST(PyAstParser, ElifIsToldFromElseIf) {
  Tree t = parse_ok("if a:\n    pass\nelif b:\n    pass\nelse:\n    if c:\n        pass\n");
  auto* top = t.module().body[0]->as<If>();
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->is_elif);
  auto* elif = top->orelse[0]->as<If>();
  ASSERT_TRUE(elif);
  EXPECT_TRUE(elif->is_elif);
  EXPECT_EQ(t.text(elif->range).substr(0, 6), "elif b");
  auto* nested = elif->orelse[0]->as<If>();
  ASSERT_TRUE(nested);
  EXPECT_FALSE(nested->is_elif);
  // The outer If reaches to the end of its last nested statement but leaves out the line end after
  // it, which is the final byte of the source.
  EXPECT_EQ(top->range.end, t.source().size() - 1);
}

// Looks at details of the spelling that the meaning of the code does not depend on: empty class
// parentheses, the place of each name in a `global` statement, and where a decorated function
// begins.
TEST(PyAstParser, ClassParensGlobalRangesAndDecorators) {
  Tree t = parse_ok("class A(): pass\nclass B: pass\nglobal aa, b\n@dec\nasync def f(): pass\n");
  EXPECT_TRUE(t.module().body[0]->as<ClassDef>()->has_parens);
  EXPECT_FALSE(t.module().body[1]->as<ClassDef>()->has_parens);
  auto* g = t.module().body[2]->as<Global>();
  ASSERT_EQ(g->names.size(), 2u);
  EXPECT_EQ(t.text(g->names[0].range), "aa");
  EXPECT_EQ(t.text(g->names[1].range), "b");
  auto* f = t.module().body[3]->as<FunctionDef>();
  EXPECT_TRUE(f->is_async);
  EXPECT_EQ(t.text(f->range).substr(0, 4), "@dec");
  // A decorated function has two starts: its range opens at the first decorator, while
  // keyword_start points at the statement proper, which for an async function is `async` and not
  // `def`.
  EXPECT_EQ(t.source().substr(f->keyword_start, 5), "async");
  ASSERT_EQ(f->decorator_list.size(), 1u);
}

// Adjacent literals form one node that holds the joined value and also a part for each literal as
// written. One f-string among them makes the whole node a JoinedStr, in which the plain `'tail'`
// is a part of its own.
TEST(PyAstParser, StringPartsAndFStringElements) {
  Tree t = parse_ok("x = 'a' \"b\" r'\\n'\ny = f'<{v!r:>{w}}|{z = }' 'tail'\nz = b'\\x00' B'1'\n");
  auto* s = value_of(t, 0)->as<StringLit>();
  ASSERT_TRUE(s);
  // The raw part keeps its backslash, so the value has four characters: a, b, a backslash and n.
  EXPECT_EQ(s->value, "ab\\n");
  ASSERT_EQ(s->parts.size(), 3u);
  EXPECT_TRUE(s->parts[2].is_raw);
  EXPECT_EQ(t.text(s->parts[1].range), "\"b\"");

  auto* j = value_of(t, 1)->as<JoinedStr>();
  ASSERT_TRUE(j);
  ASSERT_EQ(j->parts.size(), 2u);
  EXPECT_TRUE(j->parts[0].is_fstring);
  EXPECT_EQ(j->parts[1].value, "tail");
  auto els = j->parts[0].elements;
  // The four elements are the text `<`, the field for v, the text `|` and the field for z. The
  // format spec of v is again a list of elements, the text `>` and then the nested field for w.
  ASSERT_EQ(els.size(), 4u);
  EXPECT_EQ(els[0].text, "<");
  EXPECT_EQ(els[1].conversion, 'r');
  ASSERT_TRUE(els[1].has_format_spec);
  ASSERT_EQ(els[1].format_spec.size(), 2u);
  EXPECT_EQ(els[1].format_spec[0].text, ">");
  EXPECT_EQ(els[1].format_spec[1].kind, FStringElement::Kind::Interpolation);
  EXPECT_EQ(els[2].text, "|");
  EXPECT_EQ(els[3].debug_text, "z = ");
  // Python shows the repr for a bare `{z = }`, but the tree stores what was written: 0 stands for
  // no conversion in the source.
  EXPECT_EQ(els[3].conversion, 0);

  auto* b = value_of(t, 2)->as<BytesLit>();
  ASSERT_TRUE(b);
  // The length is passed because a plain C string would end at the zero byte. The literal is split
  // because `\01` would be read as a single octal escape.
  EXPECT_EQ(b->value, std::string("\0"
                                  "1",
                                  2));
}

// The commas make the line one tuple, so a single parse covers all the forms. The third number has
// 30 digits, more than 64 bits can hold, and is therefore compared as text and not through
// `small`. The float and imaginary values are exact in binary, so plain equality is enough.
TEST(PyAstParser, NumbersOfEveryKind) {
  Tree t = parse_ok("0x_ff, 1_000, 123456789012345678901234567890, 1.5e3, 2j, 1_0.5J\n");
  auto* tup = value_of(t)->as<Tuple>();
  ASSERT_TRUE(tup);
  EXPECT_EQ(tup->elts[0]->as<IntLit>()->value.small, 255u);
  EXPECT_EQ(tup->elts[1]->as<IntLit>()->value.small, 1000u);
  EXPECT_EQ(tup->elts[2]->as<IntLit>()->value.to_string(), "123456789012345678901234567890");
  EXPECT_EQ(tup->elts[3]->as<FloatLit>()->value, 1500.0);
  EXPECT_EQ(tup->elts[4]->as<ComplexLit>()->imag, 2.0);
  EXPECT_EQ(tup->elts[5]->as<ComplexLit>()->imag, 10.5);
}

// A chain of one operator becomes a single BoolOp with all its operands, but parentheses stop the
// merging: `(a and b) and c` keeps two values, the first being a BoolOp itself. In `a or b and c`
// the `and` binds tighter and becomes the second value of the `or`.
TEST(PyAstParser, BooleanChainsFlattenAsCPythonDoes) {
  Tree t = parse_ok("a and b and c\n(a and b) and c\na or b and c\n");
  auto* flat = value_of(t, 0)->as<BoolOp>();
  ASSERT_EQ(flat->values.size(), 3u);
  auto* grouped = value_of(t, 1)->as<BoolOp>();
  ASSERT_EQ(grouped->values.size(), 2u);
  EXPECT_EQ(grouped->values[0]->kind, ExprKind::BoolOp);
  EXPECT_EQ(grouped->values[0]->parens, 1);
  // The first line takes 14 bytes with its line end, so the parenthesis is at 14 and the 7 bytes
  // of `a and b` run from 15 to 22.
  EXPECT_EQ(grouped->values[0]->range, (Range{15, 22}));  // without its parentheses
  auto* mixed = value_of(t, 2)->as<BoolOp>();
  EXPECT_EQ(mixed->op, BoolOpKind::Or);
  EXPECT_EQ(mixed->values[1]->as<BoolOp>()->op, BoolOpKind::And);
}

TEST(PyAstParser, BinaryPrecedenceIsPythons) {
  // & binds tighter than ^, which binds tighter than |; ** is right-associative.
  Tree t = parse_ok("a ^ b & c | d\n2 ** 3 ** 4\n-x ** 2\n(a + b) * c\n");
  // The expected grouping is `(a ^ (b & c)) | d`, read from the outside in: the operator that
  // binds loosest is at the top of the tree.
  auto* orop = value_of(t, 0)->as<BinOp>();
  ASSERT_EQ(orop->op, Operator::BitOr);
  auto* xorop = orop->left->as<BinOp>();
  ASSERT_EQ(xorop->op, Operator::BitXor);
  EXPECT_EQ(xorop->right->as<BinOp>()->op, Operator::BitAnd);
  auto* pow = value_of(t, 1)->as<BinOp>();
  EXPECT_EQ(pow->right->as<BinOp>()->op, Operator::Pow);
  // The minus applies to the whole power, as in `-(x ** 2)`, so the unary node is on the outside.
  EXPECT_EQ(value_of(t, 2)->as<UnaryOp>()->operand->as<BinOp>()->op, Operator::Pow);
  auto* mul = value_of(t, 3)->as<BinOp>();
  // The left operand's own range leaves out its parentheses, so a parent cannot simply copy its
  // child's start; that would put the product one byte too far to the right.
  EXPECT_EQ(mul->range.start, t.module().body[3]->range.start);  // starts at the parenthesis
  EXPECT_EQ(mul->left->parens, 1);
}

// Comprehension clauses, dict items and import aliases carry ranges that take in their keywords
// and markers. A clause owns the `if` conditions that follow it, so the first range runs up to the
// next `for`.
TEST(PyAstParser, ClauseItemAndAliasRanges) {
  Tree t = parse_ok("x = [a for a in b if a for c in a]\nd = {k: v, **m}\nimport os.path as p, sys\n");
  auto* comp = value_of(t, 0)->as<ListComp>();
  ASSERT_EQ(comp->generators.size(), 2u);
  EXPECT_EQ(t.text(comp->generators[0].range), "for a in b if a");
  EXPECT_EQ(t.text(comp->generators[1].range), "for c in a");
  auto* d = value_of(t, 1)->as<Dict>();
  ASSERT_EQ(d->items.size(), 2u);
  EXPECT_EQ(t.text(d->items[0].range), "k: v");
  // A null key marks a `**` item, so code that walks dict items has to test the key before using
  // it.
  EXPECT_EQ(d->items[1].key, nullptr);
  EXPECT_EQ(t.text(d->items[1].range), "**m");
  auto* imp = t.module().body[2]->as<Import>();
  EXPECT_EQ(imp->names[0].name, "os.path");
  EXPECT_EQ(imp->names[0].asname.id, "p");
  EXPECT_EQ(t.text(imp->names[0].range), "os.path as p");
  EXPECT_TRUE(imp->names[1].asname.id.empty());
}

// Code that a grammar-driven parser easily reads wrongly.
TEST(PyAstParser, GrammarPitfalls) {
  // Bracketed lines below the block's indentation.
  Tree a = parse_ok("def f():\n    (bar.\nbaz)\n    return 1\n");
  // The line `baz` starts at column 0 inside the parentheses. Were it taken for a dedent, the
  // function would end there and `return 1` would not be its second statement.
  auto* f = a.module().body[0]->as<FunctionDef>();
  ASSERT_EQ(f->body.size(), 2u);
  EXPECT_EQ(f->body[0]->as<ExprStmt>()->value->as<Attribute>()->attr.id, "baz");
  // `type` and `__future__` as plain names.
  Tree b = parse_ok("type(m).x = 1\nfrom __future__ import *\ntype X = int\n");
  // The word `type` is decided by what follows it: a parenthesis makes it a plain call that can be
  // assigned through, while a name, as on the third line, starts an alias.
  EXPECT_EQ(b.module().body[0]->kind, StmtKind::Assign);
  EXPECT_EQ(b.module().body[1]->as<ImportFrom>()->module, "__future__");
  EXPECT_EQ(b.module().body[2]->kind, StmtKind::TypeAlias);
  // `print >> f, x` is a Python 3 tuple.
  Tree c = parse_ok("print >> f, x\n");
  auto* tup = value_of(c)->as<Tuple>();
  ASSERT_TRUE(tup);
  // `>>` binds tighter than the comma, so the first element is the shift `print >> f`.
  EXPECT_EQ(tup->elts[0]->as<BinOp>()->op, Operator::RShift);
  // The star binds looser than a call, attribute or subscript.
  Tree d = parse_ok("x = *a.b(), c\ny = t[*Ts]\n");
  auto* star = value_of(d)->as<Tuple>()->elts[0]->as<Starred>();
  ASSERT_TRUE(star);
  EXPECT_EQ(star->value->kind, ExprKind::Call);
  // A starred item in a subscript makes a tuple even when it is the sole item and no comma
  // follows.
  EXPECT_EQ(value_of(d, 1)->as<Subscript>()->slice->kind, ExprKind::Tuple);
  // `except *E` with a space, `{x:=10}` as a format spec, `with (a as b):`.
  Tree e = parse_ok("try:\n    pass\nexcept *E:\n    pass\nf'{x:=10}'\nwith (a as b):\n    pass\n");
  auto* tr = e.module().body[0]->as<Try>();
  EXPECT_TRUE(tr->is_star);
  EXPECT_EQ(tr->handlers[0].type->as<Name>()->id, "E");
  auto el = value_of(e, 1)->as<JoinedStr>()->parts[0].elements[0];
  // Inside a replacement field a top-level colon starts the format spec, so `:=` is no assignment
  // expression here: the value is the name x and the spec is the text `=10`.
  EXPECT_EQ(el.value->kind, ExprKind::Name);
  ASSERT_EQ(el.format_spec.size(), 1u);
  EXPECT_EQ(el.format_spec[0].text, "=10");
  EXPECT_EQ(e.module().body[2]->as<With>()->items[0].optional_vars->as<Name>()->id, "b");
}

// Offsets are those of the source as passed in. The byte order mark takes bytes 0 to 2, so `x = 1`
// runs from 3 to 8, and the carriage return at 8 is outside the statement.
TEST(PyAstParser, ByteOrderMarkAndLineEnds) {
  Tree t = parse_ok("\xEF\xBB\xBFx = 1\r\nif x:\r\n    y = '''a\r\nb'''\r\n");
  ASSERT_EQ(t.module().body.size(), 2u);
  EXPECT_EQ(t.module().body[0]->range, (Range{3, 8}));
  auto* y = t.module().body[1]->as<If>()->body[0]->as<Assign>();
  // The line end within the triple-quoted string is two bytes in the source but a single newline
  // in the value, as Python reads it, so a value's length cannot be used to work out a range.
  EXPECT_EQ(y->value->as<StringLit>()->value, "a\nb");
}

TEST(PyAstParser, DecodeSourceByDeclaredEncoding) {
  struct Case {
    std::string_view source, text;
  };
  for (const Case& c : {
           Case{"# -*- coding: latin-1 -*-\nx = '\xe9'  # \xe0\n",
                "# -*- coding: latin-1 -*-\nx = '\xc3\xa9'  # \xc3\xa0\n"},
           Case{"#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\ns = '\x80'\n",
                "#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\ns = '\xe2\x82\xac'\n"},
           // Python's codec names iconv knows under other spellings.
           Case{"# coding: 1252\ns = '\x80'\n", "# coding: 1252\ns = '\xe2\x82\xac'\n"},
           Case{"# coding: mac_roman\ns = '\x8e'\n", "# coding: mac_roman\ns = '\xc3\xa9'\n"},
           Case{"# coding: euc_jp\ns = '\xa4\xa2'\n", "# coding: euc_jp\ns = '\xe3\x81\x82'\n"},
           Case{"# coding: iso2022_jp\ns = '\x1b$B$\"\x1b(B'\n", "# coding: iso2022_jp\ns = '\xe3\x81\x82'\n"},
           Case{"\xEF\xBB\xBFx = '\xc3\xa9'\n", "x = '\xc3\xa9'\n"},
           Case{"\xEF\xBB\xBF# coding: utf-8\nx = 1\n", "# coding: utf-8\nx = 1\n"},
           Case{"x = '\xc3\xa9'\n", "x = '\xc3\xa9'\n"},
           // A declaration after a line of code is a comment like any other.
           Case{"x = 1\n# coding: latin-1\ny = '\xc3\xa9'\n", "x = 1\n# coding: latin-1\ny = '\xc3\xa9'\n"},
       }) {
    auto text = decode_source(c.source);
    ASSERT_OK(text) << c.source;
    EXPECT_EQ(*text, c.text);
  }
}

// Whole messages are compared here, not parts. The last row also shows that the name is normalised
// before it is reported: `latin-1` in the source comes back as `iso-8859-1`.
TEST(PyAstParser, DecodeSourceRefusesWhatTheInterpreterRefuses) {
  struct Case {
    std::string_view source, message;
  };
  for (const Case& c : {
           Case{"x = '\xe9'\n",
                "(unicode error) 'utf-8' codec can't decode byte 0xe9 in position 5: invalid start byte"},
           Case{"# coding: bogus\nx = 1\n", "unknown encoding: bogus"},
           Case{"\xEF\xBB\xBF# coding: latin-1\nx = 1\n", "encoding problem: iso-8859-1 with BOM"},
       }) {
    auto text = decode_source(c.source);
    ASSERT_FALSE(text) << c.source;
    EXPECT_EQ(text.error().message, c.message);
  }
}

TEST(PyAstParser, InstalledDecoderDecodesEveryDeclaredEncoding) {
  // A stand-in for the interpreter's codecs: it knows one encoding iconv
  // lacks and records what it was asked.
  static std::vector<std::string> asked;
  // The list is static so that the lambda can use it without a capture, and static data survives
  // when the test is repeated in one process; without this, old entries would spoil the comparison
  // of `asked`.
  asked.clear();
  set_source_decoder(
      [](std::string_view source, std::string_view encoding) -> infra::Expected<std::string, std::string> {
        asked.emplace_back(encoding);
        // Keeps the first line and makes up the rest. As `x = 'latin'` is nowhere in the source,
        // finding it in the result proves that the text came from this decoder and not from the
        // built-in conversion.
        if (encoding == "iso-8859-1") return std::string(source.substr(0, source.find('\n') + 1)) + "x = 'latin'\n";
        if (encoding != "mac_greek") return std::unexpected("unknown encoding: " + std::string(encoding));
        if (source.find('\xff') != std::string_view::npos) return std::unexpected("(unicode error) 'mac_greek' fails");
        return std::string(source.substr(0, source.find('\n') + 1)) + "s = '\xce\xb1'\n";
      });
  struct Case {
    std::string_view source;
    std::string_view text;     // empty: an error
    std::string_view message;  // the error's message
  };
  for (const Case& c : {
           Case{"# coding: mac_greek\ns = '\xe1'\n", "# coding: mac_greek\ns = '\xce\xb1'\n", ""},
           Case{"# coding: mac_greek\ns = '\xff'\n", "", "(unicode error) 'mac_greek' fails"},
           Case{"# coding: no-such\nx = 1\n", "", "unknown encoding: no-such"},
           // Latin-1 goes to the decoder too, by its normal name; UTF-8 never.
           Case{"# coding: latin_1\nx = 1\n", "# coding: latin_1\nx = 'latin'\n", ""},
           Case{"# coding: utf8\nx = '\xc3\xa9'\n", "# coding: utf8\nx = '\xc3\xa9'\n", ""},
       }) {
    auto text = decode_source(c.source);
    if (c.text.empty()) {
      ASSERT_FALSE(text) << c.source;
      EXPECT_EQ(text.error().message, c.message);
    } else {
      ASSERT_OK(text) << c.source;
      EXPECT_EQ(*text, c.text);
    }
  }
  // Five sources lead to four calls, since the `utf8` one does not reach the decoder. This has to
  // come before the parse_module call below, which would add a fifth entry.
  EXPECT_EQ(asked, (std::vector<std::string>{"mac_greek", "mac_greek", "no-such", "iso-8859-1"}));
  // parse_module decodes through it as well.
  auto tree = parse_module("# coding: mac_greek\ns = '\xe1'\n");
  ASSERT_OK(tree);
  EXPECT_EQ(value_of(*tree, 0)->as<StringLit>()->value, "\xce\xb1");

  // Passing null brings back the built-in decoding. The same source that was just accepted is now
  // refused, which shows that nothing of the installed decoder lingers.
  set_source_decoder(nullptr);
  auto unknown = decode_source("# coding: mac_greek\ns = '\xe1'\n");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown encoding: mac_greek");
}

// The decoded text still declares latin-1, though it is UTF-8 by now. Honouring that line again
// would turn each letter into two, change the string and move `y` from column 12 to 16.
TEST(PyAstParser, ParseTextDoesNotDecodeAgain) {
  // Positions in the decoded text are the interpreter's: columns count
  // UTF-8 bytes, so `y` starts at column 12 after two 2-byte letters.
  auto text = decode_source("# coding: latin-1\nx = '\xe9\xe9'; y = 2\n");
  ASSERT_OK(text);
  Parser parser;
  auto t = parser.parse_text(*text);
  ASSERT_OK(t);
  const auto& body = t->module().body;
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(value_of(*t, 0)->as<StringLit>()->value, "\xc3\xa9\xc3\xa9");
  // The first line is 17 bytes and a line end, so the second starts at offset 18.
  EXPECT_EQ(body[1]->range.start - 18, 12u);
  // parse_text takes UTF-8 and nothing else; a lone e9 byte is an error, not a request to decode.
  EXPECT_FALSE(parser.parse_text("x = '\xe9'\n"));
}

TEST(PyAstParser, IdentifiersAreNfkcNormalised) {
  Tree t = parse_ok("\xEF\xAC\x81 = 1\n");  // U+FB01 LATIN SMALL LIGATURE FI
  // The id holds the normalised name, two plain letters, so the ligature and the spelling `fi` are
  // the same variable, as in Python.
  EXPECT_EQ(t.module().body[0]->as<Assign>()->targets[0]->as<Name>()->id, "fi");
}

// Alternates a failing and a good source on one Parser. The failing one ends within an open
// bracket, so any nesting left over from it would disturb the next parse, and three rounds also
// cover a failure after a success.
TEST(PyAstParser, ParserIsReusable) {
  Parser p;
  for (int i = 0; i < 3; ++i) {
    auto bad = p.parse_module("x = (\n");
    EXPECT_FALSE(bad);
    auto good = p.parse_module("x = (1,\n  2)\n");
    ASSERT_OK(good);
    EXPECT_EQ(good->module().body.size(), 1u);
  }
}

TEST(PyAstDump, TextShowsKindsRangesAndValues) {
  Tree t = parse_ok("x = f(1)\n");
  std::string text = dump_text(t);
  EXPECT_NE(text.find("Assign [0,8)"), std::string::npos) << text;
  EXPECT_NE(text.find("Call [4,8)"), std::string::npos) << text;
  EXPECT_NE(text.find("id: \"f\""), std::string::npos) << text;
  std::string json = dump_json(t);
  EXPECT_NE(json.find("{\"_\":\"IntLit\",\"r\":[6,7],\"value\":1}"), std::string::npos) << json;
  // The three bytes are the UTF-8 form of the lone surrogate D800, which is not valid in JSON
  // text, so it has to be written as an escape.
  EXPECT_EQ(json_quote("a\"\xED\xA0\x80"), "\"a\\\"\\ud800\"");
}

// A chain nests as deep as the source is long; its text dump grows with the
// chain's length (it grew with its square: a 40 KB source gave a 1.2 GB dump).
TEST(PyAstDump, TextOfDeepChainsGrowsLinearly) {
  // One chain nests through unary operators and the other through attributes, both 3000 links
  // long. Each link adds two levels to the dump, one for the node and one for the field that holds
  // it.
  for (const std::string& source : {"x = " + std::string(3000, '-') + "1\n", "x = a" + repeat(".b", 3000) + "\n"}) {
    Tree t = parse_ok(source);
    const std::string text = dump_text(t);
    // Allows 600 bytes a link, 1.8 MB in all. With two spaces a level and no cap, 6000 levels
    // would need about 36 MB for the indentation alone.
    EXPECT_LT(text.size(), 600u * 3000u) << source.substr(0, 10);
    // Shallow lines are indented by level, deep ones give their level.
    EXPECT_NE(text.find("\n      value:\n"), std::string::npos);
    // Indentation stops at 80 spaces, which is level 40 at two spaces each. From level 41 on, the
    // line gives its level as a number between bars, and no line may have 81 spaces.
    EXPECT_NE(text.find("\n" + std::string(80, ' ') + "|41| "), std::string::npos);
    EXPECT_NE(text.find("|6000| "), std::string::npos);
    EXPECT_EQ(text.find(std::string(81, ' ')), std::string::npos);
  }
}

}  // namespace
}  // namespace quon::py::ast
