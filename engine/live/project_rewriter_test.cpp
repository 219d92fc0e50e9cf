/*
 * Runs the rewriter against real files in a temporary directory. Each test creates modules from
 * known text, queues edits, commits, and then compares the file's bytes and the edits still
 * pending. The successful cases cover edit order, permission bits and symbolic links. The failing
 * ones check that a refused module keeps both its file and its edits, so that the two never
 * disagree.
 */
#include "live/project_rewriter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "env/testing/fixtures.hpp"
#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "live/testing/live_fixture.hpp"

namespace quon::live {
namespace {

namespace fs = std::filesystem;
using env::testing::read_text;
using env::testing::write_file;

// Bundles what one test needs; the table-driven tests build a new one per case so that no file or
// pending edit carries over.
struct RewriteFixture {
  env::testing::TempDir tmp;
  testing::LiveFixture live;
  ProjectRewriter rw;

  // A module whose file on disk and load-time text are `text`.
  FileModule* module(std::string_view name, std::string text) {
    const fs::path path = tmp / (std::string(name) + ".py");
    // The file must be written before the next statement, which moves `text` away.
    write_file(path, text);
    auto m = FileModule::create(*live.session, SourceFile::from_text(path, std::move(text)),
                                live.record(name, std::string(name) + ".py"), live.builtins);
    EXPECT_OK(m);
    return *m;
  }
};

TEST(ProjectRewriterTest, AppliesEditsInStartOrder) {
  struct Case {
    std::string what;
    std::string text;
    std::vector<SourceEdit> edits;
    std::string expected;
  };
  // In the first case the order of adding decides the outcome: all of "{1: 2}" is bytes 4 to 10,
  // and the insertion at 4 must come before its replacement. The other way round, the replacement
  // would move the cursor to 10 and the insertion at 4 would be refused as overlapping.
  const std::vector<Case> cases = {
      {"insertion then replacement at one start, in the order added",
       "x = {1: 2}\n",
       {{4, 4, "_r("}, {4, 10, "{3: 4}"}, {10, 10, ")"}},
       "x = _r({3: 4})\n"},
      {"two insertions at one start", "f(x)", {{2, 2, "b"}, {2, 2, "a"}, {0, 0, "#"}}, "#f(bax)"},
      {"touching edits leave no gap", "abcdef", {{2, 4, "XY"}, {0, 2, "__"}, {4, 6, "!!"}}, "__XY!!"},
      {"deletion and insertion at the ends", "abc", {{0, 1, ""}, {3, 3, "d"}}, "bcd"},
      {"no edit", "abc", {}, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RewriteFixture f;
    FileModule* m = f.module("m", c.text);
    for (const SourceEdit& e : c.edits) f.rw.add_edit(*m, e);
    // Pending edits come back as added, not sorted, because `apply` sorts a copy of its own.
    EXPECT_EQ(f.rw.pending(*m), c.edits);
    ASSERT_OK(f.rw.commit());
    EXPECT_EQ(read_text(m->source.path()), c.expected);
    EXPECT_TRUE(f.rw.empty());
  }
}

TEST(ProjectRewriterTest, RefusedEditsLeaveTheFileByteIdentical) {
  struct Case {
    std::string what;
    std::vector<SourceEdit> edits;
    std::string error;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"an edit starting inside the previous one",
       {{4, 8, "b"}, {0, 6, "a"}},
       "Overlapping edits in ",
       "File \"{}\", line 2, col 0: Invalid range until\nFile \"{}\", line 1, col 4"},
      {"an edit past the end of the text", {{0, 1, "a"}, {8, 40, "b"}}, "Edit 8..40 outside the 12 bytes of ", ""},
      {"an edit ending before it starts", {{5, 2, "b"}}, "Edit 5..2 outside the 12 bytes of ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RewriteFixture f;
    FileModule* m = f.module("m", "x = 1\ny = 2\n");
    for (const SourceEdit& e : c.edits) f.rw.add_edit(*m, e);
    log::Capture cap(log::WARNING);
    auto r = f.rw.commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error + m->source.path().native());
    EXPECT_EQ(read_text(m->source.path()), "x = 1\ny = 2\n");
    EXPECT_EQ(f.rw.pending(*m), c.edits);  // still pending
    if (!c.warning.empty()) {
      const std::string p = m->source.path().native();
      // The pattern is known only at run time, hence fmt::runtime; the module's path fills both
      // places.
      EXPECT_EQ(cap.messages(), std::vector<std::string>{fmt::format(fmt::runtime(c.warning), p, p)});
    }
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.tmp.path()), fs::directory_iterator()), 1);
  }
}

