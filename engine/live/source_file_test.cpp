/*
 * Checks the conversion of offsets on small texts, the reading of files with the Python decoder,
 * and the caching and logging of the loader. Files are written into temporary directories. The
 * loader tests also write a small project config there and create a Workspace over it, which
 * resolves the paths they look up.
 */
#include "live/source_file.hpp"

#include <gtest/gtest.h>

#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/ast/parser.hpp"

namespace quon::live {
namespace {

namespace fs = std::filesystem;

// Python's decoding, as the Python session gives it.
infra::Result<std::string> decode_py(std::string_view bytes) {
  auto text = py::ast::decode_source(bytes);
  // Only the message is carried over, rewrapped in the error type that SourceDecoder requires;
  // SourceFile::read puts the path in front of it.
  if (!text) return std::unexpected(infra::Error::invalid_data(text.error().message));
  return std::move(*text);
}

TEST(SourceFileTest, LineStartsAndPositions) {
  const SourceFile f = SourceFile::from_text("m.py", "a\nb");
  EXPECT_EQ(f.line_starts(), (std::vector<uint32_t>{0, 2}));
  struct Case {
    uint32_t offset, line, col;
  };
  // Offset 1 is the line feed, which belongs to the line it ends. Offset 3 is the end of the text,
  // and 10 lies beyond it but is still measured from the last start: 10 - 2 = 8.
  for (const Case c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{2, 2, 0}, Case{3, 2, 1}, Case{10, 2, 8}}) {
    EXPECT_EQ(f.get_line_col(c.offset), std::make_pair(c.line, c.col)) << c.offset;
  }
  EXPECT_EQ(f.format_pos(3), "File \"m.py\", line 2, col 1");
  // The final line feed does not start a second line.
  EXPECT_EQ(SourceFile::from_text("x", "a\n").line_starts(), (std::vector<uint32_t>{0}));
}

TEST(SourceFileTest, EmptyText) {
  const SourceFile f = SourceFile::from_text("e.py", "");
  EXPECT_TRUE(f.line_starts().empty());
  // With no line starts the offset is ignored.
  EXPECT_EQ(f.get_line_col(5), std::make_pair(1u, 0u));
  EXPECT_EQ(f.format_pos(0), "File \"e.py\", line 1, col 0");
  // The two ends differ: the start takes the (1, 0) fallback of get_line_col, while the end keeps
  // its initial zeros.
  EXPECT_EQ(f.format_range(0, 0), "File \"e.py\", line 1, col 0 until line 0, col 0");
}

TEST(SourceFileTest, RangeEndingAfterLineFeedShowsPreviousLine) {
  const SourceFile f = SourceFile::from_text("r.py", "abcde\nfghij\n");
  struct Case {
    uint32_t start, end;
    std::string_view text;
  };
  for (const Case c : {
           Case{0, 6, "line 1, col 0 until line 1, col 0"},
           Case{0, 5, "line 1, col 0 until line 1, col 5"},
           Case{0, 0, "line 1, col 0 until line 0, col 0"},
           Case{2, 9, "line 1, col 2 until line 2, col 3"},
           Case{6, 12, "line 2, col 0 until line 2, col 6"},
       }) {
    EXPECT_EQ(f.format_range(c.start, c.end), fmt::format("File \"r.py\", {}", c.text)) << c.start << "-" << c.end;
  }
}

TEST(SourceFileTest, ReadErrors) {
  env::testing::TempDir tmp;
  auto missing = SourceFile::read(tmp.path() / "nope.py", decode_py);
  ASSERT_FALSE(missing);
  // The loader relies on this kind to keep quiet about missing files.
  EXPECT_EQ(missing.error().kind(), infra::ErrorKind::NotFound);

  // The byte 0xff cannot occur in UTF-8, and the file declares no other encoding, so it opens and
  // reads well but fails to decode.
  env::testing::write_file(tmp.path() / "bad.py", std::string("x = '\xff'\n"));
  auto bad = SourceFile::read(tmp.path() / "bad.py", decode_py);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), infra::ErrorKind::InvalidData);

  env::testing::write_file(tmp.path() / "ok.py", "x = 1\ny = 2\n");
  auto ok = SourceFile::read(tmp.path() / "ok.py", decode_py);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->text(), "x = 1\ny = 2\n");
  // Two line feeds give two lines, not three.
  EXPECT_EQ(ok->line_starts().size(), 2u);
}

