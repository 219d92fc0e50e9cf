/*
 * Checks the tokenizer by comparing printed token lists with expected strings. Two helpers run a
 * fresh Tokenizer for each input: tokens_of joins the tokens on one line, spans_of adds line and
 * column. A failed run comes back from both as "error: " plus its display, so errors are compared
 * as strings too. Most tests are tables of TokCase rows that go through check(). A change in the
 * diagnostic form of a token therefore shows up across nearly the whole file.
 */
#include <span>

#include <gtest/gtest.h>

#include "yaml/tokenizer.hpp"

namespace quon::yaml {
namespace {

// The tokens of `text` in their diagnostic form, separated by " | ", without
// the final Eof.
std::string tokens_of(std::string_view text) {
  auto tokens = Tokenizer(text).tokenize();
  if (!tokens) return "error: " + tokens.error().to_string();
  std::string out;
  for (const TokenSpan& t : *tokens) {
    // The Eof is left out here, so an input that yields nothing else gives an empty string.
    if (t.token.kind == TokenKind::Eof) break;
    if (!out.empty()) out += " | ";
    out += t.token.debug_string();
  }
  return out;
}

// The tokens with positions, "line:column Token", one per line, Eof included.
std::string spans_of(std::string_view text) {
  auto tokens = Tokenizer(text).tokenize();
  if (!tokens) return "error: " + tokens.error().to_string();
  std::string out;
  for (const TokenSpan& t : *tokens) out += fmt::format("{}:{} {}\n", t.line, t.column, t.token.debug_string());
  return out;
}

// The input is a C string and ends at its first zero byte, so a row cannot hold one. The name only
// labels a failure.
struct TokCase {
  const char* name;
  const char* text;
  const char* tokens;
};

void check(std::span<const TokCase> cases) {
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row of a
  // table.
  for (const TokCase& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.name;
}

// Pins lines as counted from 1 and columns as counted from 0, and shows that an Indent is placed
// where the blanks end.
TEST(Tokenizer, Positions) {
  EXPECT_EQ(spans_of(""), "1:0 Eof\n");
  // The blanks would measure 2 + 2 + 1 = 5, but no Indent is emitted before the end. The column is
  // 4 because the tab counts as one character.
  EXPECT_EQ(spans_of("  \t "), "1:4 Eof\n");
  EXPECT_EQ(spans_of("a: 1\n"),
            "1:0 Indent(0)\n1:0 Scalar(Plain, \"a\")\n1:1 MappingValue\n1:3 Scalar(Plain, \"1\")\n1:4 Newline\n"
            "2:0 Eof\n");
  // A tab counts 2 in the indentation width, 1 in the column.
  EXPECT_EQ(spans_of("\t  x"), "1:3 Indent(4)\n1:3 Scalar(Plain, \"x\")\n1:4 Eof\n");
  // Columns count characters, not bytes.
  EXPECT_EQ(spans_of("\xC3\xA9\xE2\x82\xAC: v"),
            "1:0 Indent(0)\n1:0 Scalar(Plain, \"\xC3\xA9\xE2\x82\xAC\")\n1:2 MappingValue\n1:4 Scalar(Plain, \"v\")\n"
            "1:5 Eof\n");
  // Multi-line quoted and template text moves the line on.
  EXPECT_EQ(spans_of("'a\nb' {{x\n}} c"),
            "1:0 Indent(0)\n1:0 Scalar(SingleQuoted, \"a\\nb\")\n2:3 Template(\"x\\n\")\n3:3 Scalar(Plain, \"c\")\n"
            "3:4 Eof\n");
}

// Covers what a line start yields. The carriage return is no blank, so on its own it starts a
// plain scalar, which trimming empties into a Null; after a value the same trimming just removes
// it.
TEST(Tokenizer, LinesAndIndentation) {
  const TokCase cases[] = {
      {"blank line only yields a newline", "   \n", "Newline"},
      {"indent per line", "a:\n  b: 1\n",
       "Indent(0) | Scalar(Plain, \"a\") | MappingValue | Newline | Indent(2) | "
       "Scalar(Plain, \"b\") | MappingValue | Scalar(Plain, \"1\") | Newline"},
      {"carriage return alone is a null", "\r\n", "Indent(0) | Null | Newline"},
      {"carriage return cut from a value", "a: b\r\n",
       "Indent(0) | Scalar(Plain, \"a\") | MappingValue | Scalar(Plain, \"b\") | Newline"},
  };
  check(cases);
}

// Most rows turn on what stands next to a character: "#" needs a blank before it to start a
// comment, ":" a blank or the end after it to end a scalar, and "," an open bracket to split. The
// row "a: ---" fixes that a document marker is accepted in the middle of a line.
TEST(Tokenizer, PlainScalarsAndComments) {
  const TokCase cases[] = {
      {"value then comment", "v   # note  ", "Indent(0) | Scalar(Plain, \"v\") | Comment(\"note\")"},
      {"hash inside a word stays", "a#b", "Indent(0) | Scalar(Plain, \"a#b\")"},
      {"url fragment stays", "u: http://x/y#frag",
       "Indent(0) | Scalar(Plain, \"u\") | MappingValue | Scalar(Plain, \"http://x/y#frag\")"},
      {"hash after a tab is a comment", "a\t#b", "Indent(0) | Scalar(Plain, \"a\") | Comment(\"b\")"},
      {"hash first is a comment", "c: #fff", "Indent(0) | Scalar(Plain, \"c\") | MappingValue | Comment(\"fff\")"},
      {"empty comment", "#", "Indent(0) | Comment(\"\")"},
      {"colon inside stays", "a:b x://y", "Indent(0) | Scalar(Plain, \"a:b x://y\")"},
      {"colon at end", "a:", "Indent(0) | Scalar(Plain, \"a\") | MappingValue"},
      {"comma outside brackets stays", "a, b", "Indent(0) | Scalar(Plain, \"a, b\")"},
      {"comma inside brackets splits", "[a, b]",
       "Indent(0) | SequenceStart | Scalar(Plain, \"a\") | Scalar(Plain, \"b\") | SequenceEnd"},
      {"braces split plain scalars", "foo {bar}",
       "Indent(0) | Scalar(Plain, \"foo\") | MappingStart | Scalar(Plain, \"bar\") | MappingEnd"},
      {"nulls", "~\nnull\nNull",
       "Indent(0) | Null | Newline | Indent(0) | Null | Newline | Indent(0) | "
       "Scalar(Plain, \"Null\")"},
      {"hyphens", "-5 --x -x", "Indent(0) | Scalar(Plain, \"-5 --x -x\")"},
      {"sequence entry", "- x", "Indent(0) | SequenceEntry | Scalar(Plain, \"x\")"},
      {"hyphen at the end", "-", "Indent(0) | SequenceEntry"},
      {"document markers", "---\n...\n--- a",
       "Indent(0) | DocumentStart | Newline | Indent(0) | DocumentEnd | "
       "Newline | Indent(0) | DocumentStart | Scalar(Plain, \"a\")"},
      {"marker mid-line", "a: ---", "Indent(0) | Scalar(Plain, \"a\") | MappingValue | DocumentStart"},
      {"dots", ".5 ....", "Indent(0) | Scalar(Plain, \".5 ....\")"},
      {"question mark", "? a", "Indent(0) | MappingKey | Scalar(Plain, \"a\")"},
      {"percent, at and backquote are plain", "%a @b `c", "Indent(0) | Scalar(Plain, \"%a @b `c\")"},
      {"unicode blanks trimmed", "a\xC2\xA0\xE3\x80\x80", "Indent(0) | Scalar(Plain, \"a\")"},
  };
  check(cases);
}

// Shows which blanks survive: those inside the braces stay in the template's text, those between a
// template and a scalar belong to neither. The last row would yield a single scalar "a" only if
// the bracket still counted as open after the template; the comma there separates without a token.
TEST(Tokenizer, Templates) {
  const TokCase cases[] = {
      {"blanks around a template belong to no scalar", "x {{ t }} z",
       "Indent(0) | Scalar(Plain, \"x\") | Template(\" t \") | Scalar(Plain, \"z\")"},
      {"glued template", "a{{t}}b", "Indent(0) | Scalar(Plain, \"a\") | Template(\"t\") | Scalar(Plain, \"b\")"},
      {"nested template", "{{ a {{ b }} c }}", "Indent(0) | Template(\" a {{ b }} c \")"},
      {"single braces inside", "{{ {x} }}", "Indent(0) | Template(\" {x} \")"},
      {"template in quotes is text", "'{{x}}' \"{{y}}\"",
       "Indent(0) | Scalar(SingleQuoted, \"{{x}}\") | Scalar(DoubleQuoted, \"{{y}}\")"},
      {"templates leave the flow depth alone", "[{{x}}, a]",
       "Indent(0) | SequenceStart | Template(\"x\") | Scalar(Plain, \"a\") | SequenceEnd"},
  };
  check(cases);
}

// Expected strings are escaped twice, once by debug_string and once by C++: a single backslash in
// the token's text is written as four here.
TEST(Tokenizer, QuotedScalars) {
  // The raw strings hand the backslashes to the tokenizer as they stand. The unknown-escape row
  // holds a real tab after its second backslash; turned into a space it would be a known escape
  // and the row would fail.
  const TokCase cases[] = {
      {"empty quotes", "'' \"\"", "Indent(0) | Scalar(SingleQuoted, \"\") | Scalar(DoubleQuoted, \"\")"},
      {"doubled single quote", "'it''s'", "Indent(0) | Scalar(SingleQuoted, \"it's\")"},
      {"single quotes keep backslashes", "'a\\n'", "Indent(0) | Scalar(SingleQuoted, \"a\\\\n\")"},
      {"escapes", R"("\0\a\b\t\n\v\f\r\e\ \"\/\\")",
       "Indent(0) | Scalar(DoubleQuoted, \"\\0\\u{7}\\u{8}\\t\\n\\u{b}\\u{c}\\r\\u{1b} \\\"/\\\\\")"},
      {"unicode escapes", R"("\x41\u00e9\U0001F600\N\_\L\P")",
       "Indent(0) | Scalar(DoubleQuoted, \"A\xC3\xA9\xF0\x9F\x98\x80\xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9\")"},
      {"unknown escape stays", R"("\q\	")", "Indent(0) | Scalar(DoubleQuoted, \"\\\\q\\\\\\t\")"},
      {"line break kept", "\"a\nb\"", "Indent(0) | Scalar(DoubleQuoted, \"a\\nb\")"},
  };
  check(cases);
}

// Covers the three chomping modes, folding, the indentation and the way a block ends. No Newline
// is expected between a block and the line that ends it, because the block has consumed that
// break.
TEST(Tokenizer, BlockScalars) {
  // In the clip row with two blank lines the stored lines are "a", "b", "", "", joined to
  // "a\nb\n\n" and cut to one final break. In the row with a tab, the block hands back 1 space and
  // the tab adds 2, which makes Indent(3).
  const TokCase cases[] = {
      {"literal, clip, no final break", "k: |\n  a\n  b\nz: 1",
       "Indent(0) | Scalar(Plain, \"k\") | MappingValue | Scalar(Literal, \"a\\nb\") | Indent(0) | "
       "Scalar(Plain, \"z\") | MappingValue | Scalar(Plain, \"1\")"},
      {"literal, clip keeps one break", "|\n  a\n  b\n\n\nz",
       "Indent(0) | Scalar(Literal, \"a\\nb\\n\") | Indent(0) | "
       "Scalar(Plain, \"z\")"},
      {"literal, keep", "|+\n  a\n\n\nz",
       "Indent(0) | Scalar(Literal, \"a\\n\\n\") | Indent(0) | "
       "Scalar(Plain, \"z\")"},
      {"literal, strip", "|-\n  a\n\nz", "Indent(0) | Scalar(Literal, \"a\") | Indent(0) | Scalar(Plain, \"z\")"},
      {"folded", ">\n a\n b\n\n c", "Indent(0) | Scalar(Folded, \"a b\\nc\")"},
      {"indentation digit", "|2\n    a\n    b", "Indent(0) | Scalar(Literal, \"  a\\n  b\")"},
      {"header comment dropped", "| # note\n a", "Indent(0) | Scalar(Literal, \"a\")"},
      {"text on the header line takes the rest", "| x\ny: 1\n", "Indent(0) | Scalar(Literal, \"x\\ny: 1\")"},
      {"deeper lines keep their extra spaces", "|\n a\n   b\n c", "Indent(0) | Scalar(Literal, \"a\\n  b\\nc\")"},
      {"the ending line's indentation is reported", "a:\n  b: |\n    x\n  c: 1",
       "Indent(0) | Scalar(Plain, \"a\") | MappingValue | Newline | Indent(2) | Scalar(Plain, \"b\") | "
       "MappingValue | Scalar(Literal, \"x\") | Indent(2) | Scalar(Plain, \"c\") | MappingValue | "
       "Scalar(Plain, \"1\")"},
      {"tabs on the ending line count 2", "|\n   x\n \tc",
       "Indent(0) | Scalar(Literal, \"x\") | Indent(3) | "
       "Scalar(Plain, \"c\")"},
  };
  check(cases);
  // The ending line's first token carries the column after its blanks.
  EXPECT_EQ(spans_of("|\n    x\n  c"),
            "1:0 Indent(0)\n1:0 Scalar(Literal, \"x\")\n3:2 Indent(2)\n"
            "3:2 Scalar(Plain, \"c\")\n3:3 Eof\n");
}

// An error replaces the whole result, so tokens read before it, such as the SequenceEntry in the
// second row, do not appear.
TEST(Tokenizer, Errors) {
  struct ErrCase {
    const char* text;
    const char* display;
  };
  const ErrCase cases[] = {
      {"a: !tag x", "Unsupported YAML feature: Tags are not supported"},
      {"- *.py", "Unsupported YAML feature: Anchors and aliases are not supported"},
      {"a: &x 1", "Unsupported YAML feature: Anchors and aliases are not supported"},
      {"'abc", "Unexpected end of input while parsing single-quoted string"},
      {"\"abc", "Unexpected end of input while parsing double-quoted string"},
      {"\"abc\\", "Unexpected end of input while parsing escape sequence"},
      {"a: {{ x\n\n\n", "Unexpected end of input while parsing template"},
      {"\"\\x4\"", "Syntax error at line 1, column 4: Invalid unicode escape: expected 2 hex digits"},
      {"\"\\u12", "Syntax error at line 1, column 5: Invalid unicode escape: expected 4 hex digits"},
      {"x\n \"\\UFFFFFFFF\"", "Syntax error at line 2, column 12: Invalid unicode code point: U+FFFFFFFF"},
      {"\"\\uD800\"", "Syntax error at line 1, column 7: Invalid unicode code point: U+D800"},
      {"\"\\U00110000\"", "Syntax error at line 1, column 11: Invalid unicode code point: U+110000"},
  };
  for (const ErrCase& c : cases) EXPECT_EQ(tokens_of(c.text), std::string("error: ") + c.display) << c.text;
}

// Builds tokens through the factory functions without running the tokenizer, so a failure here
// points to debug_string or the quoting it uses.
TEST(Tokenizer, TokenDiagnosticForm) {
  EXPECT_EQ(Token::scalar(ScalarStyle::Folded, "a\"b").debug_string(), "Scalar(Folded, \"a\\\"b\")");
  EXPECT_EQ(Token::comment("x\\").debug_string(), "Comment(\"x\\\\\")");
  EXPECT_EQ(Token::indent(4).debug_string(), "Indent(4)");
  EXPECT_EQ(Token::simple(TokenKind::MappingValue).debug_string(), "MappingValue");
}

}  // namespace
}  // namespace quon::yaml
