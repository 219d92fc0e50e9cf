#include "live/data_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "infra/testing/support.hpp"

namespace quon::live {
namespace {

namespace fs = std::filesystem;

TEST(DataFilesTest, WhichFilesAreData) {
  struct Case {
    std::string_view rel;
    bool data;
  };
  for (const Case c : {
           Case{"app/templates/index.html", true},
           Case{"tests/expected.txt", true},
           Case{"app/table.json", true},
           Case{"Makefile", true},
           // A directory whose name only looks like a tool's.
           Case{"docs/.gitignore", true},
           Case{"app/tox.ini", true},
           // Python code and what is built of it.
           Case{"app/mod.py", false},
           Case{"app/__pycache__/mod.cpython-312.pyc", false},
           Case{"app/mod.pyi", false},
           Case{"app/_speedups.cpython-312-x86_64-linux-gnu.so", false},
           Case{"app/fast.pyx", false},
           Case{"app/defs.pxi", false},
           // Tools' and environments' own directories.
           Case{".git/HEAD", false},
           Case{".quon/venv.json", false},
           Case{".pytest_cache/v/cache/lastfailed", false},
           Case{".hypothesis/examples/ab/cd", false},
           Case{".venv/lib/python3.12/site-packages/pkg/data.txt", false},
           Case{"env/lib/python3.12/site-packages/pkg-1.0.dist-info/METADATA", false},
           // Not below the project, or not a name a span can hold.
           Case{"../other/file.txt", false},
           Case{"/etc/passwd", false},
           Case{"", false},
           Case{"odd\nname.txt", false},
       }) {
    EXPECT_EQ(is_data_file(c.rel), c.data) << c.rel;
  }
}

TEST(DataFilesTest, RelativeToTheProject) {
  struct Case {
    std::string_view path, cwd;
    std::optional<std::string> rel;
  };
  for (const Case& c : {
           Case{"/w/p/t/a.html", "/", "t/a.html"},
           Case{"t/a.html", "/w/p", "t/a.html"},
           Case{"./t/../t/./a.html", "/w/p", "t/a.html"},
           Case{"../t/a.html", "/w/p/x", "t/a.html"},
           Case{"//w//p///a.txt", "/", "a.txt"},
           // Not below the project: its directory itself, a sibling whose
           // name begins like it, what ".." leaves, above the root.
           Case{"/w/p", "/", std::nullopt},
           Case{"/w/pq/a.txt", "/", std::nullopt},
           Case{"../a.txt", "/w/p", std::nullopt},
           Case{"../../../../a.txt", "/w/p", std::nullopt},
           Case{"/etc/hostname", "/w/p", std::nullopt},
       }) {
    EXPECT_EQ(relative_to(c.path, c.cwd, "/w/p"), c.rel) << c.path << " in " << c.cwd;
  }
}

TEST(DataFilesTest, KeyFollowsTheContent) {
  quon::testing::TempDir dir;
  const fs::path f = dir / "t.txt";
  std::ofstream(f) << "Hello {who}!";
  const std::string first = data_file_key(f);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(data_file_key(f), first);
  std::ofstream(f) << "Hi {who}!";
  EXPECT_NE(data_file_key(f), first);
  std::ofstream(f) << "Hello {who}!";
  EXPECT_EQ(data_file_key(f), first);
  // Nothing to key: gone, a directory, empty content is a key of its own.
  EXPECT_EQ(data_file_key(dir / "missing.txt"), "");
  EXPECT_EQ(data_file_key(dir.path()), "");
  std::ofstream(dir / "empty.txt");
  EXPECT_EQ(data_file_key(dir / "empty.txt").size(), 64u);
}

TEST(DataFilesTest, SpanNameRoundTrip) {
  const std::string name = data_file_span_name("a/b:c.txt", "00ff");
  auto parsed = parse_data_file_span_name(name);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first, "a/b:c.txt");
  EXPECT_EQ(parsed->second, "00ff");
  // A file that had no key keeps an empty one.
  parsed = parse_data_file_span_name(data_file_span_name("big.bin", ""));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->second, "");
  EXPECT_FALSE(parse_data_file_span_name("python").has_value());
  EXPECT_FALSE(parse_data_file_span_name("\nkey").has_value());
}

TEST(DataFilesTest, ListsTheProjectsDataFiles) {
  quon::testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  for (const char* rel : {"limit.txt", "pkg/__init__.py", "pkg/data/table.json", ".git/HEAD", "pkg/__pycache__/m.pyc",
                          "env/lib/x.txt", ".hidden/conf.ini"}) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
  }
  std::filesystem::create_symlink(root / "pkg", root / "linked");
  auto listed = list_data_files(root, [&](const std::filesystem::path& p) { return p == root / "env"; });
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{".hidden/conf.ini", "limit.txt", "pkg/data/table.json"}));
  EXPECT_FALSE(list_data_files(root / "missing", [](const std::filesystem::path&) { return false; }).has_value());
}

}  // namespace
}  // namespace quon::live