TEST(SourceFileTest, ReadDecodesDeclaredEncodingAndDropsByteOrderMark) {
  env::testing::TempDir tmp;
  // In Latin-1 the byte 0xe9 is one letter; in the decoded UTF-8 text it takes two bytes, which
  // shifts the columns after it.
  env::testing::write_file(tmp.path() / "l1.py", std::string("# -*- coding: latin-1 -*-\nx = '\xe9'\n"));
  auto l1 = SourceFile::read(tmp.path() / "l1.py", decode_py);
  ASSERT_OK(l1);
  EXPECT_EQ(l1->text(), "# -*- coding: latin-1 -*-\nx = '\xc3\xa9'\n");
  // Columns count the bytes of the decoded text, as the interpreter's do:
  // the line feed after the two-byte letter is at column 8.
  EXPECT_EQ(l1->get_line_col(static_cast<uint32_t>(l1->text().size() - 1)), std::make_pair(2u, 8u));

  // The mark's three bytes are gone from the text, so offset 0 is the letter x.
  env::testing::write_file(tmp.path() / "bom.py", std::string("\xEF\xBB\xBFx = 1\n"));
  auto bom = SourceFile::read(tmp.path() / "bom.py", decode_py);
  ASSERT_OK(bom);
  EXPECT_EQ(bom->text(), "x = 1\n");

  env::testing::write_file(tmp.path() / "unknown.py", "# coding: bogus\nx = 1\n");
  auto unknown = SourceFile::read(tmp.path() / "unknown.py", decode_py);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), infra::ErrorKind::InvalidData);
  // The decoder's own reason must survive inside the reader's message.
  EXPECT_NE(unknown.error().to_string().find("unknown encoding: bogus"), std::string::npos)
      << unknown.error().to_string();
}

TEST(WorktreeSourceLoaderTest, CachesFilesAndRetriesMissingOnes) {
  env::testing::TempDir tmp;
  env::testing::write_file(tmp.path() / ".quon" / "config.yaml", "project:\n  uri: \"gh/acme/app\"\n");
  log::Capture quiet(log::CRITICAL);
  auto ws = env::Workspace::create(tmp.path());
  ASSERT_OK(ws);
  // The loader keeps a reference to the workspace, so the workspace must outlive it.
  WorktreeSourceLoader loader(*ws, decode_py);

  const std::string present = (tmp.path() / "a.py").native();
  env::testing::write_file(present, "a = 1\n");
  const SourceFile* first = loader.find_source_file(ws->resolve_path(present));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text(), "a = 1\n");
  // The file changes on disk after the first lookup; the same pointer and the old text show that
  // the cache answered.
  env::testing::write_file(present, "a = 2\n");
  EXPECT_EQ(loader.find_source_file(ws->resolve_path(present)), first);
  EXPECT_EQ(first->text(), "a = 1\n");

  const std::string later = (tmp.path() / "b.py").native();
  // The failure leaves no entry in the cache, so the lookup after the file is written reads the
  // disk and succeeds.
  EXPECT_EQ(loader.find_source_file(ws->resolve_path(later)), nullptr);
  env::testing::write_file(later, "b = 1\n");
  const SourceFile* b = loader.find_source_file(ws->resolve_path(later));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->text(), "b = 1\n");
}

TEST(WorktreeSourceLoaderTest, LogsReadFailuresOtherThanMissing) {
  env::testing::TempDir tmp;
  env::testing::write_file(tmp.path() / ".quon" / "config.yaml", "project:\n  uri: \"gh/acme/app\"\n");
  // The lambda ends the life of this capture with the workspace's creation, before the capture
  // that the test examines is made.
  auto ws = [&] {
    log::Capture quiet(log::CRITICAL);
    return env::Workspace::create(tmp.path());
  }();
  ASSERT_OK(ws);
  WorktreeSourceLoader loader(*ws, decode_py);
  const std::string bad = (tmp.path() / "bad.py").native();
  // The byte 0xfe is not valid UTF-8 either, so this lookup fails with invalid data, a kind the
  // loader logs.
  env::testing::write_file(bad, std::string("\xfe\n"));
  log::Capture cap(log::ERROR);
  EXPECT_EQ(loader.find_source_file(ws->resolve_path(bad)), nullptr);
  EXPECT_EQ(loader.find_source_file(ws->resolve_path((tmp.path() / "none.py").native())), nullptr);
  // Two lookups failed but only one message is expected, since the missing none.py is not logged.
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_TRUE(cap.messages()[0].starts_with("Failed to read source file " + bad + ": "));
}

}  // namespace
}  // namespace quon::live