TEST(ProjectRewriterTest, ModulesBeforeAFailureAreWrittenTheRestStayPending) {
  RewriteFixture f;
  FileModule* a = f.module("a", "aaa");
  FileModule* b = f.module("b", "bbb");
  FileModule* c = f.module("c", "ccc");
  f.rw.add_edit(*a, {0, 1, "A"});
  f.rw.add_edit(*b, {0, 2, "B"});
  // Bytes 0 to 2 are already replaced when this edit asks to start at 1, so module b fails after a
  // has been written and before c is tried.
  f.rw.add_edit(*b, {1, 2, "b"});  // overlaps
  f.rw.add_edit(*c, {0, 1, "C"});
  log::Capture quiet(log::CRITICAL);
  ASSERT_FALSE(f.rw.commit());
  EXPECT_EQ(read_text(a->source.path()), "Aaa");
  EXPECT_EQ(read_text(b->source.path()), "bbb");
  EXPECT_EQ(read_text(c->source.path()), "ccc");
  EXPECT_TRUE(f.rw.pending(*a).empty());
  // Both of b's edits remain, including the one that was valid by itself, since a module is
  // written as a whole or not at all.
  EXPECT_EQ(f.rw.pending(*b).size(), 2u);
  EXPECT_EQ(f.rw.pending(*c).size(), 1u);
}

TEST(ProjectRewriterTest, KeepsTheModeAndASecondCommitWritesNothing) {
  RewriteFixture f;
  FileModule* m = f.module("m", "abc");
  // 0750 has execute bits, which the default for new files never sets, so finding it afterwards
  // proves that the mode was taken from the old file.
  ASSERT_EQ(::chmod(m->source.path().c_str(), 0750), 0);
  f.rw.add_edit(*m, {1, 2, "B"});
  ASSERT_OK(f.rw.commit());
  EXPECT_EQ(read_text(m->source.path()), "aBc");
  struct stat st{};
  ASSERT_EQ(::stat(m->source.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Had the edit stayed pending, the second commit would have rebuilt the file from the load-time
  // text and put "aBc" over this content.
  write_file(m->source.path(), "changed on disk");
  ASSERT_OK(f.rw.commit());
  EXPECT_EQ(read_text(m->source.path()), "changed on disk");
}

TEST(ProjectRewriterTest, ASymbolicLinkIsFollowedToItsTarget) {
  RewriteFixture f;
  FileModule* real = f.module("real", "abc");
  const fs::path link = f.tmp / "link.py";
  fs::create_symlink(real->source.path(), link);
  // The module is loaded under the link's path, so only `commit` can find the real file. The link
  // must survive, and the edit must show up in the target.
  auto m = FileModule::create(*f.live.session, SourceFile::from_text(link, "abc"), f.live.record("link", "link.py"),
                              f.live.builtins);
  ASSERT_OK(m);
  f.rw.add_edit(**m, {0, 0, "#"});
  ASSERT_OK(f.rw.commit());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(real->source.path()), "#abc");
}

TEST(ProjectRewriterTest, NoPlaceForTheTemporaryFileFailsTheCommit) {
  RewriteFixture f;
  fs::create_directory(f.tmp / "gone");
  const fs::path path = f.tmp / "gone" / "m.py";
  write_file(path, "abc");
  auto m = FileModule::create(*f.live.session, SourceFile::from_text(path, "abc"), f.live.record("m", "gone/m.py"),
                              f.live.builtins);
  ASSERT_OK(m);
  f.rw.add_edit(**m, {0, 1, "A"});
  // The directory is removed only after the module was created and edited. The edit itself is
  // valid, so the commit gets as far as making the temporary file and fails there; the error names
  // the source's path, and the edit stays pending.
  fs::remove_all(f.tmp / "gone");
  auto r = f.rw.commit();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Unable to create backup file: " + path.native() + ": "))
      << r.error().to_string();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(f.rw.pending(**m).size(), 1u);
}

}  // namespace
}  // namespace quon::live
