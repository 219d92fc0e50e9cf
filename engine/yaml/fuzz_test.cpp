// Random and truncated documents: the reader must return a value or an error
// for any input, never crash, loop or overflow its stack (this suite runs under
// the address and undefined-behaviour sanitizers).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/testing/assert_ok.hpp"
#include "yaml/parser.hpp"
#include "yaml/tokenizer.hpp"

namespace quon::yaml {
namespace {

// Together the seeds hold comments, block scalars, flow collections, quoted escapes, document
// markers and templates, so that cuts and edits land inside such constructs.
const char* const SEEDS[] = {
    "# The project\nproject:\n  uri: github.com/x/y  # where\n  # roots\n  roots:\n    - src\n    - lib\n"
    "  script: |\n    echo a\n      b\n  after: 1\n",
    "listen:\n  web_port: {{ port }}\n  services:\n    # first\n    - name: web\n      port: 80\n"
    "    - name: db\n      extra: [a, {b: 'c''d'}, \"e\\u00e9\"]\n{{ trailer }}\n",
    "---\n- - a\n  - b\n- {x: 1, y: [2, 3]}\n- >-\n  folded\n  text\n\n- |+\n  kept\n\n...\n",
    "a: {{x}} {b: [c, {d: e}]}\n    {{ y }}\nz: \"q\\x41\" # t\n\tk: ~\n",
    "- id: 1\n  # c\n  v: 007\n- id: 2\n{{ t }}\n  w: 1.5e3\n",
};

// Characters listed more than once are drawn more often; the three newlines give random documents
// many short lines.
const std::string ALPHABET = " \t\n\n\n--::##{{}}[[]],'\"|>!&*~.?%@`\\\r0123456789abcxyz";

// A successful token list must end in its only Eof and never step backwards. The parser runs even
// if the tokenizer failed, since its error kind is checked separately.
void check_document(const std::string& text) {
  auto tokens = Tokenizer(text).tokenize();
  if (tokens) {
    ASSERT_FALSE(tokens->empty());
    EXPECT_EQ(tokens->back().token.kind, TokenKind::Eof);
    std::size_t eofs = 0;
    for (std::size_t i = 0; i < tokens->size(); ++i) {
      const TokenSpan& t = (*tokens)[i];
      if (t.token.kind == TokenKind::Eof) ++eofs;
      if (i > 0) {
        const TokenSpan& prev = (*tokens)[i - 1];
        // Equal columns are allowed, so a token may start where the one before it did.
        EXPECT_TRUE(prev.line < t.line || (prev.line == t.line && prev.column <= t.column))
            << "positions go backwards in " << ::testing::PrintToString(text);
      }
    }
    EXPECT_EQ(eofs, 1u);
  }
  Metadata md;
  auto v = parse(text, md);
  if (!v) {
    const ErrorKind k = v.error().kind();
    EXPECT_TRUE(k == ErrorKind::Syntax || k == ErrorKind::UnexpectedEof || k == ErrorKind::Unsupported)
        << v.error().debug_string();
    if (k == ErrorKind::Syntax) {
      // Lines are 1-based, so the last possible one is the newline count plus one: 2 for "a\nb".
      EXPECT_LE(v.error().line(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    }
  }
}

TEST(YamlFuzz, EveryPrefixOfTheSeeds) {
  for (const char* seed : SEEDS) {
    const std::string doc = seed;
    // The bound is inclusive, so both the empty text and the whole seed are checked.
    for (std::size_t n = 0; n <= doc.size(); ++n) check_document(doc.substr(0, n));
  }
}

TEST(YamlFuzz, MutatedSeeds) {
  // A fixed seed repeats the same edits on each run with the same standard library; the
  // distributions may differ between libraries.
  std::mt19937 rng(7);
  // n must be at least 1, as n - 1 would wrap around for zero.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 4000; ++round) {
    std::string doc = SEEDS[pick(std::size(SEEDS))];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      // May equal the size, which is valid for inserting at the end; erasing and overwriting
      // therefore test it first.
      const std::size_t at = pick(doc.size() + 1);
      switch (pick(4)) {
        case 0: doc.insert(at, 1, ALPHABET[pick(ALPHABET.size())]); break;
        case 1:
          if (at < doc.size()) doc.erase(at, 1 + pick(4));
          break;
        case 2:
          if (at < doc.size()) doc[at] = ALPHABET[pick(ALPHABET.size())];
          break;
        // Needs a non-empty doc for pick. Four edits remove at most 16 characters, fewer than the
        // shortest seed has.
        case 3: doc.insert(at, doc.substr(pick(doc.size()), pick(12))); break;
      }
    }
    check_document(doc);
  }
}

TEST(YamlFuzz, RandomDocuments) {
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    std::string doc(std::uniform_int_distribution<std::size_t>(0, 120)(rng), ' ');
    for (char& c : doc) c = ALPHABET[std::uniform_int_distribution<std::size_t>(0, ALPHABET.size() - 1)(rng)];
    check_document(doc);
  }
  // Bytes that are not valid UTF-8 are carried through, not rejected.
  check_document("a: \xff\xfe\n\xc3: \xe2\x82\n- \xf0\x9f\x98\n");
}

TEST(YamlFuzz, LongRunsOfCommentLines) {
  // Comment lines at another indentation inside a mapping and inside list
  // items, many thousands of them: read in one pass, not one per line.
  std::string doc = "a:\n  x: 1\n";
  for (int i = 0; i < 50000; ++i) doc += "# c\n";
  doc += "  y: 2\nl:\n  - k: 1\n";
  for (int i = 0; i < 50000; ++i) doc += "# d\n";
  doc += "    m: 2\n";
  Metadata md;
  auto v = parse(doc, md);
  ASSERT_OK(v);
  // The keys after each run must still join the mapping begun before it.
  EXPECT_EQ(to_debug_string(*v), R"({"a": {"x": 1, "y": 2}, "l": [{"k": 1, "m": 2}]})");
}

TEST(YamlFuzz, DeepNestingIsAnErrorNotACrash) {
  // Each unit opens at least one level and nothing is ever closed, so the input is also
  // incomplete; the check below insists that the depth limit is reported instead.
  const std::string units[] = {"[", "{a: ", "- ", "k:\n", "a: {{x}} [", "{a: ["};
  for (const std::string& unit : units) {
    std::string doc;
    // Each "k:" level is indented one space deeper, so the text grows with the square of the
    // depth: 1000 levels take about 500,000 spaces, while 5000 would take about 12.5 million.
    const int levels = unit == "k:\n" ? 1000 : 5000;
    for (int i = 0; i < levels; ++i) {
      doc += unit;
      if (unit == "k:\n") doc += std::string(static_cast<std::size_t>(i + 1), ' ');
    }
    Metadata md;
    auto v = parse(doc, md);
    ASSERT_FALSE(v.has_value()) << unit;
    EXPECT_NE(v.error().text().find("Nesting too deep"), std::string::npos) << unit << ": " << v.error().to_string();
  }
}

}  // namespace
}  // namespace quon::yaml
