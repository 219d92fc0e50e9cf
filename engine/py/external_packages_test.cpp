// The scan of installed packages over a fixture site-packages directory.
#include <gtest/gtest.h>

#include "infra/log.hpp"
#include "infra/testing/assert_ok.hpp"
#include "py/testing/py_fixture.hpp"

namespace quon::py {
namespace {

namespace fs = std::filesystem;
using testing::PyProject;
using testing::TempDir;
using testing::write_file;

// Sorted so that the expected lists can be compared exactly, whatever order modules_by_name
// yields. The order is by byte, so "Old" comes before "attr".
std::vector<std::string> registered(PySession& s) {
  std::vector<std::string> out;
  for (const auto& e : s.inner().modules_by_name) out.emplace_back(e.key);
  std::sort(out.begin(), out.end());
  return out;
}

// One directory holds an entry for each rule, and the result is compared as a whole list, so a
// name that should have been skipped fails the test just as a missing one does.
TEST(ExternalPackagesTest, SitePackagesRules) {
  PyProject p;
  p.file("mypkg/__init__.py");
  TempDir site("quon-site"), extra("quon-extra");
  const auto& sp = site.path();
  write_file(sp / "requests/__init__.py", "");
  // The lines end in CRLF. The carriage return must not become part of the name, as the expected
  // list has room for "requests" only.
  write_file(sp / "requests-2.31.0.dist-info/METADATA", "Metadata-Version: 2.1\r\nName: requests\r\n");
  write_file(sp / "six.py", "");
  write_file(sp / "foo.abi3.so", "");
  write_file(sp / "attrs-23.1.0.dist-info/METADATA", "Name: attrs\n");
  // One distribution, two import names: attr appears here although the metadata's Name is attrs.
  write_file(sp / "attrs-23.1.0.dist-info/top_level.txt", "attr\nattrs\n");
  write_file(sp / "attr/__init__.py", "");
  write_file(sp / "attrs/__init__.py", "");
  // No file or directory called Old exists here, so the name can only come from this header, with
  // its lowercase key and the spaces around the colon. The capital letter is kept.
  write_file(sp / "Old.egg-info/PKG-INFO", "name :  Old\n");
  fs::create_directories(sp / "nometa-1.0.dist-info");
  write_file(sp / "mypkg/__init__.py", "");  // shadowed by the project
  // Each of these holds an __init__.py, as a real package would, so only the directory's own name
  // can keep it out of the list.
  for (const char* venv : {"venv", ".venv", "myvenv", "__pycache__", ".hidden"})
    write_file(sp / venv / "__init__.py", "");
  write_file(sp / "plain_dir/x.py", "");  // no __init__.py: no name
  write_file(sp / "README.txt", "");
  // The comment, the import line and the blank line must add nothing. The relative line reaches
  // `extra` from inside `site`, which needs the two temporary directories to be siblings; the last
  // line is absolute.
  write_file(sp / "x.pth", fmt::format("# comment\nimport site\n\n../{}\n{}\n", extra.path().filename().native(),
                                       (extra.path() / "sub").native()));
  // Points back at the directory being scanned, which must be reported as already loaded and not
  // scanned again.
  write_file(sp / "self.pth", ".\n");
  write_file(extra.path() / "fromlib.py", "");
  write_file(extra.path() / "sub/deep.py", "");

  // "foo.abi3.so" ends in "so" as well as in "abi3.so"; the expected name is "foo", not
  // "foo.abi3".
  PySession& s = p.open({"", sp}, {"cpython-312-x86_64-linux-gnu.so", "abi3.so", "so"});
  // Must exist before the scan, since the messages checked below are logged while it runs.
  log::Capture logs(log::DEBUG);
  s.detect_external_packages();
  // mypkg is absent because the project's package wins, and nometa because its directory has no
  // METADATA. deep is a top-level name because `sub` was added as a directory of its own.
  EXPECT_EQ(registered(s), (std::vector<std::string>{"Old", "attr", "attrs", "builtins", "deep", "foo", "fromlib",
                                                     "requests", "six"}));
  EXPECT_TRUE(
      logs.contains(fmt::format("Project module overrides installed package: mypkg -> {}", (sp / "mypkg").native())));
  EXPECT_TRUE(logs.contains("Installed module without metadata: nometa-1.0.dist-info"));
  EXPECT_TRUE(logs.contains(fmt::format("External dir already loaded: {}", sp.native())));
  EXPECT_TRUE(logs.contains(fmt::format("Detected 1 installed packages in {}", (extra.path() / "sub").native())));
  // A package is registered at its __init__.py, whichever entry named it.
  EXPECT_EQ(s.find_module("requests")->core()->location().to_string(),
            fmt::format("System:{}", (sp / "requests/__init__.py").native()));
  EXPECT_EQ(s.find_module("attr")->core()->location().to_string(),
            fmt::format("System:{}", (sp / "attr/__init__.py").native()));
  // The project's own package is found in the project.
  auto mine = p.by_name("mypkg");
  ASSERT_OK(mine);
  EXPECT_TRUE(mine->is_source());
  // Installed modules are opaque: their submodules are the module itself.
  EXPECT_EQ(*p.by_name("requests.adapters"), *s.find_module("requests"));
  EXPECT_EQ(p.loader->loads("requests"), 0);
}

// An editable install of the project's own code: its modules are the
// project's source (a flat-layout package at the project's root, found by
// the install's finder hook while the root is on no import path), never
// opaque installed packages; with the root on the import path the project's
// directory provides the name. An editable install of a directory outside
// the project stays installed code.
TEST(ExternalPackagesTest, EditableInstallsOfTheProjectAreItsSource) {
  for (const bool root_on_path : {false, true}) {
    SCOPED_TRACE(root_on_path ? "root on the import path" : "finder hook only");
    PyProject p;
    p.file("flatpkg/__init__.py");
    p.file("flatpkg/utils.py");
    TempDir site("quon-site"), other("quon-other");
    const auto& sp = site.path();
    auto editable = [&](const std::string& dist, const std::string& name, const fs::path& dir) {
      write_file(sp / (dist + ".dist-info/METADATA"), "Name: " + name + "\n");
      write_file(sp / (dist + ".dist-info/top_level.txt"), name + "\n");
      write_file(sp / (dist + ".dist-info/direct_url.json"),
                 R"({"dir_info": {"editable": true}, "url": "file://)" + dir.native() + R"("})");
    };
    editable("flatpkg-0.1", "flatpkg", p.root());
    write_file(other.path() / "elsewhere/__init__.py", "");
    editable("elsewhere-1.0", "elsewhere", other.path());
    PySession& s = root_on_path ? p.open({"", sp}) : p.open({sp});
    log::Capture logs(log::DEBUG);
    s.detect_external_packages();
    auto flat = p.by_name("flatpkg");
    ASSERT_OK(flat);
    EXPECT_TRUE(flat->is_source());
    // Tells source from an opaque package: for the latter a submodule lookup gives the package
    // itself, as with requests.adapters above.
    auto utils = p.by_name("flatpkg.utils");
    ASSERT_OK(utils);
    EXPECT_TRUE(utils->is_source());
    auto elsewhere = s.find_module("elsewhere");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere->is_source());
    // Nothing is overridden in the other round, where the project's root is not an entry and the
    // install itself leads to flatpkg.
    if (root_on_path) {
      EXPECT_TRUE(logs.contains(fmt::format("Project module overrides installed package: flatpkg -> {}",
                                            (sp / "flatpkg-0.1.dist-info").native())));
    }
  }
}

// The environment lies inside the project and is also listed as an import path entry of its own.
// Only builtins, which no fixture file declares, may be registered.
TEST(ExternalPackagesTest, VenvRootIsNeverScanned) {
  PyProject p;
  p.file(".venv/lib/site.py");
  PySession& s = p.open({"", p.root() / ".venv"});
  s.detect_external_packages();
  EXPECT_EQ(registered(s), std::vector<std::string>{"builtins"});
}

TEST(ExternalPackagesTest, ParseModuleNames) {
  PyProject p;
  PySession& s = p.open({""}, {"cpython-312-x86_64-linux-gnu.so", "abi3.so", "so"});
  TempDir d("quon-names");
  write_file(d / "a.cpython-312-x86_64-linux-gnu.so", "");
  write_file(d / "b.so", "");
  // Nothing is left once the suffix is removed, so there is no name to register.
  write_file(d / ".py", "");
  write_file(d / "c.py", "");
  write_file(d / "c.txt", "");
  write_file(d / "venvtools/__init__.py", "");
  write_file(d / "pkg/__init__.py", "");
  // A Name field that is present but empty yields no name either.
  write_file(d / "e.dist-info/METADATA", "Summary: x\nName:\n");
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"a.cpython-312-x86_64-linux-gnu.so", {"a"}},
      {"b.so", {"b"}},
      {".py", {}},
      {"c.py", {"c"}},
      {"c.txt", {}},
      {"venvtools", {}},
      {"pkg", {"pkg"}},
      {"e.dist-info", {}},
  };
  // The files have to be on disk first, because the directory_entry is built from the real path.
  for (const auto& [name, expect] : cases)
    EXPECT_EQ(s.parse_module_names(fs::directory_entry(d / name), name), expect) << name;
}

}  // namespace
}  // namespace quon::py
