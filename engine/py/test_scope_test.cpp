// The test scope (selectors, directory walks, test-file names, skipped
// directories) and the not-loaded files of a project.
#include <gtest/gtest.h>

#include <algorithm>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

using testing::PyProject;
namespace fs = std::filesystem;

std::vector<std::string> module_paths(PyProject&, const live::TestScope& scope) {
  std::vector<std::string> out;
  for (live::ModuleRef m : scope.modules) out.push_back(m.core()->rel_path.native());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the scope walk from the project directory (selectors are relative
// to the current directory).
live::TestScope load_scope(PyProject& p) {
  const fs::path prev = fs::current_path();
  fs::current_path(p.root());
  live::TestScope scope = p.session->load_test_scope();
  fs::current_path(prev);
  return scope;
}

TEST(TestScopeTest, WalkFindsTestFilesAndSkipsEnvironments) {
  PyProject p;
  for (const char* f :
       {"tests/test_a.py", "tests/test_.py", "tests/a_test.py", "tests/test.py", "tests/tests_a.py", "tests/atest.py",
        "tests/test_a.pyc", "tests/sub/test_deep.py", "venv/test_v.py", ".venv/test_v.py", "myvenv/test_v.py",
        "venv2/test_v.py", ".git/test_v.py", "__pycache__/test_v.py", "ven/test_ven.py", "skipme/test_s.py"})
    p.file(f, "x = 1\n");
  p.ignored_paths = {p.root() / "skipme"};
  p.open();
  log::Capture logs(log::DEBUG);
  live::TestScope scope = load_scope(p);
  EXPECT_EQ(module_paths(p, scope), (std::vector<std::string>{"tests/a_test.py", "tests/sub/test_deep.py",
                                                              "tests/test_.py", "tests/test_a.py", "ven/test_ven.py"}));
  EXPECT_TRUE(scope.paths.empty());
  // One message per directory without __init__.py, not one per file.
  size_t without_init = 0;
  for (const auto& e : logs.events())
    if (e.message.starts_with("Test dir without __init__.py") && e.message.ends_with("/tests")) ++without_init;
  EXPECT_EQ(without_init, 1u);
}

TEST(TestScopeTest, Selectors) {
  PyProject p;
  p.file("tests/__init__.py");
  p.file("tests/test_a.py", "def test_y(): pass\n");
  p.file("tests/test_b.py", "def test_z(): pass\n");
  p.file("more/test_c.py", "");
  p.test_selectors = {"tests/test_a.py::TestX::test_y", "tests/test_b.py", "more", "tests/test_missing.py"};
  p.open();
  log::Capture logs(log::ERROR);
  live::TestScope scope = load_scope(p);
  EXPECT_EQ(module_paths(p, scope), (std::vector<std::string>{"more/test_c.py", "tests/test_a.py", "tests/test_b.py"}));
  EXPECT_EQ(scope.paths, (std::set<std::string>{"tests/test_a.py"}));
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_TRUE(logs.events()[0].message.starts_with("Test file not found: tests/test_missing.py: "))
      << logs.events()[0].message;
}

TEST(TestScopeTest, NotLoadedFiles) {
  PyProject p;
  p.file("app/__init__.py", "");
  p.file("app/used.py", "x = 1\n");
  p.file("app/unused.py", "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\nh = 8\ni = 9\nj = 10");
  p.file("app/empty.py", "");
  p.file("app/binary.py", std::string("\xff\xfe\n", 3));
  p.file("app/latin.py", "# coding: latin-1\nname = 'Caf\xe9'\n");
  p.file("conftest.py", "y = 1\n");
  p.file("test_x.py", "import app.used\n");
  p.file("x_test.py", "");
  p.file("app/migrations/0001.py", "m = 1\n");
  p.file("db/alembic/versions/v1.py", "v = 1\n");
  p.file("db/versions/v2.py", "v = 2\n");
  p.file(".venv/lib.py", "");
  p.file("notes.txt", "");
  p.open();
  ASSERT_OK(p.by_name("test_x"));
  p.session->collect_unloaded(p.root());
  std::vector<std::string> got;
  for (const core::NotLoadedFile& f : *p.session->inner().graph.not_loaded.borrow())
    got.push_back(fmt::format("{}:{}", f.rel_path.native(), f.lines));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"app/binary.py:0", "app/empty.py:0", "app/latin.py:2", "app/unused.py:10",
                                           "conftest.py:1", "db/versions/v2.py:1"}));
}

// Symbolic links to directories: a link to the project's root (a loop), a
// second loop deeper down and a second name for a directory already walked.
// Each real directory is walked once: every test module loads once and every
// unimported file counts once (a loop used to load dozens of copies, two
// loops walked without end).
TEST(TestScopeTest, WalksEnterEachRealDirectoryOnce) {
  PyProject p;
  p.file("tests/test_a.py", "def test_a(): pass\n");
  p.file("tests/deep/test_b.py", "def test_b(): pass\n");
  p.file("app/unused.py", "u = 1\n");
  p.open();
  fs::create_directory_symlink(".", p.root() / "loop");
  fs::create_directory_symlink("../..", p.root() / "tests/deep/up");
  fs::create_directory_symlink("tests", p.root() / "zz_tests_again");
  live::TestScope scope = load_scope(p);
  std::vector<std::string> names;
  for (live::ModuleRef m : scope.modules) names.push_back(m.core()->rel_path.filename().native());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"test_a.py", "test_b.py"}));

  p.session->collect_unloaded(p.root());
  std::vector<std::string> got;
  for (const core::NotLoadedFile& f : *p.session->inner().graph.not_loaded.borrow())
    got.push_back(f.rel_path.filename().native());
  EXPECT_EQ(got, std::vector<std::string>{"unused.py"});
}

}  // namespace
}  // namespace quon::py
