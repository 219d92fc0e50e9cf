#include "py/ast_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/log.hpp"

namespace quon::py {
namespace {

using Starts = std::vector<uint32_t>;

TEST(BufAstWriter, NewWriterIsEmptyAtLineStart) {
  BufAstWriter w;
  EXPECT_EQ(w.buf(), "");
  EXPECT_EQ(w.indent(), "");
  EXPECT_EQ(w.line_starts(), Starts{0});
  EXPECT_TRUE(w.at_line_start());
}

TEST(BufAstWriter, IndentationIsWrittenLazilyOncePerLine) {
  BufAstWriter w;
  w.write("x");
  EXPECT_EQ(w.buf(), "x");

  BufAstWriter in;
  in.indent_in();
  in.write("x");
  in.write("z");  // same line: no second indentation
  EXPECT_EQ(in.buf(), "    xz");

  // A newline writes no indentation; the next write does.
  BufAstWriter nl;
  nl.indent_in();
  nl.write_nl();
  EXPECT_EQ(nl.buf(), "\n");
  nl.write("y");
  EXPECT_EQ(nl.buf(), "\n    y");
  EXPECT_EQ(nl.line_starts(), (Starts{0, 1}));
}

TEST(BufAstWriter, LinesWithOnlyNewlinesStayEmpty) {
  BufAstWriter w;
  w.indent_in();
  w.indent_in();
  w.write("a");
  w.write_nl();
  w.write_nl();
  w.indent_out();
  w.write("b");
  w.write_nl();
  EXPECT_EQ(w.buf(), "        a\n\n    b\n");
  EXPECT_EQ(w.line_starts(), (Starts{0, 10, 11, 17}));
  EXPECT_TRUE(w.at_line_start());
}

TEST(BufAstWriter, EmptyWriteAtLineStartEmitsOnlyTheIndentation) {
  BufAstWriter w;
  w.indent_in();
  w.write("");
  EXPECT_EQ(w.buf(), "    ");
  EXPECT_FALSE(w.at_line_start());
  w.write("");  // no longer at a line start
  EXPECT_EQ(w.buf(), "    ");
}

TEST(BufAstWriter, IndentOutNeverGoesBelowEmpty) {
  BufAstWriter w;
  w.indent_out();
  EXPECT_EQ(w.indent(), "");
  w.indent_in();
  w.indent_in();
  w.indent_out();
  EXPECT_EQ(w.indent(), "    ");
  w.indent_out();
  w.indent_out();
  EXPECT_EQ(w.indent(), "");
}

TEST(BufAstWriter, WriteEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a\t\"", "a\\x09\\\""},
      {"\\", "\\\\"},
      {"\xC3\xA9", "\xC3\xA9"},  // é unchanged
      {"it's", "it's"},          // single quotes stay
      {std::string("\0\n\x1F ", 4), "\\x00\\x0a\\x1f "},
      {"\x7F", "\x7F"},                          // DEL is copied
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 4-byte UTF-8
      {"", ""},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) {
    BufAstWriter w;
    w.write_escaped(c.in);
    EXPECT_EQ(w.buf(), c.out) << "input " << ::testing::PrintToString(c.in);
  }
}

// Plain text is skipped eight bytes at a time: each byte that needs escaping
// (and bytes next to those that do, and bytes of 0x80 and above) at every
// offset of a long literal is escaped as a byte at a time would.
TEST(BufAstWriter, WriteEscapedAtEveryOffsetOfALongText) {
  auto by_byte = [](std::string_view in) {
    std::string out;
    for (unsigned char c : in) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  };
  for (char special : {'"', '\\', '\0', '\n', '\x1f', '\x20', '\x21', '\x5b', '\x5d', '\x7f', '\x80', '\xff'}) {
    for (size_t at = 0; at < 20; ++at) {
      std::string in(24, 'x');
      in[at] = special;
      if (at + 9 < in.size()) in[at + 9] = special;
      BufAstWriter w;
      w.write_escaped(in);
      EXPECT_EQ(w.buf(), by_byte(in)) << static_cast<int>(special) << " at " << at;
    }
  }
}

TEST(BufAstWriter, WriteEscapedNeverIndentsNorOpensLines) {
  BufAstWriter w;
  w.indent_in();
  w.write_escaped("a\nb");
  EXPECT_EQ(w.buf(), "a\\x0ab");
  EXPECT_EQ(w.line_starts(), Starts{0});
  // The writer still counts as being on its first line with text: a later
  // write adds no indentation.
  w.write("c");
  EXPECT_EQ(w.buf(), "a\\x0abc");
}

