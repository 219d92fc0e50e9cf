#include "live/data_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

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

// A tree whose files were last written an hour ago, keyed as it stands
// after one edit each: an edit that may change what a program reads changes
// the key, one under a tool's or a skipped directory does not, and a link
// or a file written just now (within the settling time) leaves no key.
TEST(DataFilesTest, KeysTheProjectsFilesAsTheyStand) {
  namespace fs = std::filesystem;
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto write = [&](const fs::path& p, const char* text, std::chrono::minutes age) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::last_write_time(p, hour_ago - age);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    enum { SAME, OTHER, NONE } key;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, Case::SAME},
      {"rewritten, same size", [&](const fs::path& r) { write(r / "pkg/data/table.json", "y", {}); }, Case::OTHER},
      {"source edited", [&](const fs::path& r) { write(r / "pkg/__init__.py", "xy", std::chrono::minutes(2)); },
       Case::OTHER},
      {"file added", [&](const fs::path& r) { write(r / "pkg/new.py", "x", {}); }, Case::OTHER},
      {"file removed", [](const fs::path& r) { fs::remove(r / "limit.txt"); }, Case::OTHER},
      {"file renamed", [](const fs::path& r) { fs::rename(r / "limit.txt", r / "limits.txt"); }, Case::OTHER},
      {"tool's file", [&](const fs::path& r) { write(r / ".git/index", "x", {}); }, Case::SAME},
      {"bytecode", [&](const fs::path& r) { write(r / "pkg/__pycache__/new.pyc", "x", {}); }, Case::SAME},
      {"skipped directory", [&](const fs::path& r) { write(r / "env/lib/y.txt", "x", {}); }, Case::SAME},
      {"link", [](const fs::path& r) { fs::create_symlink(r / "limit.txt", r / "linked.txt"); }, Case::NONE},
  };
  for (const Case& c : cases) {
    quon::testing::TempDir dir;
    const fs::path root = dir.path();
    for (const char* rel : {"limit.txt", "pkg/__init__.py", "pkg/data/table.json", ".git/HEAD", "env/lib/x.txt"})
      write(root / rel, "x", std::chrono::minutes(1));
    const auto skip = [&](const fs::path& p) { return p == root / "env"; };
    // The files' change times are now: keyed as an hour later, they have
    // settled; keyed now, they have not.
    EXPECT_EQ(project_tree_key(root, skip, std::chrono::system_clock::now()), "") << c.name;
    const auto now = std::chrono::system_clock::now() + std::chrono::hours(1);
    const std::string before = project_tree_key(root, skip, now);
    ASSERT_EQ(before.size(), 64u) << c.name;
    c.edit(root);
    const std::string after = project_tree_key(root, skip, now + std::chrono::milliseconds(1));
    switch (c.key) {
      case Case::SAME: EXPECT_EQ(after, before) << c.name; break;
      case Case::OTHER: EXPECT_TRUE(!after.empty() && after != before) << c.name << ": " << after; break;
      case Case::NONE: EXPECT_EQ(after, "") << c.name; break;
    }
  }
  EXPECT_EQ(project_tree_key(
                "/nonexistent/quon", [](const fs::path&) { return false; }, std::chrono::system_clock::now()),
            "");
}

}  // namespace
}  // namespace quon::live
