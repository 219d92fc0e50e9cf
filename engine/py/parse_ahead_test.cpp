// The parse-ahead: what the session gets for a file, by where the thread is
// with it.
#include "py/parse_ahead.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "infra/testing/support.hpp"
#include "py/ast/dump.hpp"

namespace quon::py {
namespace {

namespace fs = std::filesystem;
using quon::testing::TempDir;
using quon::testing::write_file;

constexpr std::string_view AHEAD_SOURCE =
    "import os\n\n\ndef f(a, *, b=1):\n    return [x async for x in a] if b else {a: b}\n";

// What a parser of the session's own thread makes of `text`.
ParseAhead::Parsed parse_here(std::string_view text) {
  ast::Parser parser;
  return parser.parse_text(text, ast::Version{12});
}

// A walk over `files` that tells `walked` when it is done, after waiting for
// `go` (the test's cue) when one is given.
ParseAhead::Walk walk_of(std::vector<fs::path> files, std::promise<void>& walked, std::shared_future<void> go = {}) {
  return [files = std::move(files), &walked, go](const ParseAhead::Each& each, const std::function<bool()>&) {
    if (go.valid()) go.wait();
    for (const fs::path& f : files)
      if (!each(f)) break;
    walked.set_value();
  };
}

TEST(ParseAhead, GivesTheTreeOfTheSameTextOnly) {
  struct Case {
    const char* name;
    std::string bytes;  // the file's bytes
    std::string text;   // the text the session decoded
    bool tree;          // a result is given
  };
  const std::vector<Case> cases{
      {"same text", std::string(AHEAD_SOURCE), std::string(AHEAD_SOURCE), true},
      {"a syntax error, as the session's parser reports it", "def f(:\n    pass\n", "def f(:\n    pass\n", true},
      // A file of another encoding: its bytes are not the decoded text.
      {"other text", "# -*- coding: latin-1 -*-\ns = '\xe9'\n", "# -*- coding: latin-1 -*-\ns = '\xc3\xa9'\n", false},
      {"changed after the thread read it", "x = 1\n", "x = 2\n", false},
      {"bytes that are no UTF-8", "s = '\xff'\n", "s = '\xc3\xbf'\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("quon-ahead");
    const fs::path file = dir / "m.py";
    write_file(file, c.bytes);
    std::promise<void> walked;
    auto ahead = ParseAhead::start(walk_of({file}, walked), ast::Version{12});
    ASSERT_NE(ahead, nullptr);
    walked.get_future().wait();
    auto got = ahead->take(file, c.text);
    ASSERT_EQ(got.has_value(), c.tree);
    ahead->stop();
    if (!c.tree) continue;
    EXPECT_EQ(ahead->taken(), 1u);
    const ParseAhead::Parsed here = parse_here(c.text);
    ASSERT_EQ(got->has_value(), here.has_value());
    if (here) {
      EXPECT_EQ(ast::dump_text(**got), ast::dump_text(*here));
    } else {
      EXPECT_EQ(got->error().display(), here.error().display());
      EXPECT_EQ(got->error().range.start, here.error().range.start);
    }
    // A tree is given once.
    EXPECT_FALSE(ahead->take(file, c.text).has_value());
  }
}

TEST(ParseAhead, AFileTheSessionTookFirstIsNotParsedAgain) {
  TempDir dir("quon-ahead");
  const fs::path first = dir / "a.py";
  const fs::path second = dir / "b.py";
  write_file(first, AHEAD_SOURCE);
  write_file(second, AHEAD_SOURCE);
  std::promise<void> walked;
  std::promise<void> go;
  auto ahead = ParseAhead::start(walk_of({first, second}, walked, go.get_future().share()), ast::Version{12});
  ASSERT_NE(ahead, nullptr);
  // The session reaches a.py (by another spelling of its path) before the
  // thread starts: it parses it itself.
  EXPECT_FALSE(ahead->take(dir / "sub/../a.py", AHEAD_SOURCE).has_value());
  go.set_value();
  walked.get_future().wait();
  EXPECT_TRUE(ahead->take(second, AHEAD_SOURCE).has_value());
  ahead->stop();
  EXPECT_EQ(ahead->parsed(), 1u);
  EXPECT_EQ(ahead->taken(), 1u);
}

TEST(ParseAhead, AStopEndsAWalkThatFindsNoFile) {
  // A walk through directories without Python files only asks whether to go
  // on: the stop must not wait for the end of the tree.
  auto ahead = ParseAhead::start(
      [](const ParseAhead::Each&, const std::function<bool()>& going) {
        while (going()) {
        }
      },
      ast::Version{12});
  ASSERT_NE(ahead, nullptr);
  ahead->stop();
  EXPECT_EQ(ahead->parsed(), 0u);
}

}  // namespace
}  // namespace quon::py