TEST(BufAstWriter, ChildCopiesParentIndentation) {
  BufAstWriter parent;
  parent.indent_in();
  BufAstWriter child(&parent);
  EXPECT_EQ(child.indent(), "    ");
  EXPECT_EQ(child.line_starts(), Starts{0});
  // Independent afterwards.
  child.indent_in();
  EXPECT_EQ(parent.indent(), "    ");
}

TEST(BufAstWriter, PasteIntoTheMiddleOfALine) {
  BufAstWriter parent;
  parent.indent_in();
  BufAstWriter child(&parent);
  child.write("a");
  EXPECT_EQ(child.buf(), "    a");

  parent.write_nl();
  parent.write("b");  // "\n    b"
  const Starts before = parent.line_starts();
  log::Capture logs;
  parent.paste(child);
  EXPECT_EQ(parent.buf(), "\n    b    a");
  EXPECT_EQ(parent.line_starts(), before);
  EXPECT_TRUE(logs.events().empty());
}

TEST(BufAstWriter, PasteMovesLineStartsByTheParentLength) {
  BufAstWriter child;
  child.write("a");
  child.write_nl();
  child.write("b");
  ASSERT_EQ(child.line_starts(), (Starts{0, 2}));

  BufAstWriter parent;
  parent.write("0123456789");
  parent.paste(child);
  EXPECT_EQ(parent.buf(), "0123456789a\nb");
  EXPECT_EQ(parent.line_starts(), (Starts{0, 12}));

  // A child ending in a newline leaves the parent at a line start, which then
  // indents its next write.
  BufAstWriter tail;
  tail.write("c");
  tail.write_nl();
  parent.indent_in();
  parent.paste(tail);
  EXPECT_TRUE(parent.at_line_start());
  parent.write("d");
  EXPECT_EQ(parent.buf(), "0123456789a\nbc\n    d");
  EXPECT_EQ(parent.line_starts(), (Starts{0, 12, 15}));
}

TEST(BufAstWriter, PasteIntoItselfDoublesTextAndStarts) {
  BufAstWriter w;
  w.write("a");
  w.write_nl();
  w.paste(w);
  EXPECT_EQ(w.buf(), "a\na\n");
  EXPECT_EQ(w.line_starts(), (Starts{0, 2, 4}));
}

TEST(BufAstWriter, PasteWithIndentMismatchWarnsAndAppends) {
  BufAstWriter parent;
  parent.indent_in();
  BufAstWriter child(&parent);
  child.indent_in();
  child.write("x");

  log::Capture logs;
  parent.paste(child);
  EXPECT_EQ(parent.buf(), "        x");
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::WARNING);
  EXPECT_EQ(events[0].target, "quon_engine::py::ast_writer");
  EXPECT_EQ(events[0].message, "Indent mismatch: other=8 self=4");
}

TEST(BufAstWriter, RefusesToGrowPastItsLimit) {
  // Every operation that would pass the limit is refused and marks the writer,
  // so a truncated text is never mistaken for a whole one.
  {
    BufAstWriter w(nullptr, 4);
    w.write("abcd");
    EXPECT_FALSE(w.overflowed());
    w.write_nl();
    EXPECT_TRUE(w.overflowed());
    EXPECT_EQ(w.buf(), "abcd");
    EXPECT_EQ(w.line_starts(), Starts{0});
    w.write("");  // stays refused even when it would fit
    EXPECT_EQ(w.buf(), "abcd");
  }
  {
    BufAstWriter w(nullptr, 4);
    w.indent_in();
    w.write("a");  // four spaces plus a
    EXPECT_TRUE(w.overflowed());
    EXPECT_EQ(w.buf(), "");
  }
  {
    BufAstWriter w(nullptr, 5);
    w.write_escaped("a\tb");  // 6 bytes once escaped
    EXPECT_TRUE(w.overflowed());
    EXPECT_EQ(w.buf(), "");
  }
  {
    BufAstWriter w(nullptr, 3);
    BufAstWriter child;
    child.write("abcd");
    w.paste(child);
    EXPECT_TRUE(w.overflowed());
    EXPECT_EQ(w.buf(), "");
  }
  {
    // An overflowed child taints the writer it is pasted into.
    BufAstWriter child(nullptr, 1);
    child.write("ab");
    BufAstWriter w;
    w.paste(child);
    EXPECT_TRUE(w.overflowed());
  }
}

TEST(BufAstWriterDeathTest, NewlineInFragmentAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BufAstWriter w;
  EXPECT_DEATH(w.write("a\nb"), "contains a newline");
}

}  // namespace
}  // namespace quon::py
