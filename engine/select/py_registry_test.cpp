// The registry over the real Python session on a small project: test files
// resolve to their modules as the interpreter's import system names them.
#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/testing/py_fixture.hpp"
#include "select/test_registry.hpp"

namespace quon::select {
namespace {

using namespace std::chrono_literals;

TEST(TestRegistryOnPySession, RegistersTheTestsOfAProject) {
  py::testing::PyProject p;
  p.file("test_top.py", "def test_x():\n    pass\n");
  p.file("pkg/__init__.py", "def test_init():\n    pass\n");
  p.file("pkg/sub/__init__.py", "");
  p.file("pkg/sub/test_deep.py", "class TestA:\n    def test_y(self):\n        pass\n");
  p.file("pkg/test_doc.txt", ">>> 1\n1\n");
  p.file("pkg/test_latin.py", "# coding: latin-1\ndef test_x():\n    assert '\xe9'\n");
  p.file("pkg/test_bytes.py", "def test_x():\n    assert '\xe9'\n");
  py::PySession& s = p.open();
  s.inner().config.workspace = s.workspace();
  TestRegistry reg(s.inner().arena);
  FixtureRef db = reg.add_fixture("db", {1s, FixtureScope::Package});

  struct Case {
    std::string name;
    std::string module_path;
    std::string package;
    std::string class_name;
  };
  const std::vector<Case> cases = {
      {"test_top.py::test_x", "test_top.py", "test_top", ""},
      {"pkg/__init__.py::test_init", "pkg/__init__.py", "pkg", ""},
      {"pkg/sub/test_deep.py::TestA::test_y", "pkg/sub/test_deep.py", "pkg.sub", "TestA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture quiet(log::CRITICAL);
    auto r = reg.add_test(c.name, 2s, s, {db}, QueueId::Regular);
    ASSERT_OK(r);
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ((*r)->module_path, c.module_path);
    EXPECT_EQ((*r)->package, c.package);
    EXPECT_EQ((*r)->class_name, c.class_name);
    EXPECT_EQ((*r)->def().max_expected_time(), 3s);
  }

  {
    log::Capture cap(log::INFO);
    auto gone = reg.add_test("pkg/test_gone.py::test_x", 1s, s, {}, QueueId::Regular);
    ASSERT_OK(gone);
    EXPECT_EQ(*gone, nullptr);
    EXPECT_TRUE(cap.contains("Test module deleted: pkg/test_gone.py::test_x, path=" +
                             (p.root() / "pkg/test_gone.py").native()));
  }
  // Files the analysis cannot load as a module hold tests too, registered
  // untraced: a doctest text file, a test module Python cannot decode (not
  // UTF-8, no coding declaration). A module that declares its encoding is
  // analysed as any other.
  const size_t traced = reg.tests.size();
  for (const auto& [rel, untraced] : {std::pair<std::string, bool>{"pkg/test_doc.txt", true},
                                      {"pkg/test_bytes.py", true},
                                      {"pkg/test_latin.py", false}}) {
    log::Capture quiet(log::CRITICAL);
    auto r = reg.add_test(rel + "::test_x", 1s, s, {}, QueueId::Regular);
    ASSERT_OK(r);
    ASSERT_NE(*r, nullptr) << rel;
    EXPECT_EQ((*r)->untraced, untraced) << rel;
    EXPECT_EQ((*r)->module_path, rel);
    EXPECT_EQ((*r)->package, "pkg");
    reg.tests.erase((*r)->name);
  }
  EXPECT_EQ(reg.tests.size(), traced);

  // One worker: the package fixture is paid again when the package changes.
  live::SessionConfig config;
  config.parallel_config.workers_per_node = 1;
  auto sim = reg.simulate(config);
  ASSERT_OK(sim);
  // Name order: pkg/__init__.py, pkg/sub/test_deep.py, test_top.py.
  EXPECT_EQ(sim->all.max_time, 3s + 3s + 3s);
}

}  // namespace
}  // namespace quon::select
